/*
 * Tests trajectories that give pose, velocity, acceleration and angular rates at any time asked
 * for. The reported derivatives are compared with finite differences, rest periods have to be
 * exactly still, and each kind of motion has to keep within its own bounds of speed, rotation and
 * space. Further tests cover the motion rate, seeds, the static pose, the quaternion handed to the
 * engine and refused configurations. Most tests start from one shared 10 s configuration with two
 * rests, and their fixed sample times are chosen to fit those rests.
 */
#include "tools/sim/trajectory.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/finite_difference.hpp"

namespace {

using sim::TrajectoryKind;

// The static kind is left out because it would fail the checks that demand motion.
const TrajectoryKind kMovingKinds[] = {TrajectoryKind::Walking,      TrajectoryKind::FigureEight,
                                       TrajectoryKind::FastRotation, TrajectoryKind::Vehicle,
                                       TrajectoryKind::Road,         TrajectoryKind::Straight};

// Sample times in the tests below are written for these rests, so changing the duration here means
// revisiting them.
sim::TrajectoryConfig configFor(TrajectoryKind kind) {
    sim::TrajectoryConfig c;
    c.kind = kind;
    c.duration = 10.0;
    c.stationaryPeriods =
        sim::standardStationaryPeriods(10.0);  // rest in [0, 1.5] and [4.25, 5.75]
    return c;
}

// The finite difference helper works on vector functions, so time is passed as a vector of one
// element.
Eigen::VectorXd scalar(double t) {
    return Eigen::VectorXd::Constant(1, t);
}

// Every derivative the trajectory reports equals the central difference of the
// quantity it differentiates: moving, in the ramps around rest, and at rest.
TEST(Trajectory, DerivativesMatchFiniteDifferences) {
    // 0.7 and 5.0 lie in a rest; 1.9, 3.8 and 6.0 lie less than 0.5 s from one, inside a ramp; 3.0
    // and 8.0 lie in free motion. The ramps matter because there the speed profile adds its own
    // terms to every derivative.
    const double times[] = {0.7, 1.9, 3.0, 3.8, 5.0, 6.0, 8.0};
    for (TrajectoryKind kind : kMovingKinds) {
        const auto trajectory = sim::createTrajectory(configFor(kind));
        for (double t : times) {
            SCOPED_TRACE(std::string(sim::trajectoryKindName(kind)) + " t=" + std::to_string(t));
            const sim::TrajectorySample s = trajectory->evaluate(t);
            // Held fixed at t while the lambdas below vary the time; the relative rotation needs
            // this constant reference.
            const Eigen::Matrix3d r0 = s.orientation.toRotationMatrix();
            auto position = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory->evaluate(x[0]).position;
            };
            auto velocity = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory->evaluate(x[0]).velocity;
            };
            // Rotation vector of R(t)^T R(tau): its derivative at tau = t is the body rate.
            auto relativeRotation = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                // Putting the transpose of R(t) on the left expresses the change in body axes,
                // matching the reported rate; the reverse order would give world axes. Close to t
                // the angle is tiny, so the rotation vector stays far from its jump at pi.
                const Eigen::AngleAxisd aa(
                    r0.transpose() * trajectory->evaluate(x[0]).orientation.toRotationMatrix());
                return aa.angle() * aa.axis();
            };
            auto rate = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory->evaluate(x[0]).angularVelocity;
            };
            EXPECT_TRUE(test_support::jacobianMatches(s.velocity, position, scalar(t)));
            EXPECT_TRUE(test_support::jacobianMatches(s.acceleration, velocity, scalar(t)));
            EXPECT_TRUE(
                test_support::jacobianMatches(s.angularVelocity, relativeRotation, scalar(t)));
            // This differentiates the components of the body rate, so the angular acceleration is
            // expressed in body axes too.
            EXPECT_TRUE(test_support::jacobianMatches(s.angularAcceleration, rate, scalar(t)));
        }
    }
}

TEST(Trajectory, RestsExactlyInStationaryPeriodsAndMovesOutside) {
    for (TrajectoryKind kind : kMovingKinds) {
        SCOPED_TRACE(sim::trajectoryKindName(kind));
        const auto trajectory = sim::createTrajectory(configFor(kind));
        for (const auto& period : {std::pair<double, double>{0.0, 1.5}, {4.25, 5.75}}) {
            const sim::TrajectorySample first = trajectory->evaluate(period.first);
            // Steps of 0.25 are exact in binary, so t reaches 1.5 and 5.75 without rounding and
            // both ends are tested as part of the rest.
            for (double t = period.first; t <= period.second; t += 0.25) {
                const sim::TrajectorySample s = trajectory->evaluate(t);
                EXPECT_TRUE(trajectory->isStationary(t));
                // Compared exactly: even a rounding-sized change of pose during a rest counts as
                // motion.
                EXPECT_EQ(s.position, first.position);
                EXPECT_EQ(s.orientation.coeffs(), first.orientation.coeffs());
                // Norms are not negative, so the sum is zero only if both vectors are.
                EXPECT_EQ(s.velocity.norm() + s.acceleration.norm(), 0.0);
                EXPECT_EQ(s.angularVelocity.norm() + s.angularAcceleration.norm(), 0.0);
            }
        }
        for (double t : {2.5, 3.0, 7.0, 9.0}) {
            EXPECT_FALSE(trajectory->isStationary(t));
            const sim::TrajectorySample s = trajectory->evaluate(t);
            // Adding the two rates, despite their different units, accepts motion of either sort;
            // the fast rotation kind, for one, hardly translates.
            EXPECT_GT(s.velocity.norm() + s.angularVelocity.norm(), 0.05) << t;
        }
    }
}

