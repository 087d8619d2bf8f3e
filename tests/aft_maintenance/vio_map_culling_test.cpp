// The VIO map culling: which key frame leaves the window (the rotation that
// thins old key frames geometrically, stationary duplicates, the thinned
// stretch) and that the window never grows past its length.

#include <vector>

#include <gtest/gtest.h>

#include "aft/vio_map_culling.hpp"
#include "parameters/parameters.hpp"

namespace {

// Removes plainly and records the index (from the newest) of each removal.
class RecordingRemover : public aft::mapCullingHelpers::KeyFrameRemover {
public:
    // The vector is held by reference, so the fixture can read the recorded indices after the
    // remover itself has been moved into the culling.
    explicit RecordingRemover(std::vector<int>& indices, bool fail = false)
        : indices(indices), fail(fail) {}

    // Walks from the newest key frame, which has index 0, to the one being removed. The index must
    // be taken before the map changes, and it is recorded even when the removal is set to fail. An
    // id that is not in the map would give the number of key frames.
    bool removeKeyFrame(slam::Map& map, int keyFrameId, int, int) override {
        int index = 0;
        for (const auto& entry : map.keyFramesReversed()) {
            if (entry.first == keyFrameId)
                break;
            ++index;
        }
        indices.push_back(index);
        // A failing removal leaves the map as it was, so only the return value tells the culling
        // about it.
        if (fail)
            return false;
        map.removeKeyFrame(keyFrameId, false);
        return true;
    }
    void refresh(slam::Map&) override {}

    std::vector<int>& indices;
    bool fail;
};

class VioMapCullingTest : public ::testing::Test {
protected:
    // Tests set `parameters` before calling this, since the culling is created from them here.
    void make(bool fail = false) {
        culling = aft::createVioMapCulling(parameters, nullptr,
                                           std::make_unique<RecordingRemover>(indices, fail));
    }

