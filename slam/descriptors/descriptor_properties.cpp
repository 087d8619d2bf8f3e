/*
 * Measures how far apart two descriptors are and supplies the limits a match must meet, by
 * counting differing bits for binary kinds and summing squared differences for float kinds. A
 * factory picks the implementation from the descriptor type, and callers then work through the
 * abstract interface. The base scan calls the virtual distance once per candidate; the binary
 * class replaces it with a single loop when descriptors are four words long. Each binary object
 * asks the processor once whether popcnt is available, and both paths yield the same counts.
 */
#include "slam/descriptors/descriptor_properties.hpp"

#include <cstdint>
#include <cstring>

#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr int kOrbOpenCv = 1;
constexpr int kSift = 2;
constexpr int kLastKind = 8;
constexpr float kMaxAngleDifference = 60.0f;

// Set bits of a word by halves, nibbles and bytes: the build targets x86-64
// without the popcnt instruction, where the builtin becomes a library call.
inline int bitCount(std::uint64_t x) {
    // Each pair of bits becomes its own count without a carry into the next pair: binary 11 is 3,
    // minus its high bit 1, gives 2.
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    // Two nibble counts add up to at most 8, which still fits in four bits, so one mask after the
    // addition is enough. The step before must mask both operands, because its sums can reach 4
    // and would overflow two bits.
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    // The multiplication adds all eight byte counts into the top byte; their sum is at most 64, so
    // it cannot overflow there.
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TAVIREL_POPCNT_DISPATCH 1
// The same counts with the popcnt instruction, for processors that have it
// (nearly all): binary descriptor search is mostly bit counting, and the
// instruction does a word in one step where bitCount takes a dozen.
__attribute__((target("popcnt"))) int xorBitsPopcnt(const std::uint8_t* x, const std::uint8_t* y,
                                                    std::size_t words) {
    int bits = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t u, v;
        // Copying through memcpy allows descriptors at any byte address; a cast to a 64-bit
        // pointer would need alignment.
        std::memcpy(&u, x + 8 * i, 8);
        std::memcpy(&v, y + 8 * i, 8);
        bits += __builtin_popcountll(u ^ v);
    }
    return bits;
}

// The nearest of 4-word descriptors (first of equals), as the fallback scan
// below.
__attribute__((target("popcnt"))) std::size_t nearest4Popcnt(const std::uint64_t* q,
                                                             const std::uint8_t* const* candidates,
                                                             std::size_t count, int& bestBits) {
    std::size_t bestIndex = 0;
    // Larger than the 256 bits that four words can differ in, so the first candidate always
    // replaces it.
    bestBits = 1 << 30;
    for (std::size_t c = 0; c < count; ++c) {
        std::uint64_t t[4];
        std::memcpy(t, candidates[c], sizeof(t));
        const int bits = __builtin_popcountll(q[0] ^ t[0]) + __builtin_popcountll(q[1] ^ t[1]) +
                         __builtin_popcountll(q[2] ^ t[2]) + __builtin_popcountll(q[3] ^ t[3]);
        // Strictly smaller, so the earliest of equals stays: distances 12, 9, 9 return index 1.
        if (bits < bestBits) {
            bestBits = bits;
            bestIndex = c;
        }
    }
    return bestIndex;
}

bool hasPopcnt() {
    // Fills in the processor data that the query below reads. It is needed if this runs during
    // static initialization, before the runtime has done so, and repeating it is harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}
#else
#define TAVIREL_POPCNT_DISPATCH 0
#endif

class DescriptorsPropertiesBinary : public DescriptorProperties {
public:
    float distance(const void* a, const void* b, std::size_t words) const override {
        const auto* x = static_cast<const std::uint8_t*>(a);
        const auto* y = static_cast<const std::uint8_t*>(b);
#if TAVIREL_POPCNT_DISPATCH
        // The flag must guard each call to a popcnt function: on a processor without the
        // instruction, executing it is an illegal instruction.
        if (popcnt)
            return static_cast<float>(xorBitsPopcnt(x, y, words));
#endif
        int bits = 0;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t u, v;
            std::memcpy(&u, x + 8 * i, 8);
            std::memcpy(&v, y + 8 * i, 8);
            bits += bitCount(u ^ v);
        }
        return static_cast<float>(bits);
    }
    // The query's words are read once; each candidate costs its words' bit
    // counts, without a call per candidate.
    std::size_t nearest(const void* query, const std::uint8_t* const* candidates, std::size_t count,
                        std::size_t words, float& best) const override {
        constexpr std::size_t kWords = 4;  // 32-byte descriptors
        // Other lengths take the base scan, which comes back to this class's distance for each
        // candidate and so still uses popcnt where available.
        if (words != kWords)
            return DescriptorProperties::nearest(query, candidates, count, words, best);
        std::uint64_t q[kWords];
        std::memcpy(q, query, sizeof(q));
#if TAVIREL_POPCNT_DISPATCH
        if (popcnt) {
            int bits = 0;
            const std::size_t index = nearest4Popcnt(q, candidates, count, bits);
            best = static_cast<float>(bits);
            return index;
        }
#endif
        std::size_t bestIndex = 0;
        int bestBits = 1 << 30;
        for (std::size_t c = 0; c < count; ++c) {
            std::uint64_t t[kWords];
            std::memcpy(t, candidates[c], sizeof(t));
            const int bits = bitCount(q[0] ^ t[0]) + bitCount(q[1] ^ t[1]) + bitCount(q[2] ^ t[2]) +
                             bitCount(q[3] ^ t[3]);
            if (bits < bestBits) {
                bestBits = bits;
                bestIndex = c;
            }
        }
        best = static_cast<float>(bestBits);
        return bestIndex;
    }
    float maxAngleDifference() const override {
        return kMaxAngleDifference;
    }
    bool countsBits() const override {
        return true;
    }
    // Grows with the descriptor's length: 32 bytes hold 256 bits, so a ratio of 0.25 gives a
    // threshold of 64 differing bits.
    float matchThreshold(std::size_t descriptorBytes, float ratio) const override {
        return static_cast<float>(descriptorBytes * 8) * ratio;
    }
    std::size_t descriptorSize() const override {
        return 32;
    }

private:
#if TAVIREL_POPCNT_DISPATCH
    // Set during construction and constant afterwards, so concurrent searches can read it without
    // locking.
    const bool popcnt = hasPopcnt();
#endif
};

