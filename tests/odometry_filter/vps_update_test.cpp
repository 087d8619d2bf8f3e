// The VPS update of the visual update on the scripted scene: discarded
// samples and their codes, matches that pull a drifted pose back with their
// debug entries, and the gate's growth per rejection.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/filter/vps_update.hpp"
#include "tests/odometry_filter/external_update_fixtures.hpp"

namespace {

using external_update_test::SlamScene;

constexpr double kFocalLength = 400;

// The 0.95 chi-square quantile of two degrees of freedom.
constexpr double kChiSquare2 = 5.991464547107979;

// Matches of the first `count` scene points, seen by the first camera from
// the current pose (where the scene's trail frame 0 stands), their rays
// offset by `offset` in normalised image units.
odometry::VpsSample sampleOf(const SlamScene& scene, int count,
                             const Eigen::Vector2d& offset = Eigen::Vector2d::Zero()) {
    odometry::VpsSample sample;
    sample.time = scene.trail->getTime(0);
    const Eigen::Matrix4d camera = scene.trueCamera(0);
    for (int i = 0; i < count; ++i) {
        odometry::VpsEntry match;
        match.point = scene.points[static_cast<std::size_t>(i)];
        const Eigen::Vector3d ray = (camera * match.point.homogeneous()).head<3>();
        match.ray =
            Eigen::Vector3d(ray.x() / ray.z() + offset.x(), ray.y() / ray.z() + offset.y(), 1.0) *
            2.5;
        match.cameraIndex = 0;
        sample.points.push_back(match);
    }
    return sample;
}

TEST(VpsUpdate, DiscardedSamplesChangeNothing) {
    struct Case {
        std::string name;
        std::function<void(odometry::VpsSample&)> change;
        bool withFrames;
        std::int32_t status;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no matches", [](odometry::VpsSample& s) { s.points.clear(); }, true,
         odometry::kVpsNoMatches,
         "Tavirel WARN: Discarding VPS sample that has no points (age 0.00s, diff to frame "
         "0.00000s).\n"},
        {"0.25 s after the newest frame", [](odometry::VpsSample& s) { s.time += 0.25; }, true,
         odometry::kVpsTooFar,
         "Tavirel WARN: Discarding too old VPS sample (age -0.25s, diff to frame 0.25000s).\n"},
        {"no frames", [](odometry::VpsSample&) {}, false, odometry::kVpsNoFrames, ""},
        {"invalid camera index",
         [](odometry::VpsSample& s) {
             s.points.resize(1);
             s.points[0].cameraIndex = 3;
         },
         true, odometry::kVpsNothingApplied,
         "Tavirel WARN: VPS per-sample camera index 3 is not valid, skipping.\n"},
        {"ray pointing backwards", [](odometry::VpsSample& s) { s.points[0].ray.z() = -1; }, true,
         odometry::kVpsNothingApplied, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene;
        odometry::VpsSample sample = sampleOf(scene, 1);
        c.change(sample);
        const Eigen::VectorXd x = scene.ekf->getState();
        const std::vector<tracker::Frame*> none = {nullptr};
        odometry::FrameDebugData debug;
        testing::internal::CaptureStderr();
        const std::int32_t status = scene.update->updateVps(
            *scene.ekf, *scene.trail, c.withFrames ? scene.rig->frames() : none, sample, &debug);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(scene.ekf->getState(), x);
        EXPECT_TRUE(debug.vps.empty());
    }
}

TEST(VpsUpdate, MatchesPullADriftedPoseBack) {
    SlamScene scene;
    const odometry::VpsSample sample = sampleOf(scene, 12);
    const Eigen::Vector3d truth = scene.ekf->getPosition();
    scene.ekf->setPosition(truth + Eigen::Vector3d(0.1, -0.05, 0.08));
    const double before = (scene.ekf->getPosition() - truth).norm();
    odometry::FrameDebugData debug;
    // An entry of an earlier sample stays.
    debug.vps.resize(1);
    EXPECT_EQ(
        scene.update->updateVps(*scene.ekf, *scene.trail, scene.rig->frames(), sample, &debug),
        odometry::kVpsApplied);
    EXPECT_LT((scene.ekf->getPosition() - truth).norm(), 0.1 * before);

    ASSERT_EQ(debug.vps.size(), 13u);
    int applied = 0;
    for (std::size_t k = 1; k < debug.vps.size(); ++k) {
        SCOPED_TRACE(k);
        const odometry::VpsDebugEntry& entry = debug.vps[k];
        EXPECT_EQ(entry.cameraIndex, 0);
        applied += entry.status == odometry::kVpsMatchApplied;
        // Measured where the truth projects; predicted from the drifted pose,
        // and nearer after the update.
        EXPECT_GT((entry.predictedPixel - entry.measuredPixel).norm(), 3.0f);
        EXPECT_LT((entry.updatedPixel - entry.measuredPixel).norm(),
                  0.2f * (entry.predictedPixel - entry.measuredPixel).norm());
        EXPECT_GE(entry.measuredPixel.minCoeff(), 0.0f);
    }
    EXPECT_GT(applied, 0);
}

TEST(VpsUpdate, EachRejectionWidensTheGateByTheGrowthFactor) {
    // The pose is certain, so the statistic is the squared residual over σ²:
    // a residual of r σ √χ² is rejected until σ has grown past r σ.
    struct Case {
        double ratio;
        std::vector<std::int32_t> statuses;
    };
    const std::int32_t rejected = odometry::kVpsMatchRejected;
    const std::int32_t applied = odometry::kVpsMatchApplied;
    const std::vector<Case> cases = {
        {0.99, {applied, applied, applied, applied}},
        {1.02, {rejected, applied, applied, applied}},
        {1.0295, {rejected, applied, applied, applied}},
        {1.0305, {rejected, rejected, applied, applied}},
        {1.0615, {rejected, rejected, rejected, applied}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        SlamScene scene;
        scene.loosenPoses(1e-7, 1e-9);
        const double sigma = scene.parameters.odometry.vpsGateSigma / kFocalLength;
        ASSERT_EQ(scene.parameters.odometry.vpsGateGrowth, 1.03);
        // Every match has the same residual, so the order does not matter.
        odometry::VpsSample sample = sampleOf(
            scene, 1, Eigen::Vector2d(0.6, 0.8) * c.ratio * sigma * std::sqrt(kChiSquare2));
        sample.points.resize(4, sample.points[0]);
        odometry::FrameDebugData debug;
        scene.update->updateVps(*scene.ekf, *scene.trail, scene.rig->frames(), sample, &debug);
        std::vector<std::int32_t> statuses;
        for (const odometry::VpsDebugEntry& entry : debug.vps)
            statuses.push_back(entry.status);
        EXPECT_EQ(statuses, c.statuses);
    }
}

}  // namespace
