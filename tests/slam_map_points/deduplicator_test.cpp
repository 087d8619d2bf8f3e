#include <random>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "slam/map_points/deduplicator.hpp"

namespace {

using namespace map_points_test;

// Key frames 1–4 and map points 10–13; each observation carries a key point
// whose x names (key frame, point) so that moved records can be recognised.
struct Scene {
    Scene() {
        for (int k = 1; k <= 4; ++k)
            map->addKeyFrame(k);
        std::mt19937 random(1);
        for (int m = 10; m <= 13; ++m) {
            map->addMapPoint(m).position = Eigen::Vector3d(m, 0, 0);
            const Descriptor d = randomDescriptor(random);
            map->addMapPointDescriptor(m, {}, d.data(), d.size());
        }
        observe(1, 10);
        observe(2, 10);
        observe(2, 11);
        observe(3, 11);
        observe(4, 12);
        observe(1, 13);
    }
    void observe(int k, int m) {
        slam::MapPointObservation& o = map->addObservation(k, m);
        o.depth = static_cast<float>(k + m);
        o.useDepth = k % 2 == 0;
        o.keyPoints.push_back({0, static_cast<float>(100 * k + m), 1.0f});
    }
    std::unique_ptr<slam::Map> map = slam::createMap();
};

TEST(Deduplicator, MovesObserversOntoTheKeptPointAndRemovesTheOther) {
    Scene s;
    auto deduplicator = slam::createDeduplicator(odometry::ParametersSlam{});
    deduplicator->deduplicate(*s.map, {cv::DMatch(10, 11, -1, 0.0f)});
    EXPECT_FALSE(s.map->hasMapPoint(11));
    // Key frame 2 saw both: it keeps its own observation of the kept point.
    EXPECT_EQ(s.map->getObservation(2, 10).keyPoints[0].x, 210.0f);
    // Key frame 3 saw only the removed one: its record moves over whole.
    const slam::MapPointObservation& moved = s.map->getObservation(3, 10);
    EXPECT_EQ(moved.mapPointId, 10);
    EXPECT_EQ(moved.keyPoints[0].x, 311.0f);
    EXPECT_EQ(moved.depth, 14.0f);
    EXPECT_FALSE(moved.useDepth);
    EXPECT_EQ(s.map->mapPointObservationCount(10), 3u);
    // The kept point keeps its position and descriptors.
    EXPECT_EQ(s.map->getMapPoint(10).position, Eigen::Vector3d(10, 0, 0));
    EXPECT_EQ(s.map->mapPointDescriptors(10).size(), 1u);
}

TEST(Deduplicator, OnePointMergedIntoTwoIsCopiedToBothAndRemovedOnce) {
    Scene s;
    auto deduplicator = slam::createDeduplicator(odometry::ParametersSlam{});
    deduplicator->deduplicate(*s.map, {cv::DMatch(12, 11, -1, 0.0f), cv::DMatch(13, 11, -1, 0.0f)});
    EXPECT_FALSE(s.map->hasMapPoint(11));
    for (int kept : {12, 13}) {
        EXPECT_TRUE(s.map->hasObservation(2, kept));
        EXPECT_TRUE(s.map->hasObservation(3, kept));
        EXPECT_EQ(s.map->getObservation(3, kept).keyPoints[0].x, 311.0f);
    }
    EXPECT_EQ(s.map->mapPointObservationCount(13), 3u);
}

TEST(Deduplicator, EmptySelfAndMissingPairsChangeNothingButAnUnknownKeptIdFails) {
    Scene s;
    auto deduplicator = slam::createDeduplicator(odometry::ParametersSlam{});
    deduplicator->deduplicate(*s.map, {});
    // A point merged into itself keeps its observations; a removed id that is
    // already gone is skipped.
    deduplicator->deduplicate(*s.map, {cv::DMatch(10, 10, -1, 0.0f), cv::DMatch(10, 99, -1, 0.0f)});
    EXPECT_EQ(s.map->mapPointCount(), 4u);
    EXPECT_EQ(s.map->mapPointObservationCount(10), 2u);
    EXPECT_THROW(deduplicator->deduplicate(*s.map, {cv::DMatch(99, 10, -1, 0.0f)}),
                 std::out_of_range);
    EXPECT_EQ(s.map->mapPointCount(), 4u);
}

}  // namespace
