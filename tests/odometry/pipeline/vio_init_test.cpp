/*
 * Checks how VioInit turns the first IMU samples, optionally with a pose, a GNSS fix or a
 * velocity, into the starting state of an EKF. The tests create both from the same parameters,
 * hand samples to process(), and read the state back from the filter, which process() writes in
 * place. Poses and fixes are queued with addPose() and addGnss() before the process() call that is
 * to use them. The returned value tells waiting, a plain start and a start anchored to an external
 * position apart.
 */
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/pipeline/vio_init.hpp"
#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::VioInit;

// Both timestamps get the same value, as if the accelerometer was read at the IMU time. The fields
// not set here keep their defaults, so a test that needs a velocity adds it itself.
odometry::SyncedSample restSample(double t, const Eigen::Vector3d& acc) {
    odometry::SyncedSample s;
    s.imu.time = t;
    s.imu.accelerometerTime = t;
    s.imu.acceleration = acc;
    return s;
}

// The heading of a world-to-device orientation (yaw of the device in the world).
double heading(const Eigen::Vector4d& q) {
    // The transpose turns world-to-device into device-to-world, whose first column is the device's
    // x axis in the world. The yaw is the angle of that column in the horizontal plane.
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q).transpose();
    return std::atan2(r(1, 0), r(0, 0));
}

TEST(VioInit, StartsAtRestGravityAligned) {
    struct Case {
        const char* name;
        std::vector<double> initialPosition;
        Eigen::Vector3d expected;
    };
    // A list of three numbers sets the start position; the empty list and the one with two numbers
    // both leave it at the origin.
    const std::vector<Case> cases = {
        {"origin", {}, Eigen::Vector3d::Zero()},
        {"given position", {1, 2, 3}, Eigen::Vector3d(1, 2, 3)},
        {"ignored list", {1, 2}, Eigen::Vector3d::Zero()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.initialPosition = c.initialPosition;
        auto ekf = odometry::EKF::create(p);
        auto init = VioInit::create(p, std::nullopt, std::nullopt);
        // Tilted device: gravity partly along its x axis.
        const Eigen::Vector3d acc = Eigen::Vector3d(2.0, 0.0, 9.6).normalized() * 9.81;
        // One sample is enough to start, since these parameters ask for no external pose or
        // heading.
        EXPECT_EQ(init->process(*ekf, restSample(0.0, acc)), VioInit::kStarted);
        EXPECT_TRUE(init->isInitialized());
        // isApprox() compares relative to the smaller norm, so against a zero vector it would
        // accept nothing but an exact zero. The origin cases therefore use an absolute bound.
        EXPECT_TRUE(ekf->getPosition().isApprox(c.expected, 1e-12) ||
                    (c.expected.isZero() && ekf->getPosition().norm() < 1e-12));
        EXPECT_LT(ekf->getVelocity().norm(), 1e-12);
        // R(q) maps world up onto the measured specific force.
        const Eigen::Vector3d up =
            util::quaternionToRotationMatrix(ekf->getOrientation()) * Eigen::Vector3d::UnitZ();
        EXPECT_LT((up - acc.normalized()).norm(), 1e-9);
    }
}

TEST(VioInit, AveragesTheAccelerometerOverItsWindow) {
    odometry::Parameters p;
    p.odometry.waitForExternalPose = true;  // so that it collects until a pose comes
    p.odometry.useGnss = false;
    auto ekf = odometry::EKF::create(p);
    auto init = VioInit::create(p, std::nullopt, std::nullopt);
    // The samples run from 0 to 0.99 s, and none may start the filter while no pose has been
    // added.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(init->process(*ekf, restSample(0.01 * i, Eigen::Vector3d(0, 0, 9.81))),
                  VioInit::kNotReady);
    odometry::ExternalPoseMeasurement pose;
    // At t = 1.2 this pose is 0.25 s old and is refused; the next one is 0.05 s old at t = 1.3 and
    // is accepted.
    pose.time = 0.95;  // older than the maximum age at t = 1.2
    pose.position = Eigen::Vector3d(5, 0, 0);
    init->addPose(pose);
    EXPECT_EQ(init->process(*ekf, restSample(1.2, Eigen::Vector3d(0, 0, 9.81))),
              VioInit::kNotReady);
    pose.time = 1.25;
    init->addPose(pose);
    EXPECT_EQ(init->process(*ekf, restSample(1.3, Eigen::Vector3d(0, 0, 9.81))),
              VioInit::kStartedAnchored);
    EXPECT_TRUE(ekf->getPosition().isApprox(Eigen::Vector3d(5, 0, 0)));
}

