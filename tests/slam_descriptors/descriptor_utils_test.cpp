#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map.hpp"

namespace {

using Descriptor = std::array<std::uint8_t, 32>;

// A descriptor with the first `ones` bits set.
Descriptor withBits(int ones) {
    Descriptor d{};
    for (int b = 0; b < ones; ++b)
        d[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return d;
}

struct Pair {
    int query, train;
    float distance;
    bool operator==(const Pair& o) const {
        return query == o.query && train == o.train && distance == o.distance;
    }
};

std::vector<Pair> pairsOf(const std::vector<cv::DMatch>& matches) {
    std::vector<Pair> out;
    for (const cv::DMatch& m : matches) {
        EXPECT_EQ(m.imgIdx, -1);
        out.push_back({m.queryIdx, m.trainIdx, m.distance});
    }
    return out;
}

// Key points with the given descriptors each (bit counts of withBits).
slam::SingleCameraDescriptorSource container(const std::vector<std::vector<int>>& points) {
    slam::SingleCameraDescriptorSource s;
    for (const std::vector<int>& descriptors : points) {
        s.addKeyPoint({});
        for (int ones : descriptors) {
            const Descriptor d = withBits(ones);
            s.addDescriptor(d.data(), d.size());
        }
    }
    return s;
}

class DescriptorUtilsTest : public ::testing::Test {
protected:
    std::unique_ptr<slam::Descriptors> descriptors =
        slam::createDescriptors(odometry::ParametersSlam());
    slam::DescriptorUtils& utils = descriptors->utils();
    std::vector<cv::DMatch> matches{cv::DMatch(9, 9, 9, 9.0f)};
};

TEST_F(DescriptorUtilsTest, MatchAllNearestTrainDescriptorPerQueryDescriptor) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> train, query;
        std::vector<Pair> expected;
    };
    const Case cases[] = {
        {"empty train", {}, {{3}}, {}},
        {"empty query", {{3}}, {}, {}},
        {"train key points without descriptors", {{}, {}}, {{3}}, {}},
        {"one train descriptor takes every query descriptor",
         {{}, {10}},
         {{0}, {40}},
         {{0, 1, 10.0f}, {1, 1, 30.0f}}},
        {"a key point with three descriptors appears three times",
         {{0}, {100}},
         {{5}, {2, 98, 60}},
         {{0, 0, 5.0f}, {1, 0, 2.0f}, {1, 1, 2.0f}, {1, 1, 40.0f}}},
        {"ties go to the earliest train descriptor", {{20}, {20}, {0, 20}}, {{20}}, {{0, 0, 0.0f}}},
        {"no threshold", {{0}}, {{256}}, {{0, 0, 256.0f}}},
    };
    for (const Case& c : cases) {
        utils.matchAll(container(c.train), container(c.query), matches);
        EXPECT_EQ(pairsOf(matches), c.expected) << c.name;
    }
}

TEST_F(DescriptorUtilsTest, MatchAllRefusesContainersOfDifferentSizes) {
    slam::SingleCameraDescriptorSource wide;
    const std::vector<std::uint8_t> bytes(64, 0);
    wide.addKeyPoint({});
    wide.addDescriptor(bytes.data(), bytes.size());
    utils.matchAll(wide, container({{0}}), matches);
    EXPECT_TRUE(matches.empty());
}

// Key frame 1 observes map points 1 to 4; the candidates are 1 to 6.
class MatchMapPointsTest : public DescriptorUtilsTest {
protected:
    void SetUp() override {
        map->addKeyFrame(1);
        for (int id = 1; id <= 6; ++id)
            map->addMapPoint(id);
        for (int id = 1; id <= 4; ++id)
            map->addObservation(1, id);
    }
    void describe(int id, int ones) {
        const Descriptor d = withBits(ones);
        map->addMapPointDescriptor(id, slam::DescriptorObservationBase(), d.data(), d.size());
    }
    std::vector<Pair> run(const std::vector<int>& candidates, float ratio = 0.2f) {
        utils.matchMapPoints(*map, map->getKeyFrame(1, false), candidates, matches, ratio);
        return pairsOf(matches);
    }
    std::unique_ptr<slam::Map> map = slam::createMap();
};

TEST_F(MatchMapPointsTest, ThresholdAtTheRatioOfAllBits) {
    // 51.2 bits at ratio 0.2: a best distance of 51 passes, 52 does not.
    describe(1, 0);
    describe(5, 51);
    EXPECT_EQ(run({1, 5}), (std::vector<Pair>{{1, 5, 51.0f}}));
    map->resetMapPointDescriptors(5);
    describe(5, 52);
    EXPECT_TRUE(run({1, 5}).empty());
    EXPECT_EQ(run({1, 5}, 0.25f), (std::vector<Pair>{{1, 5, 52.0f}}));
}

