#include "tracker/consensus/ransac_pipeline.hpp"
#include "tracker/consensus/two_view_estimation.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tests/tracker/ransac_rig.hpp"

namespace {

using test_support::RansacRig;
using test_support::rigidTransform;
using tracker::Feature;
using tracker::RansacPipeline;

constexpr std::int32_t kOut = tracker::kStatusRansacOutlier;

// The rig moves 0.3 m to the right and turns slightly between the frame sets.
void sidestep(RansacRig& rig) {
    rig.setMotion(
        Eigen::Matrix4d::Identity(),
        rigidTransform(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                       Eigen::Vector3d(0.05, -0.3, 0.02)));
}

RansacRig monoRig() {
    RansacRig rig;
    rig.addCamera(test_support::plainPinhole(), test_support::forwardCamera(0.0));
    sidestep(rig);
    return rig;
}

RansacRig stereoRig() {
    RansacRig rig;
    rig.addCamera(test_support::plainPinhole(), test_support::forwardCamera(0.0));
    rig.addCamera(test_support::plainPinhole(), test_support::forwardCamera(0.1));
    sidestep(rig);
    return rig;
}

// Adds `count` tracks at the given depth range, seen by `first` (and `second`).
void addTracks(RansacRig& rig, std::mt19937& engine, int count, double nearest, double farthest,
               int first, int second = -1) {
    std::uniform_real_distribution<double> depth(nearest, farthest);
    for (int added = 0; added < count;)
        added += rig.addTrack(test_support::pointAhead(engine, depth(engine), 0.45), first, second);
}

// Turns `count` tracks from `first` on into outliers, at least 15 pixels off
// their epipolar lines.
void corrupt(RansacRig& rig, std::size_t first, int count) {
    std::mt19937 engine(static_cast<std::uint32_t>(first));
    for (std::size_t i = first; i < first + static_cast<std::size_t>(count); ++i)
        ASSERT_TRUE(rig.corrupt(i, 30.0, &engine));
}

void run(RansacPipeline& pipeline, RansacRig& rig, bool hints = false) {
    pipeline.run(rig.referenceTracks, rig.currentTracks, rig.referenceToCurrent,
                 rig.referenceFrames, rig.currentFrames, rig.pairs, hints ? &rig.hints : nullptr);
}

std::vector<std::array<std::int32_t, 2>> statuses(const RansacRig& rig) {
    std::vector<std::array<std::int32_t, 2>> s;
    for (const Feature& f : rig.currentTracks)
        s.push_back(f.status);
    return s;
}

// Rejected tracks have status 4 in the observation slots of their group.
void expectOutliersRejected(const RansacRig& rig, int slots) {
    for (std::size_t i = 0; i < rig.currentTracks.size(); ++i) {
        const Feature& f = rig.currentTracks[i];
        for (int s = 0; s < slots; ++s)
            EXPECT_EQ(f.status[s] == kOut, rig.outlier[i]) << "track " << i << " slot " << s;
    }
}

TEST(RansacPipeline, TracksStayAloneWhenNoModelApplies) {
    struct Case {
        std::string name;
        bool stereo;
        bool rotation;
        bool absolutePose;
        bool prediction;
        bool hints;
    };
    const std::vector<Case> cases = {
        {"allSwitchesOff", true, false, false, false, false},
        {"noRotationOneCamera", false, false, true, false, false},
        // Every single-camera group and the pair group have no model to use.
        {"noRotationTwoCameras", true, false, false, false, false},
        {"predictionWithoutHints", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.useRotationRansac = c.rotation;
        parameters.tracker.useAbsolutePoseRansac = c.absolutePose;
        parameters.tracker.usePosePrediction = c.prediction;
        RansacRig rig = c.stereo ? stereoRig() : monoRig();
        std::mt19937 engine(1);
        addTracks(rig, engine, 30, 3.0, 8.0, 0, c.stereo ? 1 : -1);
        addTracks(rig, engine, 20, 3.0, 8.0, 0);
        if (c.stereo)
            addTracks(rig, engine, 20, 3.0, 8.0, 1);
        corrupt(rig, 0, 5);
        corrupt(rig, 30, 5);
        const auto before = statuses(rig);
        auto pipeline = RansacPipeline::create(parameters);
        run(*pipeline, rig, c.hints);
        EXPECT_EQ(statuses(rig), before);
    }
}

// Stereo tracks go to the pair model, the others to the single-camera method
// of their first camera.
TEST(RansacPipeline, GroupsByCameraAndPairModels) {
    struct Case {
        std::string name;
        bool absolutePose;
        bool prediction;
        std::uint8_t pairKind;
    };
    const std::vector<Case> cases = {
        {"absolutePose", true, false, tracker::kRansacModelAbsolutePose},
        {"upright", false, true, tracker::kRansacModelUpright},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.useAbsolutePoseRansac = c.absolutePose;
        parameters.tracker.usePosePrediction = c.prediction;
        RansacRig rig = stereoRig();
        std::mt19937 engine(2);
        addTracks(rig, engine, 60, 2.0, 10.0, 0, 1);
        addTracks(rig, engine, 40, 2.0, 10.0, 0);
        addTracks(rig, engine, 40, 2.0, 10.0, 1);
        corrupt(rig, 3, 6);
        corrupt(rig, 62, 4);
        corrupt(rig, 110, 5);
        auto pipeline = RansacPipeline::create(parameters);
        run(*pipeline, rig, true);
        expectOutliersRejected(rig, 1);
        for (std::size_t i = 0; i < 60; ++i)  // pair candidates: both slots
            EXPECT_EQ(rig.currentTracks[i].status[1] == kOut, rig.outlier[i]) << i;
        for (std::size_t i = 60; i < rig.currentTracks.size(); ++i)
            EXPECT_EQ(rig.currentTracks[i].status[1], tracker::kStatusNone) << i;
        // The last group is camera 1's single-camera group.
        EXPECT_EQ(pipeline->lastResult().inlierCount, 35u);
        EXPECT_NE(pipeline->lastResult().kind, tracker::kRansacModelNone);

        // The pair model alone.
        RansacRig pairOnly = stereoRig();
        std::mt19937 again(2);
        addTracks(pairOnly, again, 60, 2.0, 10.0, 0, 1);
        corrupt(pairOnly, 3, 6);
        auto second = RansacPipeline::create(parameters);
        run(*second, pairOnly, true);
        expectOutliersRejected(pairOnly, 2);
        EXPECT_EQ(second->lastResult().kind, c.pairKind);
        EXPECT_EQ(second->lastResult().inlierCount, 54u);
    }
}

TEST(RansacPipeline, FailedGroupsAreRejectedWhole) {
    odometry::Parameters parameters;
    // Two stereo tracks: too few for the absolute pose (three), so the pair
    // group fails; one mono track: too few for any single-camera model.
    RansacRig rig = stereoRig();
    std::mt19937 engine(3);
    addTracks(rig, engine, 2, 3.0, 6.0, 0, 1);
    addTracks(rig, engine, 1, 3.0, 6.0, 0);
    auto pipeline = RansacPipeline::create(parameters);
    run(*pipeline, rig);
    EXPECT_EQ(statuses(rig), (std::vector<std::array<std::int32_t, 2>>{
                                 {kOut, kOut}, {kOut, kOut}, {kOut, tracker::kStatusNone}}));
}

// A track whose first camera index is above its second never joins a pair
// group; single-camera groups never touch second observations.
TEST(RansacPipeline, SingleCameraGroupsUseTheFirstObservationOnly) {
    odometry::Parameters parameters;
    RansacRig rig = stereoRig();
    std::mt19937 engine(4);
    addTracks(rig, engine, 40, 2.0, 10.0, 1, 0);  // cameras (1, 0)
    addTracks(rig, engine, 40, 2.0, 10.0, 0, 1);
    corrupt(rig, 0, 4);
    corrupt(rig, 40, 4);
    // Tracks 40 to 79 lose their reference second observation, so they are
    // single-camera candidates of camera 0.
    for (std::size_t i = 40; i < 80; ++i)
        rig.referenceTracks[i].status[1] = tracker::kStatusLost;
    auto pipeline = RansacPipeline::create(parameters);
    run(*pipeline, rig);
    expectOutliersRejected(rig, 1);
    for (const Feature& f : rig.currentTracks)
        EXPECT_EQ(f.status[1], tracker::kStatusTracked);
}

// Rotation against two-view: with 100 candidates, far points fit the rotation,
// near points only the two-view model, and outliers neither.
TEST(RansacPipeline, RotationOrTwoViewChoice) {
    struct Case {
        std::string name;
        int far;
        int near;
        int outliers;
        bool kitTwoView;
        std::uint8_t kind;
        std::uint64_t inliers;
        double minInlierRatio = 0.1;
    };
    const std::vector<Case> cases = {
        // 95 > 90: rotation without a two-view estimation.
        {"rotationDominant", 95, 0, 5, true, tracker::kRansacModelRotation, 95},
        // 80 > 0.9 · 85 = 76.5: rotation preferred; the near points are rejected.
        {"rotationPreferred", 80, 5, 15, true, tracker::kRansacModelRotation, 80},
        // 70 < 76.5: two-view.
        {"twoViewWins", 70, 15, 15, true, tracker::kRansacModelTwoView, 85},
        {"twoViewWinsOpenCv", 70, 15, 15, false, tracker::kRansacModelTwoView, 85},
        // Pure translation seen on near points only: rotation explains too few.
        {"onlyTwoView", 0, 90, 10, true, tracker::kRansacModelTwoView, 90},
        // Below the minimum inlier ratio neither model is acceptable: rotation
        // 40 % and two-view 45 % against 50 %.
        {"nothingAcceptable", 40, 5, 55, true, tracker::kRansacModelNone, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.useKitTwoViewEstimator = c.kitTwoView;
        parameters.tracker.ransacMinInlierRatio = c.minInlierRatio;
        RansacRig rig = monoRig();
        std::mt19937 engine(6);
        addTracks(rig, engine, c.outliers, 3.0, 30.0, 0);
        addTracks(rig, engine, c.far, 1000.0, 2000.0, 0);
        addTracks(rig, engine, c.near, 2.0, 4.0, 0);
        corrupt(rig, 0, c.outliers);
        auto pipeline = RansacPipeline::create(parameters);
        run(*pipeline, rig);
        const RansacPipeline::Result& result = pipeline->lastResult();
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.inlierCount, c.inliers);
        for (std::size_t i = 0; i < rig.currentTracks.size(); ++i) {
            const bool near = i >= static_cast<std::size_t>(c.outliers + c.far);
            const bool accepted = c.kind != tracker::kRansacModelNone && !rig.outlier[i] &&
                                  (!near || c.kind == tracker::kRansacModelTwoView);
            EXPECT_EQ(rig.currentTracks[i].status[0], accepted ? tracker::kStatusTracked : kOut)
                << i;
        }
    }
}

TEST(RansacPipeline, SameSeedSameStatuses) {
    auto sequence = [](std::uint32_t seed) {
        odometry::Parameters parameters;
        parameters.tracker.ransacSeed = seed;
        auto pipeline = RansacPipeline::create(parameters);
        std::vector<std::vector<std::array<std::int32_t, 2>>> all;
        for (std::uint32_t frame = 0; frame < 3; ++frame) {
            RansacRig rig = stereoRig();
            std::mt19937 engine(10 + frame);
            addTracks(rig, engine, 30, 2.0, 10.0, 0, 1);
            addTracks(rig, engine, 40, 2.0, 40.0, 0);
            addTracks(rig, engine, 40, 2.0, 40.0, 1);
            for (std::size_t i = 0; i < rig.currentTracks.size(); i += 7)
                rig.corrupt(i, 2.0 + i % 5);  // some near the thresholds
            run(*pipeline, rig);
            all.push_back(statuses(rig));
        }
        return all;
    };
    EXPECT_EQ(sequence(4649), sequence(4649));
}

TEST(TwoViewEstimation, FailureIsReported) {
    RansacRig rig = monoRig();
    std::mt19937 engine(12);
    addTracks(rig, engine, 30, 2.0, 8.0, 0);
    std::vector<Feature::Point> reference, current;
    for (std::size_t i = 0; i < rig.referenceTracks.size(); ++i) {
        reference.push_back(rig.referenceTracks[i].point[0]);
        current.push_back(rig.currentTracks[i].point[0]);
    }
    const tracker::Camera& camera = *rig.cameras[0];
    odometry::Parameters parameters;
    auto estimation = tracker::TwoViewEstimation::create(parameters);
    tracker::RansacResult record;
    ASSERT_TRUE(estimation->estimate(reference, current, camera, camera, record));
    EXPECT_EQ(record.kind, tracker::kRansacModelTwoView);
    EXPECT_EQ(record.inlierCount, 30u);

    // A run that draws no sample finds no model: a failure, not 30 rejections.
    parameters.tracker.twoViewMaxIterations = 0;
    parameters.tracker.twoViewMinIterations = 0;
    auto noSamples = tracker::TwoViewEstimation::create(parameters);
    record.kind = 9;
    EXPECT_FALSE(noSamples->estimate(reference, current, camera, camera, record));
    EXPECT_EQ(record.kind, tracker::kRansacModelNone);
    EXPECT_EQ(record.inlierCount, 0u);
    EXPECT_EQ(record.status, std::vector<std::int32_t>(30, tracker::kStatusTracked));

    // Fewer than five pairs.
    reference.resize(4);
    current.resize(4);
    EXPECT_FALSE(estimation->estimate(reference, current, camera, camera, record));
    EXPECT_EQ(record.status, std::vector<std::int32_t>(4, tracker::kStatusTracked));
}

}  // namespace
