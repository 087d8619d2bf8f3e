/*
 * Checks how filter poses and camera mounts are combined into per-entry camera pose records,
 * through both the list call computeCameraPoses and the single call computeCameraPose. The
 * expected values come from the simulator for positions and rotations, and from finite differences
 * for the quaternion derivatives. The last test covers an empty entry list, a camera index out of
 * range and a null frame pointer.
 */
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "util/check_ids.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/support/finite_difference.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/trajectory.hpp"

namespace {

using test_support::FakeRig;
using test_support::FakeTrailPoses;

// The records agree with the simulator's own camera poses along a trajectory,
// for both cameras of a stereo rig and every trail frame.
TEST(TrailCameraPoses, MatchTheSimulatedCameraPoses) {
    sim::TrajectoryConfig config;
    config.kind = sim::TrajectoryKind::FigureEight;
    config.stationaryPeriods = {};
    const auto trajectory = sim::createTrajectory(config);
    const std::vector<sim::CameraConfig> rig =
        sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480));
    // A frame's place in this list is the cameraIndex that entries use, so the order must match
    // rig.
    FakeRig frames({rig[0].imuToCamera.matrix(), rig[1].imuToCamera.matrix()});

    // Trail frame f at time 3 − 0.1 f is filter pose f − 1.
    FakeTrailPoses trail;
    std::vector<odometry::TrackFrameRef> entries;
    for (int f = 0; f < 4; ++f) {
        const sim::TrajectorySample sample = trajectory->evaluate(3.0 - 0.1 * f);
        trail.poses.push_back({sample.position, sim::engineQuaternion(sample)});
        for (std::uint64_t camera : {0u, 1u})
            entries.push_back({f, camera});
    }
    // Four frames and two cameras give 8 records; appending to the 3 already present would give
    // 11.
    std::vector<odometry::TrackCameraPose> poses(3);  // replaced, not appended to
    odometry::computeCameraPoses(trail, frames.frames(), entries, poses);
    ASSERT_EQ(poses.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const double time = 3.0 - 0.1 * entries[i].frameIndex;
        // The simulator's transform runs from camera to world. Its translation is therefore the
        // camera centre, and its rotation is transposed to match the world-to-camera rotation in
        // the records.
        const Eigen::Isometry3d cameraToWorld =
            sim::worldFromCamera(*trajectory, rig[entries[i].cameraIndex], time);
        EXPECT_LT((poses[i].position - cameraToWorld.translation()).norm(), 1e-12);
        EXPECT_LT((poses[i].rotation - cameraToWorld.linear().transpose()).norm(), 1e-12);
        // Compared exactly, since the record should carry the mount's translation unchanged.
        EXPECT_EQ(poses[i].imuToCameraTranslation,
                  rig[entries[i].cameraIndex].imuToCamera.translation());
        EXPECT_FALSE(poses[i].hasStereo);

        Eigen::Vector3d position;
        Eigen::Matrix3d rotation;
        // The single-entry call has to agree with the list call for the same entry.
        odometry::computeCameraPose(trail, frames.frames(), entries[i], position, rotation);
        EXPECT_LT((position - poses[i].position).norm(), 1e-12);
        EXPECT_LT((rotation - poses[i].rotation).norm(), 1e-12);
    }
}

// rotationDerivatives are ∂M/∂q of the unnormalised quaternion.
TEST(TrailCameraPoses, RotationDerivativesMatchFiniteDifferences) {
    const Eigen::Matrix4d mount = test_support::mount({0.3, -0.2, 0.1}, {0.05, -0.02, 0.03});
    // The squared norm is 0.81 + 0.01 + 0.09 + 0.04 = 0.95. Being off unit length, this quaternion
    // would expose derivatives that include a normalisation step.
    const test_support::FilterPose pose{{1, 2, 3}, Eigen::Vector4d(0.9, 0.1, -0.3, 0.2)};
    const odometry::TrackCameraPose record = test_support::poseRecord(pose, mount);
    // One column per quaternion component, each a 3x3 derivative flattened to 9 values. The
    // function below flattens the rotation in the same order, so the rows correspond.
    Eigen::MatrixXd analytic(9, 4);
    for (int k = 0; k < 4; ++k)
        analytic.col(k) =
            Eigen::Map<const Eigen::VectorXd>(record.rotationDerivatives[k].data(), 9);
    // Only the quaternion varies; position and mount stay fixed.
    const auto f = [&](const Eigen::VectorXd& q) -> Eigen::VectorXd {
        const odometry::TrackCameraPose r = test_support::poseRecord({pose.position, q}, mount);
        return Eigen::Map<const Eigen::VectorXd>(r.rotation.data(), 9);
    };
    EXPECT_TRUE(test_support::jacobianMatches(analytic, f, pose.orientation));
}

TEST(TrailCameraPoses, BadFrameReferences) {
    FakeTrailPoses trail;
    trail.poses.resize(3);
    FakeRig frames({Eigen::Matrix4d::Identity()});
    std::vector<odometry::TrackCameraPose> poses;
    // An empty entry list is valid and gives no records.
    odometry::computeCameraPoses(trail, frames.frames(), {}, poses);
    EXPECT_TRUE(poses.empty());

    Eigen::Vector3d position;
    Eigen::Matrix3d rotation;
    try {
        // Frame index 1 exists in the three-pose trail, so the failure comes from camera index 1
        // in a rig with one camera.
        odometry::computeCameraPoses(trail, frames.frames(), {{1, 1}}, poses);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_THROW(odometry::computeCameraPose(trail, frames.frames(), {1, 1}, position, rotation),
                 std::out_of_range);

    // Here the camera index is in range but its frame is null, which raises a different exception
    // type whose message ends in the check's number.
    std::vector<tracker::Frame*> withNull = {nullptr};
    try {
        odometry::computeCameraPose(trail, withNull, {1, 0}, position, rotation);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tavirel error: x:" + std::to_string(util::kCheckCameraPoseFrame));
    }
    // The list call must refuse the null frame with the same exception type as the single call.
    EXPECT_THROW(odometry::computeCameraPoses(trail, withNull, {{1, 0}}, poses),
                 std::runtime_error);
}

}  // namespace