class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary {
public:
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam& parameters)
        : scaleFactor(parameters.orbScaleFactor) {}
    // Follows the configured scale factor, unlike the constant of the float kinds: a factor of 1.2
    // allows a ratio of 2.4.
    float maxScaleRatio() const override { return 2.0f * scaleFactor; }

private:
    float scaleFactor;
};

class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam& parameters) {
        const int kind = static_cast<int>(parameters.descriptorType);
        // Comes before the check because that would also reject the ORB kinds, but with an
        // internal id instead of this message.
        if (kind >= 0 && kind <= kOrbOpenCv)
            util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
        util::check(kind > kOrbOpenCv && kind <= kLastKind, util::kCheckFloatDescriptorKind);
        // In floats these are 256 and 128 values per descriptor.
        size = (kind == 3 || kind == kLastKind) ? 1024 : 512;
        // Both limits apply to squared distances, as distance takes no root: 200000 corresponds to
        // a Euclidean distance of about 447, and 1.2 to about 1.1.
        threshold = kind == kSift ? 200000.0f : 1.2f;
    }

    // Squared Euclidean distance over the 2 × `words` floats.
    float distance(const void* a, const void* b, std::size_t words) const override {
        const auto* x = static_cast<const std::uint8_t*>(a);
        const auto* y = static_cast<const std::uint8_t*>(b);
        float sum = 0.0f;
        // A 64-bit word holds two floats, so a 512-byte descriptor arrives as 64 words and the
        // loop visits 128 values.
        for (std::size_t i = 0; i < 2 * words; ++i) {
            float u, v;
            std::memcpy(&u, x + 4 * i, 4);
            std::memcpy(&v, y + 4 * i, 4);
            const float d = u - v;
            sum += d * d;
        }
        return sum;
    }
    float maxAngleDifference() const override { return kMaxAngleDifference; }
    float maxScaleRatio() const override { return 10.0f; }
    float matchThreshold(std::size_t, float) const override { return threshold; }
    std::size_t descriptorSize() const override { return size; }

private:
    std::size_t size = 0;
    float threshold = 0.0f;
};

}  // namespace

DescriptorProperties::~DescriptorProperties() = default;

std::size_t DescriptorProperties::nearest(const void* query, const std::uint8_t* const* candidates,
                                          std::size_t count, std::size_t words, float& best) const {
    std::size_t bestIndex = 0;
    // The first candidate seeds the result and is read before the count is looked at, which is why
    // at least one candidate is required.
    best = distance(query, candidates[0], words);
    for (std::size_t c = 1; c < count; ++c) {
        const float d = distance(query, candidates[c], words);
        if (d < best) {
            best = d;
            bestIndex = c;
        }
    }
    return bestIndex;
}

std::unique_ptr<DescriptorProperties> createDescriptorProperties(
    const odometry::ParametersSlam& parameters) {
    const int kind = static_cast<int>(parameters.descriptorType);
    util::check(kind >= 0 && kind <= kLastKind, util::kCheckDescriptorPropertiesKind);
    if (kind <= kOrbOpenCv)
        return std::make_unique<DescriptorsPropertiesORB>(parameters);
    return std::make_unique<DescriptorsPropertiesFloat32>(parameters);
}

std::unique_ptr<DescriptorProperties> createFloatDescriptorProperties(
    const odometry::ParametersSlam& parameters) {
    // The range is not checked here, since the constructor rejects unsupported kinds itself.
    return std::make_unique<DescriptorsPropertiesFloat32>(parameters);
}

}  // namespace slam