TEST(Trajectory, MotionMatchesItsKind) {
    struct Case {
        TrajectoryKind kind;
        double minPeakRate;   // rad/s, over the moving part
        double minPeakSpeed;  // m/s
        double maxPeakSpeed;
        Eigen::Vector3d extentMin, extentMax;  // where the device stays
        bool alongVelocity;                    // moves along its forward axis (IMU x)
    };
    // Walls, floor and ceiling: 10 x 8 x 3 m room, the device stays well inside;
    // the road loop keeps clear of the outdoor scene's buildings.
    const Eigen::Vector3d roomMin(-4.0, -3.0, 0.2), roomMax(4.0, 3.0, 2.5);
    // The extents are strict limits on the device position. Speed has a lower and an upper bound,
    // while rotation has only a lower one.
    const Case cases[] = {
        {TrajectoryKind::Walking, 0.3, 0.9, 1.8, roomMin, roomMax, false},
        {TrajectoryKind::FigureEight, 0.8, 1.0, 2.5, roomMin, roomMax, false},
        {TrajectoryKind::FastRotation, M_PI, 0.05, 0.6, roomMin, roomMax, false},  // > 180 deg/s
        {TrajectoryKind::Vehicle, 0.3, 1.0, 2.5, roomMin, roomMax, true},
        {TrajectoryKind::Road, 0.15, 5.0, 7.5, {-24.0, -16.0, 1.3}, {24.0, 16.0, 1.5}, true},
        // Between the outdoor scene's inner blocks (1 m either side of y = 0).
        {TrajectoryKind::Straight, 0.1, 0.9, 1.8, {-28.5, -0.5, 1.3}, {6.0, 0.5, 1.6}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::trajectoryKindName(c.kind));
        sim::TrajectoryConfig config = configFor(c.kind);
        config.duration = 30.0;
        // Replaces the shared rests by a single one at the start, leaving a long uninterrupted
        // stretch to measure.
        config.stationaryPeriods = {{0.0, 1.0}};
        const auto trajectory = sim::createTrajectory(config);
        double peakRate = 0.0, peakSpeed = 0.0, worstHeading = 0.0;
        // Starts 1 s after the rest ends, so that the heading is not judged while the device is
        // barely moving and its velocity direction is poorly defined.
        for (double t = 2.0; t <= 30.0; t += 0.01) {
            const sim::TrajectorySample s = trajectory->evaluate(t);
            peakRate = std::max(peakRate, s.angularVelocity.norm());
            peakSpeed = std::max(peakSpeed, s.velocity.norm());
            EXPECT_TRUE((s.position.array() > c.extentMin.array()).all() &&
                        (s.position.array() < c.extentMax.array()).all())
                << s.position.transpose();
            if (c.alongVelocity) {
                // A vehicle moves along its forward axis (IMU x).
                const Eigen::Vector3d forward = s.orientation * Eigen::Vector3d::UnitX();
                // Angle between the forward axis and the direction of travel. For kinds that do
                // not follow their heading it stays 0, so the limit below has no effect on them.
                worstHeading =
                    std::max(worstHeading, std::acos(forward.dot(s.velocity.normalized())));
            }
        }
        EXPECT_GT(peakRate, c.minPeakRate);
        EXPECT_GT(peakSpeed, c.minPeakSpeed);
        EXPECT_LT(peakSpeed, c.maxPeakSpeed);
        EXPECT_LT(worstHeading, 0.06);  // bumps and pitching only
        // Over any such 5 s window the mean forward speed must exceed 1 m/s, which a single
        // reversal or long pause would break.
        if (c.kind == TrajectoryKind::Straight) {
            // Never back: 5 s later the device is always at least 5 m further on.
            for (double t = 2.0; t + 5.0 <= 30.0; t += 0.5)
                EXPECT_GT(trajectory->evaluate(t + 5.0).position.x() -
                              trajectory->evaluate(t).position.x(),
                          5.0);
        }
    }
}