TEST_F(MatchMapPointsTest, NeverItselfAndOnlyPointsWithDescriptors) {
    describe(1, 0);   // observed, equal to candidate 1 itself
    describe(2, 30);  // observed
    describe(5, 10);
    describe(5, 31);  // the second descriptor is nearer to map point 2
    describe(6, 200);
    // 3 and 4 are observed without descriptors and take no part; candidate 3
    // has none either.
    EXPECT_EQ(run({1, 3, 5, 6}), (std::vector<Pair>{{1, 5, 10.0f}, {2, 5, 1.0f}}));
    // Equal distances: the first pair met wins (candidates in the given order).
    map->resetMapPointDescriptors(6);
    describe(6, 29);  // as far from map point 2 (30 bits) as candidate 5's 31
    EXPECT_EQ(run({6, 5, 1}), (std::vector<Pair>{{1, 5, 10.0f}, {2, 6, 1.0f}}));
    EXPECT_EQ(run({5, 6, 1}), (std::vector<Pair>{{1, 5, 10.0f}, {2, 5, 1.0f}}));
    // Map point 2 among the candidates splits them around itself; the tie
    // across the split still goes to the first.
    EXPECT_EQ(run({6, 2, 5, 1}), (std::vector<Pair>{{1, 5, 10.0f}, {2, 6, 1.0f}}));
    EXPECT_TRUE(run({}).empty());
    // Map point 1 is never its own match; map point 2 still finds it.
    EXPECT_EQ(run({1}), (std::vector<Pair>{{2, 1, 30.0f}}));
}

// Many points, several descriptors each, few distinct distances: the
// matches of a scan over every descriptor pair (the first pair met at the
// smallest distance), with the key frame's own points among the candidates,
// one of them listed twice, and candidates in no particular order.
TEST_F(DescriptorUtilsTest, MatchMapPointsAsAScanOverEveryPairOnAManyPointMap) {
    constexpr int kOwn = 60, kCandidates = 300;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> bit(0, 39), count(0, 3);
    std::unique_ptr<slam::Map> m = slam::createMap();
    m->addKeyFrame(1);
    for (int id = 100; id < 100 + kCandidates; ++id) {
        m->addMapPoint(id);
        if (id < 100 + kOwn)
            m->addObservation(1, id);
        for (int d = count(random); d > 0; --d) {
            Descriptor x{};
            for (int b = 0; b < 8; ++b) {
                const int at = bit(random);
                x[static_cast<std::size_t>(at / 8)] ^= static_cast<std::uint8_t>(1u << (at % 8));
            }
            m->addMapPointDescriptor(id, slam::DescriptorObservationBase(), x.data(), x.size());
        }
    }
    std::vector<int> candidates;
    for (int id = 100 + kCandidates - 1; id >= 100 + kOwn / 2; --id)
        candidates.push_back(id);
    candidates.push_back(100 + kOwn - 1);
    const std::unique_ptr<slam::DescriptorProperties> properties =
        slam::createDescriptorProperties(odometry::ParametersSlam());
    for (const float ratio : {0.2f, 0.03f, 1.0f}) {
        std::vector<Pair> expected;
        for (const int h : m->observedMapPointIds(1)) {
            float best = 1e9f;
            int bestId = -1;
            for (const slam::DescriptorObservationView& a : m->mapPointDescriptors(h))
                for (const int c : candidates) {
                    if (c == h)
                        continue;
                    for (const slam::DescriptorObservationView& b : m->mapPointDescriptors(c)) {
                        const float d = properties->distance(a.descriptor(), b.descriptor(), 4);
                        if (d < best) {
                            best = d;
                            bestId = c;
                        }
                    }
                }
            if (bestId >= 0 && best <= 256 * ratio)
                expected.push_back({h, bestId, best});
        }
        utils.matchMapPoints(*m, m->getKeyFrame(1, false), candidates, matches, ratio);
        EXPECT_EQ(pairsOf(matches), expected) << ratio;
        EXPECT_GT(expected.size(), ratio > 0.1f ? 30u : 0u) << ratio;
    }
}

TEST_F(DescriptorUtilsTest, VisualizeDrawsNothing) {
    const cv::Mat image(4, 5, CV_8UC1, cv::Scalar(3));
    const cv::Mat out = utils.visualize(image, slam::KeyFrameDescriptors(), 0);
    EXPECT_EQ(cv::countNonZero(out != image), 0);
    EXPECT_EQ(out.size(), image.size());
}

}  // namespace