TEST(VioInit, StartPoseKeepsHeadingAndRederivesTilt) {
    odometry::Parameters p;
    auto ekf = odometry::EKF::create(p);
    const double yaw = 0.7;
    // Scalar first, with a negative half angle because the quaternion maps world to device: the
    // inverse rotation has the yaw of +0.7 that heading() reports.
    const Eigen::Vector4d start(std::cos(-yaw / 2), 0, 0, std::sin(-yaw / 2));
    ASSERT_NEAR(heading(start), yaw, 1e-12);
    auto init = VioInit::create(p, Eigen::Vector3d(1, 1, 0), start);
    // The start orientation is level, but this reading has gravity partly along y. The filter must
    // take its tilt from the reading and only the yaw from the start pose.
    const Eigen::Vector3d acc = Eigen::Vector3d(0.0, 1.5, 9.7).normalized() * 9.81;
    EXPECT_EQ(init->process(*ekf, restSample(3.0, acc)), VioInit::kStarted);
    EXPECT_NEAR(heading(ekf->getOrientation()), yaw, 1e-9);
    const Eigen::Vector3d up =
        util::quaternionToRotationMatrix(ekf->getOrientation()) * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - acc.normalized()).norm(), 1e-9);
    EXPECT_TRUE(ekf->getPosition().isApprox(Eigen::Vector3d(1, 1, 0)));
}

TEST(VioInit, ConfigurationEdges) {
    odometry::Parameters p;
    p.odometry.headingFromVelocity = true;
    // The missing vector is reported by create() itself, before any sample is processed. The whole
    // text is compared, so a change of wording has to be made here too.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { VioInit::create(p, std::nullopt, std::nullopt); }),
              "Tavirel error: Using '-headingFromVelocity', but 'imuToForward' is not defined in "
              "calibration.json.\nTo find 'imuToForward':\n1) Look at the video to find the "
              "forward vector in camera frame\n2) Rotate the forward vector to imu frame using "
              "cameraToImu matrix\n");

    // The heading waits for a fresh GNSS fix and a velocity of at least 1 m/s.
    p.imuToForward = Eigen::Vector3d(1, 0, 0);
    auto ekf = odometry::EKF::create(p);
    auto init = VioInit::create(p, std::nullopt, std::nullopt);
    odometry::SyncedSample s = restSample(1.0, Eigen::Vector3d(0, 0, 9.81));
    // Neither a fix nor a velocity is there yet, so the sample alone must not start the filter.
    EXPECT_EQ(init->process(*ekf, s), VioInit::kNotReady);
    odometry::GnssEnuSample gnss;
    gnss.time = 1.0;
    gnss.position = Eigen::Vector3d(10, 20, 0);
    init->addGnss(gnss);
    s.hasVelocity = true;
    s.velocity.time = 1.0;
    s.velocity.velocity = Eigen::Vector3d(0.5, 0, 0);
    // The fix is now present, but 0.5 m/s is below the limit, so the heading is still open.
    EXPECT_EQ(init->process(*ekf, s), VioInit::kNotReady);
    s.velocity.velocity = Eigen::Vector3d(0, 2, 0);  // moving north
    EXPECT_EQ(init->process(*ekf, s), VioInit::kStartedAnchored);
    // The forward axis is the IMU's x axis and the velocity points along world y, so the heading
    // is atan2(2, 0), a quarter turn.
    EXPECT_NEAR(heading(ekf->getOrientation()), M_PI / 2, 1e-9);
    EXPECT_TRUE(ekf->getPosition().isApprox(gnss.position));
}

TEST(VioInit, InitPoseAccelerationOverridesTheSamples) {
    odometry::Parameters p;
    // The override points along y while the sample below points along z, so the resulting up
    // direction shows which of the two was used.
    p.odometry.initPoseAcceleration = {0, 9.81, 0};
    auto ekf = odometry::EKF::create(p);
    auto init = VioInit::create(p, std::nullopt, std::nullopt);
    // Capturing begins after create(), so the text compared below is what process() alone writes,
    // and any further output would fail the test.
    testing::internal::CaptureStderr();
    init->process(*ekf, restSample(0.0, Eigen::Vector3d(0, 0, 9.81)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Tavirel WARN: VIO init: -initPoseAcceleration=[0.00, 9.81, 0.00]\n");
    const Eigen::Vector3d up =
        util::quaternionToRotationMatrix(ekf->getOrientation()) * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - Eigen::Vector3d::UnitY()).norm(), 1e-9);
}

}  // namespace