    // The next key frame, `step` metres along x from the previous one.
    void addKeyFrame(double step = 1.0) {
        // Ids start at 1 and rise by one, so with n key frames added and none removed, index i
        // holds id n − i.
        const int id = nextId++;
        // Must be read before the new key frame is added, which would otherwise be the newest
        // itself. On an empty map it stays −1 and no link is made.
        const int previous = map->keyFrameCount() ? map->keyFramesReversed().begin()->first : -1;
        slam::KeyFrame& k = map->addKeyFrame(id);
        // The position is `step` times the id, not a sum of steps, so a step of 0 puts the key
        // frame at the origin wherever the previous one lies.
        k.pose.translation = Eigen::Vector3d(step * id, 0, 0);
        k.time = 0.1 * id;
        if (previous != -1)
            map->setPreviousKeyFrame(id, previous);
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::unique_ptr<aft::VioMapCulling> culling;
    std::vector<int> indices;
    int nextId = 1;
};

TEST_F(VioMapCullingTest, RotationThinsOldKeyFramesGeometrically) {
    make();
    for (int i = 0; i < 20; ++i)
        addKeyFrame();
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_TRUE(indices.empty()) << "a full window is left as it is";
    // Each round adds a 21st key frame and expects one removal, so indices run from 0 to 20 when
    // the culling chooses.
    for (int k = 1; k <= 16; ++k) {
        addKeyFrame();
        ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(map->keyFrameCount(), 20u);
    }
    // Removal k has index 16 plus the number of times 2 divides k, 16 being the length 20 less 4
    // levels. So k = 1 gives 16, k = 4 gives 18, k = 8 gives 19, and k = 16 gives 20, the oldest
    // key frame.
    const std::vector<int> expected = {16, 17, 16, 18, 16, 17, 16, 19,
                                       16, 17, 16, 18, 16, 17, 16, 20};
    EXPECT_EQ(indices, expected);
}

TEST_F(VioMapCullingTest, TheWindowNeverExceedsItsLength) {
    struct Case {
        const char* what;
        int trail;
        int levels;
        int thinningWindow;
        bool stationary;
        double step;
    };
    // The second case has fewer key frames than levels, so length less levels is negative there.
    // In the last one a step of 0 puts every key frame at the origin, making them all duplicates.
    const Case cases[] = {
        {"defaults", 20, 4, 0, false, 1.0},
        {"short trail, more levels than key frames", 3, 4, 0, false, 1.0},
        {"thinning", 12, 3, 4, false, 1.0},
        {"stationary", 8, 2, 0, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        parameters.odometry.cameraTrailLength = c.trail;
        parameters.odometry.keyFrameCullingLevels = c.levels;
        parameters.odometry.keyFrameThinningWindow = c.thinningWindow;
        parameters.slam.removeStationaryKeyFrames = c.stationary;
        // A new map and restarted ids keep the cases independent. The index vector is emptied in
        // place.
        map = slam::createMap();
        nextId = 1;
        indices.clear();
        make();
        for (int i = 0; i < 100; ++i) {
            addKeyFrame(c.step);
            ASSERT_TRUE(culling->cull(*map));
            ASSERT_LE(map->keyFrameCount(), static_cast<std::size_t>(c.trail));
        }
        // The first `trail` key frames only fill the window and each later one costs exactly one
        // removal: 80, 97, 88 and 92 for the four cases.
        EXPECT_EQ(indices.size(), static_cast<std::size_t>(100 - c.trail));
        for (const int index : indices)
            EXPECT_GE(index, 1) << "never the newest key frame";
    }
}

TEST_F(VioMapCullingTest, StationaryKeyFramesGoFirst) {
    parameters.slam.removeStationaryKeyFrames = true;
    make();
    for (int i = 0; i < 19; ++i)
        addKeyFrame();
    // The device stops: key frames 20 and 21 lie where 19 is, so 20 (the
    // second newest) adds nothing that 19 does not have.
    for (int i = 0; i < 2; ++i) {
        addKeyFrame();
        // The first entry of the reversed order is the key frame just added, so its own position
        // is overwritten with that of key frame 19.
        map->keyFramesReversed().begin()->second.pose = map->getKeyFrame(19, false).pose;
    }
    ASSERT_TRUE(culling->cull(*map));
    ASSERT_EQ(indices, std::vector<int>{1});
    EXPECT_EQ(map->findKeyFrame(20, false), nullptr);

    // Turned by more than the angle: distinct, so the rotation removes.
    addKeyFrame(0.0);
    // Key frame 22 takes the pose of 21 before 21 is turned, so the two share a position and
    // differ by 0.7 rad, about 40 degrees.
    slam::KeyFrame& turned = map->getKeyFrame(22, false);
    turned.pose = map->getKeyFrame(21, false).pose;
    map->getKeyFrame(21, false).pose.rotation =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitX()));
    ASSERT_TRUE(culling->cull(*map));
    // 16 is the first step of the rotation. Had the stationary removal before it counted as a
    // step, this would be the second one, 17.
    EXPECT_EQ(indices.back(), 16);
}

TEST_F(VioMapCullingTest, ThinningRemovesKeyFramesOffTheStride) {
    parameters.odometry.keyFrameThinningWindow = 4;
    parameters.odometry.keyFrameThinningStride = 2;
    make();
    // One key frame more than the window holds. The rotation alone would have taken index 16, id
    // 5, so 12 shows that thinning chose.
    for (int i = 0; i < 21; ++i)
        addKeyFrame();
    ASSERT_TRUE(culling->cull(*map));
    // From index 20 − 4 − 4 − 1 = 11 the first key frame whose id is odd:
    // ids 21 (index 0) ... 10 (index 11) is even, 9 (index 12) is removed.
    ASSERT_EQ(indices, std::vector<int>{12});
    EXPECT_EQ(map->findKeyFrame(9, false), nullptr);
}

// The window has to be over its length here, because with 20 key frames or fewer the remover would
// not be called and the cull would succeed.
TEST_F(VioMapCullingTest, AFailedRemovalFailsTheCull) {
    make(true);
    for (int i = 0; i < 21; ++i)
        addKeyFrame();
    EXPECT_FALSE(culling->cull(*map));
}

// Key frames 1, 2 and 3 lie at x = 1, 2 and 2.005. Indices count from the newest, and one past the
// oldest gives −1.
TEST(VioMapHelpers, KeyFrameIdAtAndDistinctKeyFrames) {
    std::unique_ptr<slam::Map> map = slam::createMap();
    for (int id = 1; id <= 3; ++id) {
        map->addKeyFrame(id).pose.translation = Eigen::Vector3d(id == 3 ? 2.005 : id, 0, 0);
        if (id > 1)
            map->setPreviousKeyFrame(id, id - 1);
    }
    EXPECT_EQ(aft::keyFrameIdAt(*map, 0), 3);
    EXPECT_EQ(aft::keyFrameIdAt(*map, 2), 1);
    EXPECT_EQ(aft::keyFrameIdAt(*map, 3), -1);
    // This refers to the key frame inside the map, so the loop closure link added further down is
    // seen through it.
    const slam::KeyFrame& newest = map->getKeyFrame(3, false);
    EXPECT_FALSE(aft::isDistinctKeyFrame(*map, newest, 0.01, 30, 0)) << "5 mm from key frame 2";
    EXPECT_TRUE(aft::isDistinctKeyFrame(*map, newest, 0.001, 30, 0)) << "beyond 1 mm";
    // The last argument is the lowest id compared against. With 3, key frame 2 is left out and
    // nothing close remains.
    EXPECT_TRUE(aft::isDistinctKeyFrame(*map, newest, 0.01, 30, 3))
        << "older ones below the minimum";
    map->addLoopClosureLink(3, 1);
    EXPECT_TRUE(aft::isDistinctKeyFrame(*map, newest, 0.01, 30, 0)) << "a loop closure";
}

}  // namespace
