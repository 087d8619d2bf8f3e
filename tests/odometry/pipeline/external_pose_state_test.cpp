/*
 * Feeds external poses and GNSS positions to ExternalPoseState and checks what they do to a real
 * EKF. An unanchored state takes its first pose as a re-pose that keeps the filter's tilt, and
 * later poses as Kalman updates; GNSS alone moves the position but waits for an anchor before it
 * goes on. Accepted poses also enter a bounded queue that is popped by time. Fixture supplies a
 * filter that starts rolled and away from the origin, so that a kept tilt and a changed position
 * both show.
 */
#include "odometry/pipeline/external_pose_state.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::ExternalPoseMeasurement;
using odometry::ExternalPoseState;

// Eigen's own coefficient order puts w last, so the parts are named one by one.
Eigen::Vector4d wxyz(const Eigen::Quaterniond& q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Device to world, w first, as external poses give it.
ExternalPoseMeasurement pose(double time, const Eigen::Vector3d& position,
                             const Eigen::Quaterniond& orientation, double std = 0.1) {
    // The covariance is the squared deviation on the diagonal: 0.1 gives 0.01 per axis, 2.5 gives
    // 6.25.
    ExternalPoseMeasurement m;
    m.time = time;
    m.position = position;
    m.orientation = wxyz(orientation);
    m.positionCovariance = Eigen::Matrix3d::Identity() * std * std;
    m.orientationVariance = 0.01;
    return m;
}

odometry::GnssEnuSample gnss(double time, const Eigen::Vector3d& position) {
    odometry::GnssEnuSample g;
    g.time = time;
    g.position = position;
    g.covariance = Eigen::Matrix3d::Identity();
    return g;
}

// Keeps a reference to the parameters, which must outlive it. The filter stores world-to-device
// rotations while poses arrive as device-to-world, hence the conjugate of the roll.
struct Fixture {
    explicit Fixture(const odometry::Parameters& parameters)
        : p(parameters), trail(p), ekf(odometry::EKF::create(p)) {
        // Rolled by 10° about the device's x axis; world-to-device.
        const Eigen::Quaterniond roll(Eigen::AngleAxisd(0.17, Eigen::Vector3d::UnitX()));
        ekf->initializeAtRest(Eigen::Vector3d(1, 2, 3), wxyz(roll.conjugate()), true);
    }
    // Up in device axes.
    Eigen::Vector3d up() const {
        // Heading does not affect this vector, only tilt does, so comparing it before and after a
        // re-pose checks the tilt alone.
        return util::quaternionToRotationMatrix(ekf->getOrientation()) * Eigen::Vector3d::UnitZ();
    }
    const odometry::Parameters& p;
    odometry::CameraTrail trail;
    std::unique_ptr<odometry::EKF> ekf;
};

TEST(ExternalPoseState, FirstPoseReposesKeepingTheTiltThenUpdates) {
    odometry::Parameters p;
    Fixture f(p);
    auto state = ExternalPoseState::create(p, false);
    // Taken before the first pose, as the re-pose overwrites the orientation it is read from.
    const Eigen::Vector3d tiltUp = f.up();
    // Level and turned 90° to the left: the device's x axis points along +y.
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    state->addPose(pose(0.0, Eigen::Vector3d(10, 20, 0), heading), f.ekf.get(), f.trail);
    EXPECT_TRUE(state->isAnchored());
    EXPECT_LT((f.ekf->getPosition() - Eigen::Vector3d(10, 20, 0)).norm(), 1e-9);
    EXPECT_LT((f.up() - tiltUp).norm(), 1e-9);
    // The transpose turns world-to-device into device-to-world. The kept roll is about the
    // device's x axis and so leaves that axis level, which is why the result can be exactly +y.
    const Eigen::Vector3d forward =
        util::quaternionToRotationMatrix(f.ekf->getOrientation()).transpose() *
        Eigen::Vector3d::UnitX();
    EXPECT_LT((forward - Eigen::Vector3d(0, 1, 0)).norm(), 1e-9);

    // The second one is a Kalman update: part of the way.
    const Eigen::Matrix3d before = f.ekf->getPositionCovariance();
    state->addPose(pose(0.1, Eigen::Vector3d(11, 20, 0), heading), f.ekf.get(), f.trail);
    const double x = f.ekf->getPosition().x();
    EXPECT_GT(x, 10.0);
    EXPECT_LT(x, 11.0);
    EXPECT_LT(f.ekf->getPositionCovariance()(0, 0), before(0, 0));
    // The re-posing pose is queued as well, not only the one used as an update.
    EXPECT_EQ(state->queueSize(), 2u);
}

struct RejectCase {
    const char* name;
    double maxNorm;
    double std;
    double time;
    bool kept;
};

// Each case anchors with a pose at time 1.0 on the origin and then offers a second one a metre
// away. A kept pose must both lengthen the queue and move the filter; a rejected one must do
// neither.
TEST(ExternalPoseState, RejectsOutOfOrderAndUncertainPoses) {
    // A limit of 0 switches the check off: a deviation of 5 gives 25·√2 ≈ 35 and is still kept.
    // Only strictly older times are refused, so an equal time passes.
    const std::vector<RejectCase> cases = {
        {"in order", 6.0, 0.1, 2.0, true},
        {"older than the newest queued", 6.0, 0.1, 0.5, false},
        {"same time as the newest", 6.0, 0.1, 1.0, true},
        {"horizontal norm above the limit", 6.0, 2.5, 2.0, false},  // 6.25·√2 ≈ 8.8
        {"no limit", 0.0, 5.0, 2.0, true},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.externalPoseMaxCovarianceNorm = c.maxNorm;
        Fixture f(p);
        auto state = ExternalPoseState::create(p, false);
        state->addPose(pose(1.0, Eigen::Vector3d(0, 0, 0), Eigen::Quaterniond::Identity()),
                       f.ekf.get(), f.trail);
        const Eigen::Vector3d before = f.ekf->getPosition();
        state->addPose(
            pose(c.time, Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity(), c.std),
            f.ekf.get(), f.trail);
        EXPECT_EQ(state->queueSize(), c.kept ? 2u : 1u);
        EXPECT_EQ(f.ekf->getPosition() != before, c.kept);
    }
}

TEST(ExternalPoseState, QueueHoldsThirtyAndPopsByTime) {
    odometry::Parameters p;
    auto state = ExternalPoseState::create(p, false);
    odometry::CameraTrail trail(p);
    // With a null filter the poses are only queued. The 31st pushes out the oldest, leaving times
    // 1 to 30.
    for (int i = 0; i < 31; ++i)
        state->addPose(pose(i, Eigen::Vector3d(i, 0, 0), Eigen::Quaterniond::Identity()), nullptr,
                       trail);
    EXPECT_EQ(state->queueSize(), ExternalPoseState::kQueueLength);
    EXPECT_FALSE(state->popPoseUpTo(0.5));  // pose 0 was pushed out
    EXPECT_EQ(state->queueSize(), 30u);
    // Returns the newest pose at or before the time and removes the older ones with it: 1, 2 and 3
    // go, 27 stay.
    const auto popped = state->popPoseUpTo(3.0);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->time, 3.0);
    EXPECT_EQ(state->queueSize(), 27u);
    state->reset();
    EXPECT_EQ(state->queueSize(), 0u);
    EXPECT_FALSE(state->isAnchored());
}

