// The magnetometer heading update against the Kalman update in closed form
// (Jacobian by finite differences of the prediction with the normalisation
// held fixed), its edge cases, and heading convergence.

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::EKF;

// Factor from physical variances to the filter's covariance units. Test covariances and
// measurement noises are both multiplied by it, so it cancels in the gain; a variance of 1e-2
// becomes 2500.
constexpr double kScale = 250000.0;

// The default offset holds one entry, not three; the closed form below counts an offset only when
// it has exactly three.
odometry::Parameters magnetometerParameters(const std::vector<double>& offset = {0.0}) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 3;
    parameters.odometry.magnetometerOffset = offset;
    return parameters;
}

// World-to-device quaternion of a heading (rotation about the vertical) and a
// small tilt.
Eigen::Vector4d orientation(double yawDegrees, double tiltDegrees) {
    // The right-hand factor acts first: the device is tilted, then turned about the world's
    // vertical, so yawDegrees stays a turn about the vertical whatever the tilt.
    const Eigen::Quaterniond deviceToWorld =
        Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(tiltDegrees * M_PI / 180, Eigen::Vector3d(1, 0.5, 0).normalized());
    // For a unit quaternion the conjugate is the inverse rotation, here world to device.
    const Eigen::Quaterniond q = deviceToWorld.conjugate();
    // Written out by component because the state holds the scalar part first, while Eigen stores
    // it last.
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Builds a filter whose trail poses all share one orientation. Equal arguments give equal filters,
// which the tests use to keep an untouched copy of the prior. Seed 0 keeps the covariance the
// filter was created with; other seeds give a random full one.
std::unique_ptr<EKF> filterWith(const odometry::Parameters& parameters, unsigned seed,
                                const Eigen::Vector4d& current, const Eigen::Vector4d& trail) {
    auto ekf = EKF::create(parameters);
    Eigen::VectorXd x = ekf->getState();
    const odometry::EkfStateLayout& l = ekf->getStateLayout();
    x.segment<4>(l.ori) = current;
    for (int pose = 0; pose < ekf->getCamPoseCount(); ++pose)
        x.segment<4>(l.camOrientationIndex(pose)) = trail;
    ekf->setState(x);
    if (seed > 0)
        ekf->setCovariance(ekf_test::randomCovariance(ekf->getStateSize(), seed, 1e-2 * kScale));
    return ekf;
}

// Two equal filters are built and one is updated; the other supplies the prior state and
// covariance for the expected result.
TEST(EKFMagnetometer, UpdateMatchesTheClosedForm) {
    struct Case {
        std::string name;
        int pose;
        double declination;
        Eigen::Vector3d field;
        std::vector<double> offset;
    };
    // Pose -1 is the current pose, 0 and up are trail poses. The declinations have both signs, and
    // the last case gives an offset with three different entries so that a swapped axis would
    // show.
    const std::vector<Case> cases = {
        {"current pose", -1, 7.5, {12, 30, -40}, {0.0}},
        {"trail pose", 1, -20, {-25, 10, -35}, {0.0}},
        {"with offset", -1, 3, {14, 28, -38}, {2, -2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const odometry::Parameters parameters = magnetometerParameters(c.offset);
        const Eigen::Vector4d current = orientation(35, 8), trail = orientation(-50, 5);
        const auto before = filterWith(parameters, 3, current, trail);
        const auto ekf = filterWith(parameters, 3, current, trail);
        const double variance = 1e-2;
        Eigen::Vector3d diagnostics = Eigen::Vector3d::Zero();
        ekf->updateMagnetometer(c.field, c.declination, variance, c.pose, diagnostics.data());

        const int o = before->getStateLayout().camOrientationIndex(c.pose);
        const Eigen::Vector3d offset = c.offset.size() == 3
                                           ? Eigen::Vector3d(c.offset[0], c.offset[1], c.offset[2])
                                           : Eigen::Vector3d::Zero();
        // The offset comes off in the device frame, before any rotation: (14, 28, -38) less (2,
        // -2, 1) leaves (12, 30, -39).
        const Eigen::Vector3d m = c.field - offset;
        const Eigen::Vector4d q = before->getCamPoseOrientation(c.pose);
        // The matrix takes world to device, so its transpose brings the reading into the world
        // frame. The update reports this same vector through its diagnostics pointer.
        const Eigen::Vector3d u = util::quaternionToRotationMatrix(q).transpose() * m;
        EXPECT_LT((diagnostics - u).norm(), 1e-12);
        // Horizontal field strength. Dividing by it leaves a unit direction, so the strength drops
        // out of the measurement.
        const double g = u.head<2>().norm();
        const Eigen::Vector2d predicted = u.head<2>() / g;
        // The prediction's derivative by the quaternion, g held fixed.
        const auto heldFixed = [&](const Eigen::VectorXd& quaternion) -> Eigen::VectorXd {
            // All four components vary freely here and g is captured as a constant, so the
            // differences leave out the change of the horizontal length.
            const Eigen::Vector4d qq = quaternion;
            return (util::quaternionToRotationMatrix(qq).transpose() * m).head<2>() / g;
        };
        const Eigen::MatrixXd dq = test_support::numericJacobian(heldFixed, q);
        // The reading depends on one pose's quaternion, so every column outside those four stays
        // zero.
        Eigen::MatrixXd h = Eigen::MatrixXd::Zero(2, before->getStateSize());
        h.middleCols<4>(o) = dq;
        // Angle of magnetic north from the world x axis, with y as north: declination 0 gives 90
        // degrees, that is (0, 1), and 7.5 gives 82.5 degrees, turned towards x.
        const double a = M_PI / 2 - c.declination * M_PI / 180;
        const Eigen::Vector2d expectedDirection(std::cos(a), std::sin(a));
        Eigen::Matrix2d turn;
        // The first column is the expected direction and the second is perpendicular to it. The
        // noise is therefore huge along the direction and `variance` across it, so the error
        // across it, which is the heading error, does nearly all the correcting.
        turn << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
        const Eigen::Matrix2d noise =
            turn * Eigen::Vector2d(100000.0 * kScale, variance * kScale).asDiagonal() *
            turn.transpose();
        const Eigen::MatrixXd& p = before->getCovariance();
        const Eigen::MatrixXd gain = p * h.transpose() * (h * p * h.transpose() + noise).inverse();
        Eigen::VectorXd expected = before->getState() + gain * (expectedDirection - predicted);
        // Only the current quaternion is renormalised.
        expected.segment<4>(before->getStateLayout().ori).normalize();
        EXPECT_LT(ekf_test::relativeDifference(ekf->getState(), expected), 1e-8);
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), p - gain * h * p), 1e-8);
        // Guards against a pass in which neither the filter nor the closed form moved.
        EXPECT_GT((ekf->getState() - before->getState()).norm(), 1e-4);
    }
}

