// The odometry output record and the triangulation read the filter through
// their own interfaces.

#include <memory>

#include <gtest/gtest.h>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"

namespace {

// Runs more frames than the trail holds, so poses have been dropped by the time the record is
// compared, field by field, with the filter's getters.
TEST(EKFOutput, OutputRecordReadsTheFilter) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 6;
    parameters.odometry.accelerometerTransformStd = 0.01;
    const auto ekf = odometry::EKF::create(parameters);
    odometry::CameraTrail cameraTrail(parameters);
    const Eigen::Vector3d rest(0.0, 0.0, parameters.odometry.gravityMagnitude);
    double time = 0.0;
    ekf->predict(time, Eigen::Vector3d::Zero(), rest);
    for (int frame = 1; frame <= 10; ++frame) {
        for (int k = 0; k < 5; ++k) {
            time += 0.01;
            // Turning and accelerating makes successive poses differ, so an index shifted by one
            // would show below.
            ekf->predict(time, Eigen::Vector3d(0.0, 0.0, 0.5), rest + Eigen::Vector3d(0.5, 0, 0));
        }
        const int removed = cameraTrail.addFrame(frame, time, time);
        // Camera trail and filter have to drop the same pose. The filter's trail index is one
        // lower than the index addFrame returns.
        ekf->augmentPoseTrail(removed - 1);
    }

    odometry::Output output;
    output.setFromEkf(*ekf, cameraTrail, std::make_shared<odometry::Output::PoseTrail>());
    EXPECT_EQ(output.pose.position, ekf->getPosition());
    EXPECT_EQ(output.pose.orientation, ekf->getOrientation());
    EXPECT_EQ(output.velocity, ekf->getVelocity());
    EXPECT_EQ(output.positionCovariance, ekf->getPositionCovariance());
    EXPECT_EQ(output.accelerometerTransformVariance, ekf->getAccelerometerTransformVariance());
    const int entries = output.getPoseTrailSize();
    ASSERT_EQ(entries, ekf->getPoseCount() - 2);
    for (int i = 0; i < entries; ++i) {
        // Entry i of the record is trail pose i + 1 of the filter; pose 0 is not among the
        // entries.
        EXPECT_EQ(output.getPoseTrailPosition(i), ekf->getCamPosePosition(i + 1));
        EXPECT_EQ(output.getPoseTrailOrientation(i), ekf->getCamPoseOrientation(i + 1));
    }
}

// Reads poses through the base interface, where index -1 is the current pose.
TEST(EKFOutput, TriangulationReadsTrailPoses) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 3;
    const auto ekf = odometry::EKF::create(parameters);
    ekf->setTime(0.0);
    ekf->setPosition(Eigen::Vector3d(1.0, 2.0, 3.0));
    ekf->augmentPoseTrail(-1);
    ekf->setPosition(Eigen::Vector3d(4.0, 5.0, 6.0));
    const odometry::TrailPoseSource& source = *ekf;
    EXPECT_EQ(source.getCamPosePosition(-1), Eigen::Vector3d(4.0, 5.0, 6.0));
    // The pose was stored at (1, 2, 3). Setting the current position afterwards shifts the trail
    // by the same (3, 3, 3), so relative positions survive.
    EXPECT_EQ(source.getCamPosePosition(0),
              Eigen::Vector3d(1.0, 2.0, 3.0) + Eigen::Vector3d(3.0, 3.0, 3.0));
    EXPECT_EQ(source.getCamPoseOrientation(0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
}

}  // namespace