// A faster motion rate runs the same path sooner: without rests, the pose at t
// is the normal pose at rate * t, velocities scale by the rate and
// accelerations by its square.
TEST(Trajectory, MotionRateRunsThePathFaster) {
    sim::TrajectoryConfig normal = configFor(TrajectoryKind::FigureEight);
    // Rests are set in seconds of clock time, so with them the pose at t would no longer be the
    // normal pose at rate * t.
    normal.stationaryPeriods = {};
    sim::TrajectoryConfig fast = normal;
    fast.motionRate = 1.8;
    const auto a = sim::createTrajectory(normal);
    const auto b = sim::createTrajectory(fast);
    for (double t : {0.3, 1.1, 4.0}) {
        // The largest time, 4.0, maps to 7.2 s, still within the normal trajectory's 10 s.
        const sim::TrajectorySample sa = a->evaluate(1.8 * t), sb = b->evaluate(t);
        EXPECT_LT((sa.position - sb.position).norm(), 1e-12);
        EXPECT_LT((1.8 * sa.velocity - sb.velocity).norm(), 1e-12);
        // Each time derivative brings one factor of 1.8, so acceleration scales by 3.24; the
        // larger numbers get a slightly wider tolerance.
        EXPECT_LT((1.8 * 1.8 * sa.acceleration - sb.acceleration).norm(), 1e-11);
        EXPECT_LT((1.8 * sa.angularVelocity - sb.angularVelocity).norm(), 1e-12);
        // The angular distance ignores the sign of a quaternion, as q and -q are the same
        // rotation.
        EXPECT_LT(sa.orientation.angularDistance(sb.orientation), 1e-12);
    }
    // A rate of zero would never advance along the path and is refused at creation.
    fast.motionRate = 0.0;
    EXPECT_THROW(sim::createTrajectory(fast), std::runtime_error);
}

TEST(Trajectory, SeedsRepeatAndVary) {
    sim::TrajectoryConfig a = configFor(TrajectoryKind::Walking);
    sim::TrajectoryConfig b = a;
    b.seed = 2;
    const auto t1 = sim::createTrajectory(a), t2 = sim::createTrajectory(a),
               t3 = sim::createTrajectory(b);
    // 7.3 s lies well after the second rest, in free motion. The first two trajectories are
    // separate objects, so equality shows that no state carries over from one creation to the
    // next.
    EXPECT_EQ(t1->evaluate(7.3).position, t2->evaluate(7.3).position);
    EXPECT_GT((t1->evaluate(7.3).position - t3->evaluate(7.3).position).norm(), 0.01);
}

TEST(Trajectory, StaticPoseAndEngineQuaternion) {
    sim::TrajectoryConfig c;
    c.kind = TrajectoryKind::Static;
    c.staticPose =
        Eigen::Translation3d(1.0, 2.0, 1.5) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ());
    const auto trajectory = sim::createTrajectory(c);
    const sim::TrajectorySample s = trajectory->evaluate(3.0);
    EXPECT_EQ(s.position, Eigen::Vector3d(1.0, 2.0, 1.5));
    // No rest periods are configured here; the static kind counts as stationary by itself.
    EXPECT_TRUE(trajectory->isStationary(3.0));
    // The engine's quaternion rotates world into IMU coordinates, w first.
    const Eigen::Vector4d q = sim::engineQuaternion(s);
    // The pose turns by 0.5 rad about z, so its quaternion is (cos 0.25, 0, 0, sin 0.25) with w
    // first. The engine's inverse rotation negates the vector part, giving q[3] = -0.247. Eigen
    // stores w last, so copying the coefficients unchanged would fail here.
    EXPECT_NEAR(q[0], std::cos(0.25), 1e-15);
    EXPECT_NEAR(q[3], -std::sin(0.25), 1e-15);
    // Squares are summed, so 1e-30 holds q[1] and q[2] to about 1e-15 each.
    EXPECT_NEAR(q[1] * q[1] + q[2] * q[2], 0.0, 1e-30);
}

TEST(Trajectory, RejectsBadConfiguration) {
    struct Case {
        std::vector<sim::StationaryPeriod> periods;
        double duration;
        std::string message;
    };
    // A period is a start and a length. In the first case the rest from 0 s ends at 1 s and the
    // next starts at 2 s; the 1 s between them is too short to ramp up and down again.
    const Case cases[] = {
        {{{0.0, 1.0}, {2.0, 1.0}},
         10.0,
         "Tavirel error: stationary periods at 0 s and 2 s are closer than two ramp times"},
        {{{3.0, 0.0}}, 10.0, "Tavirel error: stationary period at 3 s has no length"},
        {{}, 0.0, "Tavirel error: trajectory duration must be positive, got 0"},
    };
    for (const Case& c : cases) {
        sim::TrajectoryConfig config;
        config.stationaryPeriods = c.periods;
        config.duration = c.duration;
        try {
            sim::createTrajectory(config);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            // The right side is a std::string, so the text is compared and not the pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Kind names are parsed in lower case with hyphens, and an unknown name throws instead of
    // falling back to a default.
    EXPECT_EQ(sim::trajectoryKindFromName("figure-eight"), TrajectoryKind::FigureEight);
    EXPECT_THROW(sim::trajectoryKindFromName("spiral"), std::runtime_error);
}

}  // namespace
