// Map culling: what the superseded key frame alone supports, the thinning of
// an older key frame's described points and the bound on key frames.

#include <gtest/gtest.h>

#include "slam/mapping/map_culling.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

// Key frames 1 … n in a chain, each seeing its own points (ids 1000·k + i)
// and the previous key frame's first `shared` points.
std::unique_ptr<slam::Map> chain(int n, const World& w, int shared = 5) {
    auto map = slam::createMap();
    addPinholeCamera(*map);
    for (int k = 1; k <= n; ++k) {
        const util::SE3 pose = lookingForward(Eigen::Vector3d(0.01 * k, 0, 0));
        addKeyFrame(*map, k, 0.1 * k, pose, k - 1);
        observe(*map, k, pose, w, range(0, 20), {1000 * k, true});
        if (k > 1)
            observe(*map, k, pose, w, range(0, shared), {1000 * (k - 1), false});
    }
    return map;
}

TEST(MapCulling, PreviousKeyFrameLosesItsUndescribedSinglePoints) {
    const World w = makeWorld(50, 4);
    auto map = slam::createMap();
    addPinholeCamera(*map);
    const util::SE3 pose = lookingForward(Eigen::Vector3d::Zero());
    addKeyFrame(*map, 1, 0, pose, 0);
    addKeyFrame(*map, 2, 0.1, pose, 1);
    observe(*map, 1, pose, w, range(0, 10), {0, true});    // described, key frame 1 alone
    observe(*map, 1, pose, w, range(10, 20), {0, false});  // bare, key frame 1 alone
    observe(*map, 1, pose, w, range(20, 25), {0, false});  // bare, also seen by 2
    observe(*map, 2, pose, w, range(20, 25), {0, false});
    map->addKeyFrameDescriptors(1);
    const std::size_t seenBy1 = map->observedMapPointIds(1).size();
    const odometry::Parameters parameters;
    auto culling = slam::createMapCulling(parameters.slam);
    culling->cullPreviousKeyFrame(*map, map->getKeyFrame(1, false));
    EXPECT_EQ(map->observedMapPointIds(1).size(), seenBy1 - 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(map->hasMapPoint(i)) << i;
    for (int i = 10; i < 20; ++i)
        EXPECT_FALSE(map->hasMapPoint(i)) << i;
    for (int i = 20; i < 25; ++i)
        EXPECT_TRUE(map->hasMapPoint(i)) << i;
    EXPECT_FALSE(map->hasKeyFrameDescriptors(1));
}

TEST(MapCulling, OldKeyFrameThinnedOnlyBehindTheDelay) {
    const World w = makeWorld(50, 5);
    for (const int n : {3, 4}) {
        auto map = chain(n, w);
        const odometry::Parameters parameters;
        auto culling = slam::createMapCulling(parameters.slam);
        const std::size_t before = map->observedMapPointIds(1).size();
        EXPECT_FALSE(culling->cullOldKeyFrame(*map));
        // Key frame 1's points seen by key frame 2 too survive; the other
        // described ones go (fewer than 2 observers).
        EXPECT_EQ(map->observedMapPointIds(1).size(), n == 3 ? before : 5u) << n;
        EXPECT_EQ(map->keyFrameCount(), static_cast<std::size_t>(n));
    }
}

TEST(MapCulling, KeyFrameBeyondTheLimitRemovesTheOldest) {
    const World w = makeWorld(30, 6);
    odometry::Parameters p;
    ASSERT_EQ(p.slam.maxKeyFrames, 200u);
    auto map = chain(200, w, 2);
    auto culling = slam::createMapCulling(p.slam);
    EXPECT_FALSE(culling->cullOldKeyFrame(*map));
    EXPECT_EQ(map->keyFrameCount(), 200u);
    addKeyFrame(*map, 201, 20.1, lookingForward(Eigen::Vector3d::Zero()), 200);
    EXPECT_TRUE(culling->cullOldKeyFrame(*map));
    EXPECT_EQ(map->keyFrameCount(), 200u);
    EXPECT_EQ(map->keyFrames().begin()->first, 2);
    p.slam.maxKeyFrames = 0;  // no limit
    auto unbounded = slam::createMapCulling(p.slam);
    addKeyFrame(*map, 202, 20.2, lookingForward(Eigen::Vector3d::Zero()), 201);
    EXPECT_FALSE(unbounded->cullOldKeyFrame(*map));
    EXPECT_EQ(map->keyFrameCount(), 201u);
}

}  // namespace
