// The calibration code's rigid-transform layer and its diagnostics.

#include "rigcal/se3.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

#include "rigcal/assert.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using rigcal::SE3;
using rigcal::SO3;

// Exercises the rotation and rigid-transform types against independent references: Eigen's
// angle-axis matrix, a summed exponential series, a polar decomposition and finite differences.
// Random directions come from normalising three normal draws, which favours no direction, and each
// test seeds its own generator, so tests do not affect one another. Tangents are ordered
// translation first, rotation last, throughout. Refusals are checked by message text, and since
// failed assertions also print to stderr, tests that provoke them capture that stream around the
// call. The last test covers the assertion macro itself and the string formatter.
Eigen::Vector3d axis(std::mt19937& random) {
    std::normal_distribution<double> normal;
    return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

// Angles on both sides of each series switch, near 0 and up to π.
const double kAngles[] = {0.0,
                          1e-12,
                          1e-8,
                          rigcal::kSo3SeriesAngle * 0.999,
                          rigcal::kSo3SeriesAngle * 1.001,
                          1e-3,
                          rigcal::kSe3SeriesAngle * 0.999,
                          rigcal::kSe3SeriesAngle * 1.001,
                          0.5,
                          2.0,
                          M_PI - 1e-3,
                          M_PI - 1e-6,
                          M_PI - 1e-9};

// Runs 20 random axes at each of the 13 angles. All angles stay below π, where the logarithm is
// unique; at 4 rad, for instance, it would return the shorter turn of about 2.28 rad about the
// opposite axis.
TEST(RigidTransformLayer, So3ExpLogRoundTripsOverTheWholeRange) {
    std::mt19937 random(3);
    double worstOmega = 0.0, worstRotation = 0.0;
    for (double angle : kAngles) {
        for (int trial = 0; trial < 20; ++trial) {
            const Eigen::Vector3d omega = angle * axis(random);
            const SO3 rotation = SO3::exp(omega);
            const Eigen::Vector3d back = rotation.log();
            // Absolute up to one radian and relative beyond it, since round-off grows with the
            // size of the vector.
            const double omegaError = (back - omega).norm() / std::max(1.0, angle);
            worstOmega = std::max(worstOmega, omegaError);
            EXPECT_LT(omegaError, 1e-15 * 8) << "angle " << angle;
            // Against Eigen's own angle-axis matrix.
            const Eigen::Matrix3d reference =
                angle > 0 ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix()
                          : Eigen::Matrix3d::Identity();
            const double rotationError = (rotation.matrix() - reference).norm();
            worstRotation = std::max(worstRotation, rotationError);
            EXPECT_LT(rotationError, 1e-15 * 8) << "angle " << angle;
        }
    }
    // The worst errors are printed even on success, so a loss of accuracy can be seen before it
    // reaches the bounds.
    std::printf(
        "SO3 exp/log: worst log(exp(w)) - w %.3g (relative), worst exp against angle-axis %.3g\n",
        worstOmega, worstRotation);
}

TEST(RigidTransformLayer, Se3ExpLogRoundTripsOverTheWholeRange) {
    std::mt19937 random(5);
    double worst = 0.0;
    for (double angle : kAngles) {
        for (int trial = 0; trial < 20; ++trial) {
            SE3::Tangent xi;
            // The translation part keeps length 2 at every angle, so the coupling between rotation
            // and translation is tested even when the rotation is tiny or zero.
            xi.head<3>() = 2.0 * axis(random);
            xi.tail<3>() = angle * axis(random);
            const SE3 pose = SE3::exp(xi);
            const double error = (pose.log() - xi).norm() / (1.0 + angle);
            worst = std::max(worst, error);
            EXPECT_LT(error, 2e-14) << "angle " << angle;
            // exp is the matrix exponential of the twist.
            const Eigen::Matrix4d twist = SE3::hat(xi);
            Eigen::Matrix4d series = Eigen::Matrix4d::Identity(),
                            term = Eigen::Matrix4d::Identity();
            // Each pass turns twistᵏ⁻¹/(k−1)! into twistᵏ/k!. The twist's norm is at most about
            // 4.9, so by k = 59 a term is below 1e-38 and cutting the series there costs nothing
            // against the 1e-13 bound.
            for (int k = 1; k < 60; ++k) {
                term = term * twist / k;
                series += term;
            }
            EXPECT_LT((pose.matrix() - series).norm(), 1e-13) << "angle " << angle;
        }
    }
    std::printf("SE3 exp/log: worst |log(exp(xi)) - xi| / (1 + angle) %.3g\n", worst);
}

// The group operations must agree with plain 4×4 matrix algebra, including Eigen's general
// inverse, and the conversion to util::SE3 and back must preserve the transform.
TEST(RigidTransformLayer, ProductInverseActionAndMatrices) {
    std::mt19937 random(7);
    SE3::Tangent a, b;
    a << 0.3, -1.0, 2.0, 0.4, -0.2, 1.1;
    b << -0.5, 0.1, 0.7, -2.0, 0.3, 0.2;
    const SE3 x = SE3::exp(a), y = SE3::exp(b);
    const Eigen::Vector3d p(0.2, -3.0, 1.5);
    EXPECT_LT(((x * y) * p - x * (y * p)).norm(), 1e-14);
    EXPECT_LT(((x * y).matrix() - x.matrix() * y.matrix()).norm(), 1e-14);
    EXPECT_LT(((x * x.inverse()).matrix() - Eigen::Matrix4d::Identity()).norm(), 1e-15);
    EXPECT_LT((x.inverse().matrix() - x.matrix().inverse()).norm(), 1e-14);
    const util::SE3 u = x.toUtil();
    EXPECT_LT((util::SE3::matrix(u) - x.matrix()).norm(), 1e-15);
    EXPECT_LT((SE3::fromUtil(u).matrix() - x.matrix()).norm(), 1e-15);

    // fromMatrix removes drift from the rotation block.
    Eigen::Matrix4d drifted = x.matrix();
    // Scaling alone moves the rotation block by 0.001 · √3, about 1.7e-3. The 1e-3 bound below
    // therefore fails unless fromMatrix really removes the scale.
    drifted.topLeftCorner<3, 3>() *= 1.001;
    drifted(0, 1) += 1e-4;
    const SE3 repaired = SE3::fromMatrix(drifted);
    const Eigen::Matrix3d r = repaired.so3().matrix();
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    EXPECT_LT((r - x.so3().matrix()).norm(), 1e-3);
    // Exact equality, because the repair concerns only the rotation block and must pass the
    // translation through unchanged.
    EXPECT_EQ(repaired.translation(), x.translation());
    Eigen::Matrix4d reflection = Eigen::Matrix4d::Identity();
    // A reflection is orthogonal, so an orthogonality check alone would accept it; its determinant
    // of −1 gives it away.
    reflection(2, 2) = -1;
    EXPECT_EQ(test_support::messageOf([&] { SE3::fromMatrix(reflection); }),
              "Tavirel Matrix is not a rotation (determinant -1).");
    (void)random;
}

TEST(RigidTransformLayer, AdjointMovesTangentsAcrossTheTransform) {
    // Adj(T)·ξ against finite differences of log(T·exp(ξ)·T⁻¹) at ξ = 0, for
    // transforms with small, large and nearly π rotations.
    std::mt19937 random(11);
    for (const double angle : {0.0, 0.3, 2.0, M_PI - 1e-3}) {
        SCOPED_TRACE(angle);
        SE3::Tangent a;
        a.head<3>() = 1.5 * axis(random);
        a.tail<3>() = angle * axis(random);
        const SE3 t = SE3::exp(a);
        // Maps zero to zero, because T·T⁻¹ is the identity, and its derivative there is the
        // adjoint by definition.
        const auto conjugated = [&](const Eigen::VectorXd& xi) {
            return Eigen::VectorXd((t * SE3::exp(SE3::Tangent(xi)) * t.inverse()).log());
        };
        EXPECT_TRUE(test_support::jacobianMatches(t.Adj(), conjugated, Eigen::VectorXd::Zero(6),
                                                  1e-8, 1e-7));
        // And exactly, for a finite tangent: T·exp(ξ)·T⁻¹ = exp(Adj·ξ).
        SE3::Tangent xi;
        // The identity holds for tangents of any size, so this one is deliberately not small.
        // Comparing matrices rather than logarithms keeps the check independent of log.
        xi << 0.4, -0.2, 0.9, 0.3, 0.5, -0.7;
        EXPECT_LT(
            ((t * SE3::exp(xi) * t.inverse()).matrix() - SE3::exp(t.Adj() * xi).matrix()).norm(),
            1e-13);
    }
}

// Fixes the update convention: the rotation is multiplied on the right, and the translation moves
// by the increment turned with the rotation held before the update. Using the already updated
// rotation would break the translation check.
TEST(RigidTransformLayer, IncrementTurnsOnTheRightAndMovesAlongTheOldAxes) {
    SE3::Tangent a, delta;
    a << 0.3, -1.0, 2.0, 0.4, -0.2, 1.1;
    // Large enough to tell the two conventions apart: the twist exponential would shift the
    // translation by about ½·|ω × v| = 0.0023, far above the 1e-4 required below.
    delta << 0.05, -0.02, 0.08, 0.03, 0.01, -0.04;
    const SE3 before = SE3::exp(a);
    SE3 t = before;
    t.applyIncrement(delta);
    // T·Δ with Δ the transform of rotation exp(ω) and translation v.
    const SE3 step(SO3::exp(delta.tail<3>()), delta.head<3>());
    EXPECT_LT((t.matrix() - before.matrix() * step.matrix()).norm(), 1e-15);
    EXPECT_LT(
        (t.so3().matrix() - before.so3().matrix() * SO3::exp(delta.tail<3>()).matrix()).norm(),
        1e-15);
    EXPECT_LT((t.translation() - (before.so3() * delta.head<3>() + before.translation())).norm(),
              1e-15);
    // Not the exponential of the twist: that would bend the translation.
    EXPECT_GT((t.matrix() - (before * SE3::exp(delta)).matrix()).norm(), 1e-4);
    // A zero step keeps the transform.
    SE3 same = before;
    // A zero rotation vector must not cause a division by its own length.
    same.applyIncrement(SE3::Tangent::Zero());
    EXPECT_LT((same.matrix() - before.matrix()).norm(), 1e-16);
    // A step that is not finite is refused and changes nothing.
    for (const int entry : {0, 4}) {
        // Entry 0 lies in the translation and entry 4 in the rotation, so both halves of the
        // increment must be validated before either is written.
        SE3::Tangent bad = delta;
        bad[entry] = std::numeric_limits<double>::quiet_NaN();
        SE3 kept = before;
        // Captures must be paired: a second capture cannot start until the first has been
        // collected, even though the text is not used here.
        testing::internal::CaptureStderr();
        const std::string error = test_support::messageOf([&] { kept.applyIncrement(bad); });
        testing::internal::GetCapturedStderr();
        // rfind with position 0 can only match at the start, so this tests a prefix and leaves the
        // file and position that follow unchecked.
        EXPECT_EQ(error.rfind("Tavirel Assertion (finite_increment) failed in ", 0), 0u) << error;
        EXPECT_EQ(kept.matrix(), before.matrix());
    }
    testing::internal::CaptureStderr();
    const std::string error = test_support::messageOf(
        [&] { SO3::exp(Eigen::Vector3d(0.1, std::numeric_limits<double>::infinity(), 0.0)); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind("Tavirel Assertion (finite_rotation_vector) failed in ", 0), 0u) << error;
}

TEST(RigidTransformLayer, OrthonormalizeGivesTheNearestRotation) {
    std::mt19937 random(13);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (int trial = 0; trial < 50; ++trial) {
        // A 2.5 rad turn gives a matrix far from the identity, so a method that only works near it
        // would fail.
        const Eigen::Matrix3d r = SO3::exp(2.5 * axis(random)).matrix();
        Eigen::Matrix3d drifted = r;
        for (int i = 0; i < 9; ++i)
            drifted(i / 3, i % 3) += noise(random);
        const Eigen::Matrix3d nearest = SO3::orthonormalize(drifted);
        EXPECT_LT((nearest * nearest.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-14);
        EXPECT_NEAR(nearest.determinant(), 1.0, 1e-14);
        // The orthogonal factor of the polar decomposition M = R·(MᵀM)^½.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(drifted.transpose() * drifted);
        const Eigen::Matrix3d polar = drifted * eigen.operatorInverseSqrt();
        EXPECT_LT((nearest - polar).norm(), 1e-14);
        // Construction from a matrix must apply the same projection, not merely accept the drifted
        // entries.
        EXPECT_LT((SO3::fromMatrix(drifted).matrix() - nearest).norm(), 1e-14);
    }
    // Three inputs without a usable nearest rotation: a rank-deficient one, a reflection, and one
    // with a NaN, which must be reported as non-finite rather than through its determinant.
    Eigen::Matrix3d singular = Eigen::Matrix3d::Identity();
    singular(1, 1) = 0;
    Eigen::Matrix3d reflection = Eigen::Matrix3d::Identity();
    reflection(0, 0) = -1;
    Eigen::Matrix3d notFinite = Eigen::Matrix3d::Identity();
    notFinite(2, 0) = NAN;
    EXPECT_EQ(test_support::messageOf([&] { SO3::orthonormalize(singular); }),
              "Tavirel Matrix is not a rotation (determinant 0).");
    EXPECT_EQ(test_support::messageOf([&] { SO3::orthonormalize(reflection); }),
              "Tavirel Matrix is not a rotation (determinant -1).");
    EXPECT_EQ(test_support::messageOf([&] { SO3::orthonormalize(notFinite); }),
              "Tavirel Rotation matrix has a non-finite entry.");
}

TEST(RigidTransformLayer, ActionOnPointsDirectionsAndHat) {
    SE3::Tangent a;
    a << 0.3, -1.0, 2.0, 0.4, -0.2, 1.1;
    const SE3 t = SE3::exp(a);
    const Eigen::Vector3d p(0.2, -3.0, 1.5);
    EXPECT_LT((t.rotate(p) - t.so3().matrix() * p).norm(), 1e-15);
    // The fourth component scales the translation: 1 moves a point fully and 0 leaves a direction
    // only rotated. The value 0.5 further down shows that the action is linear in it rather than a
    // switch between two cases.
    const Eigen::Vector4d point = t * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0);
    const Eigen::Vector4d direction = t * Eigen::Vector4d(p.x(), p.y(), p.z(), 0.0);
    EXPECT_LT((point.head<3>() - t * p).norm(), 1e-15);
    EXPECT_EQ(point.w(), 1.0);
    EXPECT_LT((direction.head<3>() - t.rotate(p)).norm(), 1e-15);
    EXPECT_EQ(direction.w(), 0.0);
    EXPECT_LT((t.matrix() * Eigen::Vector4d(p.x(), p.y(), p.z(), 0.5) -
               t * Eigen::Vector4d(p.x(), p.y(), p.z(), 0.5))
                  .norm(),
              1e-15);
    const Eigen::Vector3d w(0.7, -0.1, 0.4);
    // hat turns a cross product into a matrix product, which is also why it must be antisymmetric.
    EXPECT_LT((SO3::hat(w) * p - w.cross(p)).norm(), 1e-16);
    EXPECT_EQ(SO3::hat(w).transpose(), -SO3::hat(w));
    // Checks the block layout: rotation hat at top left, translation in the last column, and a
    // zero bottom row rather than the 0 0 0 1 of a transform.
    const Eigen::Matrix4d twist = SE3::hat(a);
    EXPECT_EQ(Eigen::Matrix3d(twist.topLeftCorner<3, 3>()), SO3::hat(a.tail<3>()));
    EXPECT_EQ(Eigen::Vector3d(twist.topRightCorner<3, 1>()), Eigen::Vector3d(a.head<3>()));
    EXPECT_TRUE(twist.row(3).isZero());
}

// Eigen's constructor takes w first. The rows bracket the 1e-10 limit from both sides, 9e-11
// refused and 2e-10 accepted. NaN compares false with everything, so a plain "norm < 1e-10" test
// would let it through; it must be refused with the same message.
TEST(RigidTransformLayer, RefusesQuaternionsThatGiveNoRotation) {
    const struct {
        Eigen::Quaterniond q;
        bool accepted;
    } cases[] = {
        {Eigen::Quaterniond(0, 0, 0, 0), false},     {Eigen::Quaterniond(5e-11, 0, 0, 0), false},
        {Eigen::Quaterniond(0, 0, 9e-11, 0), false}, {Eigen::Quaterniond(NAN, 0, 0, 0), false},
        {Eigen::Quaterniond(2e-10, 0, 0, 0), true},  {Eigen::Quaterniond(2, 0, 0, 0), true},
    };
    for (const auto& c : cases) {
        const std::string error = test_support::messageOf([&] { SO3 rotation(c.q); });
        if (c.accepted) {
            EXPECT_EQ(error, "<no error>");
            // Accepted quaternions are normalised, whether their length was 2e-10 or 2.
            EXPECT_NEAR(SO3(c.q).unitQuaternion().norm(), 1.0, 1e-15);
        } else {
            EXPECT_NE(error.find("below 1e-10"), std::string::npos) << error;
        }
    }
}

TEST(RigidTransformLayer, AssertionFailureThrowsAndTheProcessGoesOn) {
    testing::internal::CaptureStderr();
    std::string message;
    try {
        const int corners = 3;
        // The condition is false, and its source text must appear in the message exactly as
        // written here.
        RIGCAL_ASSERT(corners > 4);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Tavirel Assertion (corners > 4) failed in ", 0), 0u) << message;
    // TestBody is the method GoogleTest generates for a test, so finding it shows that the
    // enclosing function is reported.
    EXPECT_NE(message.find("TestBody"), std::string::npos) << message;
    EXPECT_NE(message.find("se3_test.cpp:"), std::string::npos) << message;
    EXPECT_EQ(printed.rfind("***** Assertion (corners > 4) failed in ", 0), 0u) << printed;
    EXPECT_NE(printed.find(":\n"), std::string::npos);
    // The message ends with the position after its last colon; the printed text must name the same
    // position, followed by a colon and a newline.
    EXPECT_NE(printed.find("se3_test.cpp:" + message.substr(message.rfind(':') + 1) + ":\n"),
              std::string::npos)
        << printed;
    // Still here: the check did not end the process.
    EXPECT_EQ(tavirel::calibration::format("Iteration %zu/%zu. ", std::size_t(3), std::size_t(10)),
              "Iteration 3/10. ");
    // Long results must come back whole, not cut to some fixed buffer size.
    EXPECT_EQ(tavirel::calibration::format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

}  // namespace
