/*
 * Exercises the object that holds a descriptor kind's size, match limits and distance measure,
 * going from constants to single distances to a nearest search. Each test gets its object from
 * createDescriptorProperties with settings in which little more than the kind is chosen. Distances
 * take their length in 8-byte words, so 32 bytes are passed as 4 and 512 bytes as 64. Inputs come
 * from seeded generators or small formulas, and expected values are worked out separately from the
 * call under test.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/descriptors/descriptors.hpp"

namespace {

odometry::ParametersSlam ofKind(int kind) {
    odometry::ParametersSlam p;
    p.descriptorType = kind;
    return p;
}

// The same n and seed give the same bytes on each run, because the standard fixes the output of
// mt19937. Callers rely on this both for repeatable failures and to make equal descriptors on
// purpose.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(DescriptorProperties, KindTable) {
    struct Case {
        int kind;
        std::size_t size;
        float threshold;      // at 32 bytes and ratio 0.2 for the binary kinds
        float maxScaleRatio;  // 2 × slam.orbScaleFactor (1.2) for the binary kinds
    };
    const Case cases[] = {
        {0, 32, 51.2f, 2.4f},   {1, 32, 51.2f, 2.4f},  {2, 512, 200000.0f, 10.0f},
        {3, 1024, 1.2f, 10.0f}, {4, 512, 1.2f, 10.0f}, {5, 512, 1.2f, 10.0f},
        {6, 512, 1.2f, 10.0f},  {7, 512, 1.2f, 10.0f}, {8, 1024, 1.2f, 10.0f},
    };
    for (const Case& c : cases) {
        const auto properties = slam::createDescriptorProperties(ofKind(c.kind));
        EXPECT_EQ(properties->descriptorSize(), c.size) << c.kind;
        EXPECT_FLOAT_EQ(properties->matchThreshold(32, 0.2f), c.threshold) << c.kind;
        EXPECT_FLOAT_EQ(properties->maxScaleRatio(), c.maxScaleRatio) << c.kind;
        EXPECT_EQ(properties->maxAngleDifference(), 60.0f) << c.kind;
    }
    // The binary threshold is the ratio of all the bits; float kinds ignore
    // both arguments.
    const auto orb = slam::createDescriptorProperties(ofKind(0));
    // 64 bytes are 512 bits, and a quarter of them is 128, so the size comes from the argument and
    // not from the kind's own 32 bytes.
    EXPECT_FLOAT_EQ(orb->matchThreshold(64, 0.25f), 128.0f);
    const auto sift = slam::createDescriptorProperties(ofKind(2));
    EXPECT_EQ(sift->matchThreshold(512, 0.9f), 200000.0f);
    EXPECT_EQ(sift->matchThreshold(8, 0.0f), 200000.0f);
    // A second scale factor, giving 2 × 1.5 = 3, shows that the ratio follows the settings and is
    // not a constant 2.4.
    odometry::ParametersSlam scaled = ofKind(1);
    scaled.orbScaleFactor = 1.5f;
    EXPECT_FLOAT_EQ(slam::createDescriptorProperties(scaled)->maxScaleRatio(), 3.0f);
}

TEST(DescriptorProperties, HammingDistanceOverWords) {
    const auto orb = slam::createDescriptorProperties(ofKind(0));
    const std::vector<std::uint8_t> a = randomBytes(32, 1);
    std::vector<std::uint8_t> complement(32);
    for (std::size_t i = 0; i < 32; ++i)
        complement[i] = static_cast<std::uint8_t>(~a[i]);
    EXPECT_EQ(orb->distance(a.data(), a.data(), 4), 0.0f);
    // All 32 × 8 = 256 bits differ, the largest distance this size can have.
    EXPECT_EQ(orb->distance(a.data(), complement.data(), 4), 256.0f);
    // Single bits in different words, and only the words asked for.
    std::vector<std::uint8_t> b = a;
    // Bytes 0, 9 and 31 lie in words 0, 1 and 3. Four words therefore count three bits, while the
    // first two words miss the last one.
    b[0] ^= 0x01;
    b[9] ^= 0x80;
    b[31] ^= 0x10;
    EXPECT_EQ(orb->distance(a.data(), b.data(), 4), 3.0f);
    EXPECT_EQ(orb->distance(a.data(), b.data(), 2), 2.0f);
    // Against a bit count of its own, on unaligned buffers.
    std::vector<std::uint8_t> x = randomBytes(33, 2), y = randomBytes(33, 3);
    int bits = 0;
    // Starts at 1 to cover the same 32 bytes as the call below, which skips the first byte to get
    // an address that is not a multiple of 8.
    for (std::size_t i = 1; i < 33; ++i)
        for (int k = 0; k < 8; ++k)
            bits += ((x[i] ^ y[i]) >> k) & 1;
    EXPECT_EQ(orb->distance(x.data() + 1, y.data() + 1, 4), static_cast<float>(bits));
}

TEST(DescriptorProperties, SquaredEuclideanDistanceOfFloats) {
    const auto sift = slam::createDescriptorProperties(ofKind(2));
    std::vector<float> a(128), b(128);
    // The values are whole numbers of at most 60, so the sum stays below 128 × 3600 = 460800.
    // Floats hold that exactly, and the order of adding cannot change the result.
    double expected = 0.0;
    for (int i = 0; i < 128; ++i) {
        a[i] = static_cast<float>(i % 7) * 10.0f;
        b[i] = static_cast<float>(i % 5) * 12.0f;
        expected += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
    }
    // 512 bytes are 64 words; no square root.
    EXPECT_FLOAT_EQ(sift->distance(a.data(), b.data(), 64), static_cast<float>(expected));
    EXPECT_EQ(sift->distance(a.data(), a.data(), 64), 0.0f);
    const float p[2] = {3.0f, 0.0f}, q[2] = {0.0f, 4.0f};
    // One word holds two floats: 9 + 16 = 25.
    EXPECT_EQ(sift->distance(p, q, 1), 25.0f);
    // A distance just below the SIFT threshold passes, as a squared value.
    EXPECT_LT(sift->distance(p, q, 1), sift->matchThreshold(512, 0.2f));
}

// The nearest candidate, with its distance, is the first one a scan of
// `distance` finds, for the binary scan and the generic one alike.
TEST(DescriptorProperties, NearestIsTheFirstAtTheSmallestDistance) {
    for (int kind : {0, 2}) {
        const auto properties = slam::createDescriptorProperties(ofKind(kind));
        const std::size_t bytes = properties->descriptorSize();
        std::vector<std::vector<std::uint8_t>> pool;
        for (unsigned seed = 0; seed < 40; ++seed)
            pool.push_back(randomBytes(bytes, 100 + seed % 13));  // repeats make ties
        // Raw random bytes could form NaN or huge floats, for which sums and comparisons mean
        // little. Whole numbers from 0 to 15 keep the distances exact, so ties are real ties.
        if (kind == 2)
            for (auto& d : pool)
                for (std::size_t i = 0; i < bytes; i += 4) {
                    const float v = static_cast<float>(d[i] % 16);
                    std::memcpy(&d[i], &v, 4);
                }
        std::vector<const std::uint8_t*> candidates;
        for (const auto& d : pool)
            candidates.push_back(d.data());
        for (unsigned q = 0; q < 10; ++q) {
            const std::vector<std::uint8_t>& query = pool[q * 3];
            std::size_t expected = 0;
            float expectedDistance = properties->distance(query.data(), candidates[0], bytes / 8);
            for (std::size_t c = 1; c < candidates.size(); ++c) {
                const float d = properties->distance(query.data(), candidates[c], bytes / 8);
                // The strict comparison keeps the earlier index on a tie, which is the rule
                // nearest must follow.
                if (d < expectedDistance) {
                    expectedDistance = d;
                    expected = c;
                }
            }
            // No distance is negative, so a value left at -1 would show that nearest did not write
            // its result.
            float distance = -1.0f;
            EXPECT_EQ(properties->nearest(query.data(), candidates.data(), candidates.size(),
                                          bytes / 8, distance),
                      expected)
                << kind;
            EXPECT_EQ(distance, expectedDistance) << kind;
            // The query is pool entry q * 3, so distance 0 is reached there at the latest. For q =
            // 9 that is entry 27, but entry 1 has the same seed and comes first.
            EXPECT_LT(expected, q * 3 + 1) << "an equal descriptor earlier or the query itself";
        }
    }
}

}  // namespace
