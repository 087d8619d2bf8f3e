// What the SLAM side answers: the new shared key frames (the newest and the
// shared ones of the local window that see it well, by id, at most
// cameraTrailLength − keyframeCandidateInterval − 1), their SLAM estimates as
// fixed key frames, the detached-key-frame variant that adds older key
// frames, the prior of the full-marginalisation variant, and the empty
// answer to an empty shared set.

#include <vector>

#include <gtest/gtest.h>

#include "aft/slam_map_culling.hpp"
#include "aft/slam_response_computer.hpp"
#include "parameters/parameters.hpp"
#include "tests/aft_maintenance/slam_side_scene.hpp"

namespace {

using slam::VariableId;

// `count` key frames 0.5 m apart along x that all see the same 15 map points.
std::unique_ptr<slam::Map> commonViewMap(int count) {
    // Map points are added before the key frames, so every observation below names a point that
    // already exists.
    std::unique_ptr<slam::Map> map = slam::createMap();
    for (int p = 1; p <= 15; ++p)
        map->addMapPoint(p).position = Eigen::Vector3d(p, 5, 0);
    for (int id = 1; id <= count; ++id) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        k.frameNumber = id;
        // The even spacing lets expected choices be worked out by hand: key frames 1 and 10 lie 9
        // × 0.5 = 4.5 m apart.
        k.pose.translation = Eigen::Vector3d(0.5 * id, 0, 0);
        // Key frame 1 starts the chain and has no predecessor to link to.
        if (id > 1)
            map->setPreviousKeyFrame(id, id - 1);
        // Because every key frame sees the same points, the view criterion favours none of them,
        // and only the window, the shared set and the limit decide a case.
        for (int p = 1; p <= 15; ++p)
            map->addObservation(id, p);
    }
    return map;
}

// Keeps the order of the answer, so comparing with a list also checks the sorting. A wrong kind is
// reported, but its id is still collected.
std::vector<int> ids(const std::vector<VariableId>& variables) {
    std::vector<int> out;
    for (const VariableId& v : variables) {
        EXPECT_EQ(v.kind, VariableId::kKeyFrame);
        out.push_back(v.id);
    }
    return out;
}

// The results are compared with ascending lists, so this relies on the map iterating its key
// frames by id.
std::vector<int> keyFrameIds(const slam::Map& map) {
    std::vector<int> out;
    for (const auto& entry : map.keyFrames())
        out.push_back(entry.first);
    return out;
}

// The ids need not exist in any map; the empty-map test passes id 1 on purpose.
slam::VariableIdSet sharedSet(const std::vector<int>& keyFrames) {
    slam::VariableIdSet set;
    for (const int id : keyFrames)
        set.insert({VariableId::kKeyFrame, id});
    return set;
}

