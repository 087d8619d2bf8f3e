// The bundle adjuster's four modes on 10- and 20-key-frame fixtures: which key
// frames, map points and cameras each frees or fixes, then the cleaning of
// the map (reprojection and geometric outliers, refreshed depths). The map
// optimiser runs on the call-recording adapter, whose block costs the tests
// choose; the accuracy of a real solve is the synthetic-map evaluation's.

#include "slam/bundle_adjuster.hpp"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/support/mock_problem_adapter.hpp"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Handle = slam::ProblemAdapter::ResidualBlockHandle;

// Key frames 1..n on the x axis about 0.2 m apart (a little more each time,
// so that no two distances tie), looking along +z; 4n points at
// 4-6 m, each seen by key frame (j mod n) + 1, by another and by the newest,
// so that every key frame is covisible with the newest. Exact pixels.
std::unique_ptr<slam::Map> coveredMap(int n, bool states = false) {
    auto map = slam::createMap();
    const double pinhole[4] = {400, 400, 320, 240};
    map->addCamera(0).model =
        slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    map->addCamera(1).model =
        slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    map->getCamera(1).pose.translation.x() = -0.1;
    for (int id = 1; id <= n; ++id) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        k.time = 0.1 * id;
        k.pose.translation = Eigen::Vector3d(0.2 * id + 0.003 * id * id, 0, 0);
        k.vioPose = k.pose;
        if (id > 1)
            map->setPreviousKeyFrame(id, id - 1);
        if (states)
            map->addVelocityBias(id);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int j = 1; j <= 4 * n; ++j) {
        const Eigen::Vector3d p(0.2 * n * unit(random), 2 * unit(random) - 1, 4 + 2 * unit(random));
        map->addMapPoint(j).position = p;
        for (const int k : {(j % n) + 1, ((j * 7) % n) + 1, n}) {
            if (map->hasObservation(k, j))
                continue;
            const Eigen::Vector3d c = p - map->getKeyFrame(k, false).pose.translation;
            map->addObservation(k, j).keyPoints.push_back(
                {0, float(400 * c.x() / c.z() + 320), float(400 * c.y() / c.z() + 240)});
        }
    }
    return map;
}

class BundleAdjusterTest : public ::testing::Test {
protected:
    void make() {
        auto owned = std::make_unique<NiceMock<test_support::MockProblemAdapter>>();
        mock = owned.get();
        ON_CALL(*mock, solve(_, _)).WillByDefault(Return(0));
        ON_CALL(*mock, addReprojectionError(_)).WillByDefault([this](const auto& block) {
            blocks.push_back(block.mapPoint);
            return Handle(blocks.size());
        });
        ON_CALL(*mock, clear()).WillByDefault([this] { blocks.clear(); });
        adjuster = slam::createBundleAdjuster(
            parameters, slam::createMapOptimizer(parameters, {std::move(owned), 1}));
    }

    // "k" free, "K" fixed, by ascending key-frame id; "-" not in the slice.
    std::string keyFrames(const slam::Map& map) const {
        std::string s;
        for (const auto& entry : map.keyFrames()) {
            const int id = entry.first;
            s += !adjuster->hasKeyFrame(id) ? "-" : adjuster->isKeyFrameFixed(id) ? "K" : "k";
        }
        return s;
    }

    odometry::Parameters parameters;
    NiceMock<test_support::MockProblemAdapter>* mock = nullptr;
    std::unique_ptr<slam::BundleAdjuster> adjuster;
    std::vector<double*> blocks;
};