// Covers readings that agree with the state already and readings without a horizontal direction to
// compare.
TEST(EKFMagnetometer, EdgeCases) {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const odometry::Parameters parameters = magnetometerParameters();
    struct Case {
        std::string name;
        double declination;
        Eigen::Vector3d field;
        // Largest state change expected (0: none at all).
        double largestChange;
    };
    const std::vector<Case> cases = {
        // cos(π/2) in floating point is 6e-17: a residual of that size.
        {"declination 0, field to north", 0, {0, 1, -0.5}, 1e-14},
        {"declination 90, field to east", 90, {1, 0, 0}, 1e-14},
        {"vertical field", 30, {0, 0, 40}, 0},
        {"zero field", 30, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ekf = filterWith(parameters, 5, identity, identity);
        const Eigen::VectorXd x = ekf->getState();
        const Eigen::MatrixXd p = ekf->getCovariance();
        // Starts at a value that no case has as its field, so the check below also proves that the
        // vector is written when the update itself is skipped.
        Eigen::Vector3d diagnostics(-1, -1, -1);
        ekf->updateMagnetometer(c.field, c.declination, 1e-2, -1, diagnostics.data());
        // With the identity orientation the world field is the reading.
        EXPECT_EQ(diagnostics, c.field);
        if (c.largestChange == 0) {
            // Exact equality, since a skipped update must not touch the state or covariance at
            // all, not even by renormalising.
            EXPECT_EQ(ekf->getState(), x);
            EXPECT_EQ(ekf->getCovariance(), p);
        } else {
            EXPECT_LT((ekf->getState() - x).cwiseAbs().maxCoeff(), c.largestChange);
            // Agreement still carries information: the state stays put while the total variance
            // falls.
            EXPECT_LT(ekf->getCovariance().trace(), p.trace());
        }
    }
    // A reading that is not a number changes nothing either.
    const auto ekf = filterWith(parameters, 5, identity, identity);
    const Eigen::VectorXd x = ekf->getState();
    // Also exercises a null diagnostics pointer. A NaN that reached the state would fail the
    // comparison below, because NaN is unequal even to itself.
    ekf->updateMagnetometer(Eigen::Vector3d(NAN, 1, 0), 0, 1e-2, -1, nullptr);
    EXPECT_EQ(ekf->getState(), x);
}

// The horizontal part is divided by its own length, so a factor of 7.3 cancels up to rounding,
// hence tolerances instead of equality. This holds because no offset is subtracted here.
TEST(EKFMagnetometer, ScaleOfTheReadingDoesNotMatter) {
    const odometry::Parameters parameters = magnetometerParameters();
    const Eigen::Vector4d q = orientation(40, 6);
    const auto a = filterWith(parameters, 7, q, q);
    const auto b = filterWith(parameters, 7, q, q);
    const Eigen::Vector3d field(11, 23, -41);
    a->updateMagnetometer(field, 4, 1e-2, -1, nullptr);
    b->updateMagnetometer(7.3 * field, 4, 1e-2, -1, nullptr);
    EXPECT_LT(ekf_test::relativeDifference(a->getState(), b->getState()), 1e-13);
    EXPECT_LT(ekf_test::relativeDifference(a->getCovariance(), b->getCovariance()), 1e-12);
}

// Simulates a fixed device and feeds the filter the same reading until its wrong heading has
// turned to the true one.
TEST(EKFMagnetometer, RepeatedReadingsTurnTheHeadingToMagneticNorth) {
    const odometry::Parameters parameters = magnetometerParameters();
    const double declination = 12;
    const double d = declination * M_PI / 180;
    // The world field: north turned by the declination, pointing down.
    const Eigen::Vector3d world(std::sin(d), std::cos(d), -0.8);
    const Eigen::Vector4d truth = orientation(25, 4);
    // World to device, the inverse of what the update does with the reading.
    const Eigen::Vector3d reading = util::quaternionToRotationMatrix(truth) * world;
    // The filter starts 15 degrees off in heading, uncertain by 20 degrees in
    // heading only (a field with a vertical part could otherwise be met by a
    // turn of the tilt as well).
    const auto ekf = filterWith(parameters, 0, orientation(40, 4), orientation(40, 4));
    // Derivative of the quaternion by heading at 40 degrees, as a central difference over 0.02
    // degrees.
    const Eigen::Vector4d perDegree = (orientation(40.01, 4) - orientation(39.99, 4)) / 0.02;
    Eigen::MatrixXd p = ekf->getCovariance();
    // 400 is 20 degrees squared, placed along the direction in which a heading change moves the
    // quaternion. The tiny identity keeps the block from being singular.
    p.block<4, 4>(ekf->getStateLayout().ori, ekf->getStateLayout().ori) =
        kScale * (400.0 * perDegree * perDegree.transpose() + 1e-10 * Eigen::Matrix4d::Identity());
    ekf->setCovariance(p);
    // Heading of the device's x axis in the world, degrees.
    const auto heading = [](const Eigen::Vector4d& q) {
        // Row 0 of a world-to-device matrix is the device's x axis in world coordinates.
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
        return std::atan2(r(0, 1), r(0, 0)) * 180 / M_PI;
    };
    // Checks the setup: 40 less 25 degrees. The tilt shifts both headings alike and cancels in the
    // difference.
    EXPECT_NEAR(heading(ekf->getOrientation()) - heading(truth), 15, 1e-9);
    // Repeated because each update linearises about the current estimate, and 15 degrees is far
    // for a single linear step.
    for (int k = 0; k < 20; ++k)
        ekf->updateMagnetometer(reading, declination, 1e-4, -1, nullptr);
    EXPECT_LT(std::abs(heading(ekf->getOrientation()) - heading(truth)), 0.5);
}

}  // namespace