TEST(ExternalPoseState, GnssMovesThePositionThenWaitsForTheHeading) {
    odometry::Parameters p;
    Fixture f(p);
    auto state = ExternalPoseState::create(p, false);
    const Eigen::Vector4d q = f.ekf->getOrientation();
    // The first fix places the position outright but says nothing of the heading, so orientation
    // and anchor stay as they were.
    state->addGnss(gnss(0.0, Eigen::Vector3d(100, 50, 5)), *f.ekf, f.trail);
    EXPECT_LT((f.ekf->getPosition() - Eigen::Vector3d(100, 50, 5)).norm(), 1e-9);
    EXPECT_EQ(f.ekf->getOrientation(), q);
    EXPECT_FALSE(state->isAnchored());
    // Ignored while unanchored: the position must stay at x = 100 although this fix says 101.
    state->addGnss(gnss(0.2, Eigen::Vector3d(101, 50, 5)), *f.ekf, f.trail);
    EXPECT_LT((f.ekf->getPosition() - Eigen::Vector3d(100, 50, 5)).norm(), 1e-9);
    // Stands in for a heading found elsewhere; from here on fixes act as updates.
    state->setAnchored();
    state->addGnss(gnss(0.4, Eigen::Vector3d(101, 50, 5)), *f.ekf, f.trail);
    EXPECT_GT(f.ekf->getPosition().x(), 100.0);
}

TEST(ExternalPoseState, SwitchesChangeWhatAPoseDoes) {
    {
        SCOPED_TRACE("skip when anchored");
        odometry::Parameters p;
        p.odometry.externalPoseSkipWhenAnchored = true;
        Fixture f(p);
        // With `true` the state counts as anchored from the start, so the very first pose meets
        // the switch.
        auto state = ExternalPoseState::create(p, true);
        const Eigen::Vector3d before = f.ekf->getPosition();
        state->addPose(pose(0, Eigen::Vector3d(5, 5, 5), Eigen::Quaterniond::Identity()),
                       f.ekf.get(), f.trail);
        EXPECT_EQ(f.ekf->getPosition(), before);
        // A skipped pose is not queued either, unlike with fusion off below.
        EXPECT_EQ(state->queueSize(), 0u);
    }
    {
        SCOPED_TRACE("always re-pose");
        odometry::Parameters p;
        p.odometry.externalPoseAlwaysRepose = true;
        Fixture f(p);
        auto state = ExternalPoseState::create(p, true);
        state->addPose(pose(0, Eigen::Vector3d(5, 5, 5), Eigen::Quaterniond::Identity()),
                       f.ekf.get(), f.trail);
        // Already anchored, the state would otherwise go only part of the way; reaching the pose
        // to 1e-9 shows a re-pose.
        EXPECT_LT((f.ekf->getPosition() - Eigen::Vector3d(5, 5, 5)).norm(), 1e-9);
    }
    {
        SCOPED_TRACE("no fusion: queue only");
        odometry::Parameters p;
        p.odometry.externalPoseFusion = false;
        Fixture f(p);
        auto state = ExternalPoseState::create(p, false);
        const Eigen::Vector3d before = f.ekf->getPosition();
        state->addPose(pose(0, Eigen::Vector3d(5, 5, 5), Eigen::Quaterniond::Identity()),
                       f.ekf.get(), f.trail);
        EXPECT_EQ(f.ekf->getPosition(), before);
        EXPECT_EQ(state->queueSize(), 1u);
        EXPECT_FALSE(state->isAnchored());
    }
}

}  // namespace
