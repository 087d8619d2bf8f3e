#include "slam/descriptors/hamming_block.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
#define TAVIREL_HAMMING_DISPATCH 1
#include <immintrin.h>
#else
#define TAVIREL_HAMMING_DISPATCH 0
#endif

namespace slam {

namespace {

constexpr std::size_t kWords = HammingBlock::kBytes / 8;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlockWords = kWords * kLanes;
constexpr int kNone = std::numeric_limits<int>::max();

// Word `w` of the descriptor at `position`.
inline std::uint64_t wordAt(const std::uint64_t* words, std::size_t position, std::size_t w) {
    return words[(position / kLanes) * kBlockWords + w * kLanes + position % kLanes];
}

// The four words of a descriptor, whatever its alignment.
inline void loadWords(const std::uint8_t* descriptor, std::uint64_t* q) {
    std::memcpy(q, descriptor, HammingBlock::kBytes);
}

// Set bits by halves, nibbles and bytes, for processors without popcnt.
inline int bitCount(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Distances above `maxBits` are out of the search; as no descriptor is
// further than all its bits, one past that is the bound none reaches.
int boundOf(int maxBits) {
    return std::min(maxBits, static_cast<int>(8 * HammingBlock::kBytes)) + 1;
}

// Each scan keeps the distance a candidate must beat (strictly, so that the
// first of equals stays): the smallest so far, or the bound. The first two
// words' bits already decide most candidates, the others are counted only
// for those that may beat it.
void nearestPortable(const std::uint64_t* words, const std::uint8_t* query, std::size_t first,
                     std::size_t last, int maxBits, HammingBlock::Nearest& out) {
    std::uint64_t q[kWords];
    loadWords(query, q);
    int beat = boundOf(maxBits);
    out = {last, kNone};
    for (std::size_t p = first; p < last; ++p) {
        const int half =
            bitCount(q[0] ^ wordAt(words, p, 0)) + bitCount(q[1] ^ wordAt(words, p, 1));
        if (half >= beat)
            continue;
        const int bits =
            half + bitCount(q[2] ^ wordAt(words, p, 2)) + bitCount(q[3] ^ wordAt(words, p, 3));
        if (bits < beat) {
            beat = bits;
            out = {p, bits};
        }
    }
}

#if TAVIREL_HAMMING_DISPATCH
__attribute__((target("popcnt"))) void nearestPopcnt(const std::uint64_t* words,
                                                     const std::uint8_t* query, std::size_t first,
                                                     std::size_t last, int maxBits,
                                                     HammingBlock::Nearest& out) {
    std::uint64_t q[kWords];
    loadWords(query, q);
    int beat = boundOf(maxBits);
    out = {last, kNone};
    for (std::size_t p = first; p < last; ++p) {
        const int half = __builtin_popcountll(q[0] ^ wordAt(words, p, 0)) +
                         __builtin_popcountll(q[1] ^ wordAt(words, p, 1));
        if (half >= beat)
            continue;
        const int bits = half + __builtin_popcountll(q[2] ^ wordAt(words, p, 2)) +
                         __builtin_popcountll(q[3] ^ wordAt(words, p, 3));
        if (bits < beat) {
            beat = bits;
            out = {p, bits};
        }
    }
}

// Each lane keeps the smallest key (distance << 32 | position) it has seen:
// the smallest key of all lanes is the first position at the smallest
// distance, and one minimum per block keeps the lanes' chains short. The
// bound starts every lane's minimum, so that nothing past it is taken. No
// early exit on the first words here: with eight lanes and several queries
// one of them nearly always needs the rest, and the branch costs more than
// the bits it would save.
template <std::size_t N>
__attribute__((target("avx512f,avx512vpopcntdq"))) void nearestWide(
    const std::uint64_t* words, const std::uint8_t* const* queries, std::size_t first,
    std::size_t last, int maxBits, HammingBlock::Nearest* out) {
    const long long bound = boundOf(maxBits);
    __m512i q[N][kWords];
    __m512i best[N];
    for (std::size_t n = 0; n < N; ++n) {
        std::uint64_t w[kWords];
        loadWords(queries[n], w);
        for (std::size_t i = 0; i < kWords; ++i)
            q[n][i] = _mm512_set1_epi64(static_cast<long long>(w[i]));
        best[n] = _mm512_set1_epi64(bound << 32);
    }
    const std::size_t firstBlock = first / kLanes;
    const std::size_t lastBlock = (last - 1) / kLanes;
    __m512i position =
        _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(firstBlock * kLanes)),
                         _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(kLanes));
    for (std::size_t b = firstBlock; b <= lastBlock;
         ++b, position = _mm512_add_epi64(position, step)) {
        unsigned valid = 0xffu;
        if (b == firstBlock)
            valid &= 0xffu << (first - b * kLanes);
        if (b == lastBlock)
            valid &= 0xffu >> (kLanes - (last - b * kLanes));
        const std::uint64_t* block = words + b * kBlockWords;
        const __m512i w0 = _mm512_loadu_si512(block);
        const __m512i w1 = _mm512_loadu_si512(block + kLanes);
        const __m512i w2 = _mm512_loadu_si512(block + 2 * kLanes);
        const __m512i w3 = _mm512_loadu_si512(block + 3 * kLanes);
        for (std::size_t n = 0; n < N; ++n) {
            const __m512i d = _mm512_add_epi64(
                _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_xor_si512(w0, q[n][0])),
                                 _mm512_popcnt_epi64(_mm512_xor_si512(w1, q[n][1]))),
                _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_xor_si512(w2, q[n][2])),
                                 _mm512_popcnt_epi64(_mm512_xor_si512(w3, q[n][3]))));
            // The masked shift: the plain one trips a false "uninitialised"
            // warning of GCC 12's headers.
            const __m512i key = _mm512_or_si512(_mm512_maskz_slli_epi64(0xff, d, 32), position);
            best[n] = _mm512_mask_min_epu64(best[n], static_cast<__mmask8>(valid), best[n], key);
        }
    }
    for (std::size_t n = 0; n < N; ++n) {
        alignas(64) std::uint64_t keys[kLanes];
        _mm512_store_si512(keys, best[n]);
        std::uint64_t smallest = keys[0];
        for (std::size_t l = 1; l < kLanes; ++l)
            smallest = std::min(smallest, keys[l]);
        const long long bits = static_cast<long long>(smallest >> 32);
        if (bits >= bound)
            out[n] = {last, kNone};
        else
            out[n] = {static_cast<std::size_t>(smallest & 0xffffffffu), static_cast<int>(bits)};
    }
}

