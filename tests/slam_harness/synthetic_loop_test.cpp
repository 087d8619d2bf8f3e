// Where the synthetic loop's options put the walk, its odometry and its
// clock.

#include <cmath>

#include <gtest/gtest.h>

#include "tools/slam_harness/synthetic_loop.hpp"

namespace {

using slam_harness::SyntheticLoop;
using slam_harness::SyntheticLoopOptions;

SyntheticLoopOptions shifted() {
    SyntheticLoopOptions o;
    o.keyFramesPerLap = 10;
    o.laps = 2;
    o.wallPoints = 200;
    o.yawDrift = 0;
    o.positionDrift = 0;
    o.startAngle = 0.5;
    o.lapRadiusStep = 0.3;
    o.odometryFrame =
        util::SE3(Eigen::Vector3d(1, -2, 0.5),
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())));
    o.timeOffset = 50;
    return o;
}

TEST(SyntheticLoop, StartAngleAndLapRadiusStepPlaceTheWalk) {
    const SyntheticLoop loop(shifted());
    // Input 0 at the start angle on the walking radius, input 10 a lap later
    // at the same angle, 0.3 m further out; 1.5 m high throughout.
    const struct {
        int input;
        double radius;
    } cases[] = {{0, 2.0}, {5, 2.15}, {10, 2.3}, {15, 2.45}};
    for (const auto& c : cases) {
        const double angle = 0.5 + 2 * M_PI * c.input / 10;
        const Eigen::Vector3d expected(c.radius * std::cos(angle), c.radius * std::sin(angle), 1.5);
        EXPECT_LT((loop.truth(c.input).translation - expected).norm(), 1e-12) << c.input;
        // Looking out along the radius.
        const Eigen::Vector3d view = loop.truth(c.input).rotation * Eigen::Vector3d::UnitZ();
        EXPECT_LT((view - Eigen::Vector3d(std::cos(angle), std::sin(angle), 0)).norm(), 1e-12)
            << c.input;
    }
}

TEST(SyntheticLoop, OdometryFrameMovesTheOdometryAndTimeOffsetTheClock) {
    const SyntheticLoopOptions o = shifted();
    const SyntheticLoop loop(o);
    for (int i = 0; i < loop.inputCount(); ++i) {
        const util::SE3 expected = util::SE3::compose(o.odometryFrame, loop.truth(i));
        EXPECT_LT((loop.odometry(i).translation - expected.translation).norm(), 1e-12) << i;
        EXPECT_LT(loop.odometry(i).rotation.angularDistance(expected.rotation), 1e-12) << i;
        // The pose trail carries the odometry's pose, world-to-camera, at the
        // shifted time.
        const auto input = loop.input(i);
        ASSERT_FALSE(input->poseTrail.empty());
        EXPECT_LT((input->poseTrail[0].cameraPose -
                   util::SE3::matrix(util::SE3::inverse(loop.odometry(i))))
                      .norm(),
                  1e-12)
            << i;
        EXPECT_DOUBLE_EQ(input->poseTrail[0].time, 50 + 0.25 * (i + 1)) << i;
    }
}

TEST(SyntheticLoop, DefaultOdometryStartsAtTheTruth) {
    const SyntheticLoop loop;
    EXPECT_LT((loop.odometry(0).translation - loop.truth(0).translation).norm(), 1e-12);
    EXPECT_LT(loop.odometry(0).rotation.angularDistance(loop.truth(0).rotation), 1e-12);
    EXPECT_DOUBLE_EQ(loop.input(0)->poseTrail[0].time, 0.25);
}

}  // namespace