TEST(SlamResponseComputer, SharesTheNewestAndTheWellSeenSharedKeyFramesOfTheLocalWindow) {
    std::vector<int> all;
    for (int id = 1; id <= 20; ++id)
        all.push_back(id);
    struct Case {
        const char* what;
        // Counts the key frames before the newest: with 20 in the map, 4 gives the window 16 to
        // 20.
        int localKeyFrames;
        // Sets the limit on the answer. With the default interval of 8, a trail of 20 allows 20 −
        // 8 − 1 = 11, while a trail of 8 gives −1, which still leaves one key frame.
        int trail;
        std::vector<int> shared;
        std::vector<int> expected;
    };
    // The limit keeps the lowest ids, so the newest key frame can itself be cut: the third case
    // ends at 11 and the last keeps only 16. In the second case 3 is shared but outside the
    // window, and 20 is added although it is not shared.
    const Case cases[] = {
        {"defaults: the newest five", 4, 20, all, {16, 17, 18, 19, 20}},
        {"only what is shared, and the newest", 4, 20, {3, 17, 19}, {17, 19, 20}},
        {"a wide window is cut to eleven, by id", 30, 20, all, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"a trail no longer than the interval keeps one", 4, 8, all, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters;
        parameters.slam.localBundleAdjustmentKeyFrames = c.localKeyFrames;
        parameters.odometry.cameraTrailLength = c.trail;
        std::unique_ptr<slam::Map> map = commonViewMap(20);
        auto computer = aft::createSlamResponseComputer(parameters);
        aft::SlamToVioResponse response;
        computer->computeResponse(*map, sharedSet(c.shared), response);
        EXPECT_FALSE(response.failed);
        EXPECT_FALSE(response.hasPrior);
        EXPECT_EQ(ids(response.variables), c.expected);
        ASSERT_NE(response.map, nullptr);
        EXPECT_EQ(keyFrameIds(*response.map), c.expected) << "the map holds exactly those";
        // Exact equality is intended: the estimates must arrive unchanged, not recomputed.
        for (const int id : c.expected)
            EXPECT_EQ(response.map->getKeyFrame(id, false).pose.translation,
                      map->getKeyFrame(id, false).pose.translation);
    }
}

TEST(SlamResponseComputer, AnEmptySharedSetGivesAnEmptyAnswer) {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = commonViewMap(10);
    auto computer = aft::createSlamResponseComputer(parameters);
    aft::SlamToVioResponse response;
    // A leftover entry from an earlier answer, to prove that the call clears a reused response.
    response.variables = {{VariableId::kKeyFrame, 3}};
    computer->computeResponse(*map, slam::VariableIdSet(), response);
    EXPECT_FALSE(response.failed);
    EXPECT_TRUE(response.variables.empty());
    // Empty means a map without key frames, not a null map.
    ASSERT_NE(response.map, nullptr);
    EXPECT_EQ(response.map->keyFrameCount(), 0u);
}

TEST(SlamResponseComputer, AnEmptyMapFailsTheResponse) {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::createMap();
    auto computer = aft::createSlamResponseComputer(parameters);
    aft::SlamToVioResponse response;
    // The shared set is not empty here, so the failure can only come from the empty map; an empty
    // set alone is a valid request.
    computer->computeResponse(*map, sharedSet({1}), response);
    EXPECT_TRUE(response.failed);
}

TEST(SlamResponseComputer, DetachedKeyFrameModeAddsSpreadOlderKeyFrames) {
    odometry::Parameters parameters;
    parameters.slam.removeDetachedKeyFrames = true;
    // The limit is 5 − 8 − 1 = −4, so a single key frame is shared.
    parameters.odometry.cameraTrailLength = 5;
    std::unique_ptr<slam::Map> map = commonViewMap(30);
    auto computer = aft::createSlamResponseComputer(parameters);
    aft::SlamToVioResponse response;
    computer->computeResponse(*map, sharedSet({30}), response);
    ASSERT_FALSE(response.failed);
    // The added older key frames appear only in the map, never among the shared variables.
    EXPECT_EQ(ids(response.variables), std::vector<int>{30});
    // Below index 8 (key frame 22): the nearest to 30 (21), then the one
    // farthest from 30 and 21 (1), then the nearest again (20), then the
    // farthest from all chosen (10 and 11 lie 4.5 m from them; the first).
    EXPECT_EQ(keyFrameIds(*response.map), (std::vector<int>{1, 10, 20, 21, 30}));
    EXPECT_EQ(response.map->mapPointCount(), 15u);
}

TEST(SlamResponseComputer, FullMarginalizationSendsAPriorOverTheSharedKeyFrames) {
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    slam_side::SteadySequence sequence(24, 30);
    auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
    // Three steps of 8 send all 24 key frames. Each step rewrites the shared set, which the
    // culling was given by address, before the cull that follows it.
    while (sequence.step())
        ASSERT_TRUE(culling->cull(*sequence.slam));
    const int newest = sequence.lastSent;
    // Inserted out of order, while the answer is expected by ascending id: 22, 23, 24.
    slam::VariableIdSet shared = sharedSet({newest - 1, newest - 2, newest});
    auto computer = aft::createSlamResponseComputer(parameters);
    aft::SlamToVioResponse response;
    computer->computeResponse(*sequence.slam, shared, response);
    ASSERT_FALSE(response.failed);
    ASSERT_TRUE(response.hasPrior);
    EXPECT_EQ(ids(response.variables), (std::vector<int>{newest - 2, newest - 1, newest}));
    EXPECT_EQ(response.prior.form, slam::MarginalizationPrior::kJacobianForm);
    // Position, rotation, velocity and biases of each of the three.
    EXPECT_EQ(response.prior.matrix.cols(), 3 * 15);
    EXPECT_TRUE(response.prior.matrix.allFinite());
    EXPECT_EQ(keyFrameIds(*response.map), std::vector<int>{newest - 2}) << "the first, fixed";
}

}  // namespace