TEST_F(BundleAdjusterTest, LocalMode) {
    struct Case {
        const char* name;
        int keyFrames;
        bool enabled;
        int minFreeKeyFrameId;
        int status;
        std::string slice;
    };
    const Case cases[] = {
        {"off", 3, false, 0, 1, "---"},
        {"a map no larger than the window runs global", 4, true, 0, 0, "Kkkk"},
        {"10 covisible: 4 free, the next fixed, the rest fixed ascending", 10, true, 0, 0,
         "KKKKKKkkkk"},
        {"20 covisible: nearest and farthest by turns", 20, true, 0, 0, "K------K----KKKKkkkk"},
        {"minFreeKeyFrameId above every id: only the newest free", 10, true, 100, 0, "K--K-KKKKk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parameters = odometry::Parameters();
        parameters.slam.localBundleAdjustment = c.enabled;
        make();
        auto map = coveredMap(c.keyFrames);
        const Eigen::Vector3d before = map->getKeyFrame(1, false).pose.translation;
        if (!c.enabled)
            EXPECT_CALL(*mock, solve(_, _)).Times(0);
        EXPECT_EQ(adjuster->localBundleAdjustment(*map, c.minFreeKeyFrameId, nullptr), c.status);
        if (c.enabled) {
            EXPECT_EQ(keyFrames(*map), c.slice);
        }
        EXPECT_EQ(map->getKeyFrame(1, false).pose.translation, before);
    }
}

// Local mode with a score: at most slam.bundleAdjustmentMaxMapPoints of the
// best points, each seen by two slice key frames.
TEST_F(BundleAdjusterTest, LocalModeKeepsTheBestScoredPoints) {
    parameters.slam.localBundleAdjustment = true;
    parameters.slam.bundleAdjustmentMaxMapPoints = 12;
    make();
    auto map = coveredMap(10);
    const auto score = [](int id, const slam::MapSlice::Builder&) { return float(id % 13); };
    EXPECT_EQ(adjuster->localBundleAdjustment(*map, 0, score), 0);
    int kept = 0;
    for (const auto& entry : map->mapPoints())
        kept += adjuster->hasMapPoint(entry.first);
    EXPECT_EQ(kept, 12);
    // Scores 12, 11, 10 and 9, three points each.
    for (const auto& entry : map->mapPoints())
        if (adjuster->hasMapPoint(entry.first)) {
            EXPECT_GE(entry.first % 13, 9) << entry.first;
        }
}

TEST_F(BundleAdjusterTest, GlobalMode) {
    struct Case {
        const char* name;
        bool states;
        bool prior;
        bool landmark;
        bool disabled;
        std::string slice;
        int anchor;
    };
    const Case cases[] = {
        {"no states: the oldest fixed", false, false, false, false, "Kkkkkkkkk", -1},
        {"states: the oldest is the anchor", true, false, false, false, "kkkkkkkkk", 1},
        {"a marginalisation prior: no gauge", true, true, false, false, "kkkkkkkkk", -1},
        {"a landmark: no gauge", false, false, true, false, "kkkkkkkkk", -1},
        {"anchor disabled", false, false, false, true, "kkkkkkkkk", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        auto map = coveredMap(9, c.states);
        if (c.prior)
            map->setMarginalizationPrior(slam::MarginalizationPrior(),
                                         {{slam::VariableId::kKeyFrame, 9}});
        if (c.landmark)
            map->addLandmark(3);
        if (c.disabled)
            adjuster->disableGlobalAnchor();
        const slam::MapSlice& slice = adjuster->prepareGlobalBundleAdjustment(*map);
        EXPECT_EQ(keyFrames(*map), c.slice);
        EXPECT_EQ(slice.anchorKeyFrameId, c.anchor);
        EXPECT_FALSE(slice.fixAnchorOrientation);
        EXPECT_EQ(adjuster->isAnchorKeyFrame(1), c.anchor == 1);
        // Fewer than 10 key frames: every camera fixed.
        EXPECT_TRUE(slice.isFixed({slam::VariableId::kCamera, 0}));
        EXPECT_TRUE(slice.isFixed({slam::VariableId::kCamera, 1}));
    }
}

// With 20 key frames the cameras of slam.fixedCameraIds are fixed ([0] by
// default; empty or −1 first: none); points need two observers map-wide.
TEST_F(BundleAdjusterTest, GlobalModeCamerasAndPoints) {
    struct Case {
        std::vector<int> fixedIds;
        bool camera0, camera1;
    };
    for (const Case& c : {Case{{0}, true, false}, Case{{}, false, false},
                          Case{{-1, 0}, false, false}, Case{{1, 0}, true, true}}) {
        parameters.slam.fixedCameraIds = c.fixedIds;
        make();
        auto map = coveredMap(20);
        map->addMapPoint(999).position = Eigen::Vector3d(1, 0, 5);
        map->addObservation(3, 999).keyPoints.push_back({0, 320, 240});
        const slam::MapSlice& slice = adjuster->prepareGlobalBundleAdjustment(*map);
        EXPECT_EQ(slice.isFixed({slam::VariableId::kCamera, 0}), c.camera0);
        EXPECT_EQ(slice.isFixed({slam::VariableId::kCamera, 1}), c.camera1);
        EXPECT_FALSE(adjuster->hasMapPoint(999));
        EXPECT_TRUE(adjuster->hasMapPoint(1));
    }
}

TEST_F(BundleAdjusterTest, LoopClosureMode) {
    struct Case {
        int loopKeyFrameId;
        std::string slice;
    };
    for (const Case& c : {Case{5, "----Kkkkkk"}, Case{42, "kkkkkkkkkk"}}) {
        SCOPED_TRACE(c.loopKeyFrameId);
        make();
        auto map = coveredMap(10);
        EXPECT_EQ(adjuster->loopClosureBundleAdjustment(*map, c.loopKeyFrameId), 0);
        EXPECT_EQ(keyFrames(*map), c.slice);
    }
}

TEST_F(BundleAdjusterTest, VioMode) {
    make();
    auto map = coveredMap(20, true);
    EXPECT_EQ(adjuster->vioBundleAdjustment(*map, {}, nullptr), 0);
    EXPECT_EQ(keyFrames(*map), std::string("k") + std::string(19, 'k'));
    EXPECT_TRUE(adjuster->isAnchorKeyFrame(1));

    EXPECT_EQ(adjuster->vioBundleAdjustment(*map, {1, 2, 3}, nullptr), 0);
    EXPECT_EQ(keyFrames(*map), "KKK" + std::string(17, 'k'));
    EXPECT_FALSE(adjuster->isAnchorKeyFrame(4));
    // The fixed key frames bring no points of their own; a point needs two
    // observers in the slice.
    for (const auto& entry : map->mapPoints()) {
        int free = 0, all = 0;
        for (const int k : map->getObservingKeyFrameIds(entry.first)) {
            free += k > 3;
            ++all;
        }
        EXPECT_EQ(adjuster->hasMapPoint(entry.first), free >= 1 && all >= 2) << entry.first;
    }

    // With a prior and no fixed list the oldest free key frame anchors.
    map->setMarginalizationPrior(slam::MarginalizationPrior(), {{slam::VariableId::kKeyFrame, 20}});
    EXPECT_EQ(adjuster->vioBundleAdjustment(*map, {}, nullptr), 0);
    EXPECT_TRUE(adjuster->isAnchorKeyFrame(1));
    EXPECT_EQ(keyFrames(*map), std::string(20, 'k'));
}

// After the solve: observations reported as outliers go, a point behind a
// camera goes, a point left with fewer observers than map culling keeps
// goes, and observations without a measured depth get their distance.
TEST_F(BundleAdjusterTest, RemovesOutliersAndRefreshesDepths) {
    make();
    auto map = coveredMap(10);
    map->getMapPoint(5).position.z() = -3;
    slam::MapPointObservation& measured = map->getObservation(10, 6);
    measured.useDepth = true;
    measured.depth = 1.25f;
    // A point of three observers whose first two observations cost much.
    int heavyPoint = 0;
    for (const auto& entry : map->mapPoints())
        if (entry.first != 5 && map->mapPointObservationCount(entry.first) == 3) {
            heavyPoint = entry.first;
            break;
        }
    ASSERT_NE(heavyPoint, 0);
    double* heavy = map->getMapPoint(heavyPoint).position.data();
    int heavyBlocks = 0;
    ON_CALL(*mock, addReprojectionError(_)).WillByDefault([&](const auto& block) {
        const bool outlier = block.mapPoint == heavy && ++heavyBlocks <= 2;
        blocks.push_back(outlier ? heavy : nullptr);
        return Handle(blocks.size());
    });
    ON_CALL(*mock, evaluateResidualBlockCost(_)).WillByDefault([&](Handle h) {
        return blocks.at(h - 1) == heavy ? 1e6 : 0.1;
    });
    EXPECT_EQ(adjuster->globalBundleAdjustment(*map), 0);
    EXPECT_FALSE(map->hasMapPoint(5));
    EXPECT_FALSE(map->hasMapPoint(heavyPoint));
    EXPECT_EQ(map->getObservation(10, 6).depth, 1.25f);
    const slam::MapPointObservation& refreshed = map->getObservation(10, 8);
    const Eigen::Vector3d c =
        map->getMapPoint(8).position - map->getKeyFrame(10, false).pose.translation;
    EXPECT_FLOAT_EQ(refreshed.depth, float(c.norm()));
    EXPECT_EQ(map->mapPointCount(), 38u);
}

}  // namespace