bool hasWideBitCounts() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

bool hasPopcnt() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

HammingBlock::HammingBlock(bool vectorised) {
#if TAVIREL_HAMMING_DISPATCH
    static const bool available = hasWideBitCounts();
    wide = vectorised && available;
#else
    (void)vectorised;
#endif
}

void HammingBlock::clear() {
    words.clear();
    count = 0;
}

void HammingBlock::append(const std::uint8_t* descriptor) {
    if (count % kLanes == 0)
        words.resize(words.size() + kBlockWords, 0);
    std::uint64_t w[kWords];
    loadWords(descriptor, w);
    std::uint64_t* block = words.data() + (count / kLanes) * kBlockWords;
    for (std::size_t i = 0; i < kWords; ++i)
        block[i * kLanes + count % kLanes] = w[i];
    ++count;
}

void HammingBlock::nearest(const std::uint8_t* const* queries, std::size_t queryCount,
                           std::size_t first, std::size_t last, int maxBits, Nearest* out) const {
    queryCount = std::min(queryCount, kMaxQueries);
    last = std::min(last, count);
    if (first >= last || maxBits < 0) {
        for (std::size_t n = 0; n < queryCount; ++n)
            out[n] = {last, kNone};
        return;
    }
#if TAVIREL_HAMMING_DISPATCH
    // Positions share a 64-bit key with their distance in the wide scan.
    if (wide && last <= (std::size_t{1} << 32)) {
        switch (queryCount) {
            case 1:
                return nearestWide<1>(words.data(), queries, first, last, maxBits, out);
            case 2:
                return nearestWide<2>(words.data(), queries, first, last, maxBits, out);
            case 3:
                return nearestWide<3>(words.data(), queries, first, last, maxBits, out);
            case 4:
                return nearestWide<4>(words.data(), queries, first, last, maxBits, out);
            default:
                return;
        }
    }
    static const bool popcnt = hasPopcnt();
    if (popcnt) {
        for (std::size_t n = 0; n < queryCount; ++n)
            nearestPopcnt(words.data(), queries[n], first, last, maxBits, out[n]);
        return;
    }
#endif
    for (std::size_t n = 0; n < queryCount; ++n)
        nearestPortable(words.data(), queries[n], first, last, maxBits, out[n]);
}

}  // namespace slam
