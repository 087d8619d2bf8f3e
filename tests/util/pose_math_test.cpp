/*
 * Checks the pose helpers against independent references: Eigen's rotations and inverses, the
 * matrix exponential, central differences and values worked out by hand. Quaternions are stored w
 * first, and since q and -q are one rotation, several checks compare only the size of their dot
 * product. Rotation matrices are flattened so that a derivative becomes a 9 x 4 matrix with one
 * column per quaternion component. Where orientations map world to device, the rate helper is
 * given the earlier one first.
 */
#include "util/pose_math.hpp"

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <unsupported/Eigen/MatrixFunctions>

#include "tests/support/finite_difference.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

// Quaternions, w first, of assorted sizes and directions (not all unit).
std::vector<Eigen::Vector4d> sampleQuaternions() {
    // The fourth entry has squared norm 0.95 and the fifth 5.1, while the rest are unit. Tests
    // that need a pure rotation must normalise first.
    std::vector<Eigen::Vector4d> qs = {
        {1, 0, 0, 0}, {0, 1, 0, 0}, {0.5, -0.5, 0.5, 0.5}, {0.9, 0.1, -0.3, 0.2}, {2, 0.3, 0.1, -1},
    };
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 5; ++i) {
        qs.emplace_back(normal(rng), normal(rng), normal(rng), normal(rng));
        qs.back().normalize();
    }
    return qs;
}

// Builds a unit quaternion from the half angle: 0.3 rad about z gives (cos 0.15, 0, 0, sin 0.15).
// The axis may have any length except zero, because it is normalised here.
Eigen::Vector4d axisAngle(double angle, const Eigen::Vector3d& axis) {
    const Eigen::Vector3d u = axis.normalized();
    return Eigen::Vector4d(std::cos(angle / 2), std::sin(angle / 2) * u(0),
                           std::sin(angle / 2) * u(1), std::sin(angle / 2) * u(2));
}

// Entry (r, c) lands at index r + 3c, as Eigen stores matrices by column. The mapped data is
// copied into the returned vector, so the argument may be a temporary.
Eigen::VectorXd flatten(const Eigen::Matrix3d& m) {
    return Eigen::Map<const Eigen::VectorXd>(m.data(), 9);
}

TEST(RotationMatrix, SpecialQuaternions) {
    EXPECT_EQ(util::quaternionToRotationMatrix<double>(Eigen::Vector4d(1, 0, 0, 0)),
              Eigen::Matrix3d::Identity());
    // The conversion does not normalise: entries are quadratic in q, so w = 2 gives 4 times the
    // identity.
    EXPECT_EQ(util::quaternionToRotationMatrix<double>(Eigen::Vector4d(2, 0, 0, 0)),
              Eigen::Matrix3d(4 * Eigen::Matrix3d::Identity()));
    Eigen::Matrix<double, 9, 4> d;
    util::quaternionToRotationMatrixWithDerivative<double>(Eigen::Vector4d(1, 0, 0, 0), d);
    Eigen::Matrix<double, 9, 1> firstColumn;
    // Each diagonal entry contains w², whose derivative at w = 1 is 2, and the diagonal sits at
    // flattened positions 0, 4 and 8.
    firstColumn << 2, 0, 0, 0, 2, 0, 0, 0, 2;
    EXPECT_EQ(d.col(0), firstColumn);
}

TEST(RotationMatrix, UnitQuaternionRotatesLikeEigen) {
    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        const Eigen::Vector4d unit = q.normalized();
        const Eigen::Quaterniond eigen(unit(0), unit(1), unit(2), unit(3));
        EXPECT_TRUE(util::quaternionToRotationMatrix<double>(unit).isApprox(
            eigen.toRotationMatrix(), 1e-12))
            << unit.transpose();
        // Homogeneous form: the squared norm scales the rotation.
        EXPECT_TRUE(util::quaternionToRotationMatrix<double>(q).isApprox(
            q.squaredNorm() * eigen.toRotationMatrix(), 1e-12));
    }
}

TEST(RotationMatrix, DerivativeMatchesCentralDifferences) {
    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        Eigen::Matrix<double, 9, 4> d;
        const Eigen::Matrix3d r = util::quaternionToRotationMatrixWithDerivative<double>(q, d);
        EXPECT_EQ(r, util::quaternionToRotationMatrix<double>(q));
        // The differences change one component of q at a time, which leaves the unit sphere, so f
        // must pass the vector on without normalising it.
        auto f = [](const Eigen::VectorXd& x) {
            return flatten(util::quaternionToRotationMatrix<double>(Eigen::Vector4d(x)));
        };
        EXPECT_TRUE(test_support::jacobianMatches(d, f, q)) << q.transpose();
        // The 3×3 partials are the derivative's columns.
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(flatten(util::rotationMatrixPartial<double>(d, j)),
                      Eigen::VectorXd(d.col(j)));
        }
    }
}

TEST(RotationMatrix, FourPartialsFormMatchesCentralDifferences) {
    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        Eigen::Matrix3d r;
        std::array<Eigen::Matrix3d, 4> partials;
        util::quaternionToRotationMatrixWithDerivative<double>(r, q, partials);
        EXPECT_EQ(r, util::quaternionToRotationMatrix<double>(q));
        // Partial j goes into column j, the layout of the 9 x 4 form, so the same difference check
        // serves both.
        Eigen::Matrix<double, 9, 4> stacked;
        for (int j = 0; j < 4; ++j)
            stacked.col(j) = flatten(partials[j]);
        auto f = [](const Eigen::VectorXd& x) {
            return flatten(util::quaternionToRotationMatrix<double>(Eigen::Vector4d(x)));
        };
        EXPECT_TRUE(test_support::jacobianMatches(stacked, f, q)) << q.transpose();
    }
}

TEST(RotationMatrix, FloatDerivativeAgreesWithDouble) {
    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        Eigen::Matrix<float, 9, 4> df;
        Eigen::Matrix<double, 9, 4> dd;
        const Eigen::Matrix3f rf =
            util::quaternionToRotationMatrixWithDerivative<float>(q.cast<float>(), df);
        const Eigen::Matrix3d rd = util::quaternionToRotationMatrixWithDerivative<double>(q, dd);
        // Single precision over values of size |q|².
        const double tolerance = 1e-6 * (1 + q.squaredNorm());
        EXPECT_LT((rf.cast<double>() - rd).cwiseAbs().maxCoeff(), tolerance);
        EXPECT_LT((df.cast<double>() - dd).cwiseAbs().maxCoeff(), tolerance);
    }
}

TEST(QuaternionFromRotationMatrix, BranchesAndRoundTrip) {
    struct Case {
        Eigen::Matrix3d m;
        Eigen::Vector4d q;
    };
    // The last three are half turns with trace -1, where w = sqrt(1 + trace) / 2 = 0. The vector
    // part cannot then be found by dividing by w, so the conversion has to start from another
    // component. Results are compared exactly, sign included.
    const Case cases[] = {
        {Eigen::Matrix3d::Identity(), {1, 0, 0, 0}},
        {Eigen::Vector3d(1, -1, -1).asDiagonal(), {0, 1, 0, 0}},
        {Eigen::Vector3d(-1, 1, -1).asDiagonal(), {0, 0, 1, 0}},
        {Eigen::Vector3d(-1, -1, 1).asDiagonal(), {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::quaternionFromRotationMatrix(c.m), c.q) << c.m;
    }
    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        const Eigen::Vector4d unit = q.normalized();
        const Eigen::Vector4d back =
            util::quaternionFromRotationMatrix(util::quaternionToRotationMatrix<double>(unit));
        // q and −q are the same rotation.
        EXPECT_NEAR(std::abs(back.dot(unit)), 1.0, 1e-12) << unit.transpose();
    }
}

TEST(PoseConversions, PoseMatrixUsesTheTransposedRotation) {
    // This is a quarter turn about z, whose matrix has first row (0, -1, 0). The expected pose
    // begins with (0, 1, 0) because the rotation is transposed; the position enters the last
    // column unrotated.
    const double c = std::cos(kPi / 4), s = std::sin(kPi / 4);
    const Eigen::Matrix4d pose =
        util::poseToMatrix(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(c, 0, 0, s));
    Eigen::Matrix4d expected;
    expected << 0, 1, 0, 1, -1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1;
    EXPECT_TRUE(pose.isApprox(expected, 1e-15)) << pose;
}

TEST(PoseConversions, InverseIdentities) {
    const Eigen::Vector3d p(0.5, -2, 7);
    const Eigen::Vector4d q = axisAngle(0.8, Eigen::Vector3d(1, 2, -0.5));
    Eigen::Matrix4d m = util::poseToMatrix(Eigen::Vector3d(3, 1, -1), axisAngle(-1.3, {0, 1, 1}));
    m(0, 1) += 0.2;  // a general, non-rigid matrix
    const Eigen::Matrix4d pose = util::poseToMatrix(p, q);

    // It is easy to mistake which factor is inverted: the first call gives pose · m⁻¹, the second
    // m · pose⁻¹. Since m is not rigid, inverting it by a transpose would fail here.
    EXPECT_TRUE(util::poseToMatrixTimesInverse(p, q, m).isApprox(pose * m.inverse(), 1e-12));
    EXPECT_TRUE(util::inversePoseToMatrixTimes(p, q, m).isApprox(m * pose.inverse(), 1e-12));
    EXPECT_TRUE(util::invertRigidTransform(pose).isApprox(pose.inverse(), 1e-12));
    // A zero quaternion describes no rotation; the result is then the identity and m plays no
    // part.
    EXPECT_EQ(util::inversePoseToMatrixTimes(p, Eigen::Vector4d::Zero(), m),
              Eigen::Matrix4d::Identity());

    Eigen::Vector3d p2;
    Eigen::Vector4d q2;
    // The second argument is m · pose, so m⁻¹ cancels m and leaves a rigid pose although m itself
    // is not rigid.
    util::inverseTimesMatrixToPose(m, m * pose, p2, q2);
    EXPECT_TRUE(p2.isApprox(p, 1e-12));
    EXPECT_NEAR(std::abs(q2.dot(q)), 1.0, 1e-12);
}

TEST(AngularVelocity, RotationOverTime) {
    struct Case {
        Eigen::Vector4d later, earlier;
        double dt;
        Eigen::Vector3d omega;
    };
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const Eigen::Vector4d base = axisAngle(0.4, {1, -1, 2});
    // A zero dt gives a zero rate instead of a division by zero. For the negated quaternion, an
    // angle read straight from w would be 2π - 0.3 rather than 0.3, so the sign has to be handled.
    // One radian over 2 s explains the factor 0.5. In the last case the vector part is sin(2e-7),
    // and twice that is 4e-7.
    const Case cases[] = {
        {identity, identity, 0.1, {0, 0, 0}},
        {axisAngle(0.3, {0, 0, 1}), identity, 0.0, {0, 0, 0}},
        {axisAngle(0.3, {0, 0, 1}), identity, 0.5, {0, 0, 0.6}},
        // The same rotation with the other sign of the quaternion.
        {-axisAngle(0.3, {0, 0, 1}), identity, 0.5, {0, 0, 0.6}},
        // Relative rotation conj(earlier) ⊗ later about (1, 2, 2) / 3 by 1 rad.
        {util::quaternionMultiply<double>(base, axisAngle(1.0, {1, 2, 2})), base, 2.0,
         Eigen::Vector3d(1, 2, 2) / 3 * 0.5},
        // Below the small-angle limit the factor is 2.
        {axisAngle(4e-7, {1, 0, 0}), identity, 1.0, {4e-7, 0, 0}},
    };
    for (const Case& c : cases) {
        const Eigen::Vector3d omega =
            util::angularVelocityFromOrientations(c.later, c.earlier, c.dt);
        EXPECT_LT((omega - c.omega).norm(), 1e-12) << omega.transpose();
    }
}

// The closed form of the quaternion step is the matrix exponential of
// −dt/2 Ω(ω), orthogonal, with Ω(ω) q = (0, ω) ⊗ q; a turn at the rate for dt
// is the rotation the angular-velocity helper reads back.
TEST(QuaternionKinematics, StepIsTheExponentialOfTheRateMatrix) {
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    // The tiny and the zero rate test the limit in which sin(|ω| · dt / 2) / |ω| would become 0 /
    // 0.
    const std::vector<Eigen::Vector3d> rates = {
        Eigen::Vector3d(0.3, -1.2, 2.0), Eigen::Vector3d(1e-9, 0, 2e-9), Eigen::Vector3d::Zero()};
    for (const Eigen::Vector3d& w : rates) {
        const double dt = 0.01;
        const Eigen::Matrix4d omega = util::quaternionRateMatrix(w);
        EXPECT_LT((omega * q -
                   util::quaternionMultiply<double>(Eigen::Vector4d(0, w.x(), w.y(), w.z()), q))
                      .norm(),
                  1e-15);
        const Eigen::Matrix4d step = util::quaternionStepMatrix(w, dt);
        const Eigen::Matrix4d reference = (-0.5 * dt * omega).exp();
        EXPECT_LT((step - reference).norm(), 1e-15);
        // Ω is antisymmetric, so its exponential is orthogonal and a step keeps the quaternion's
        // norm.
        EXPECT_LT((step.transpose() * step - Eigen::Matrix4d::Identity()).norm(), 1e-15);
    }
    const Eigen::Vector3d w(0.3, -1.2, 2.0);
    const Eigen::Vector4d later = util::quaternionStepMatrix(w, 0.01) * q;
    // World-to-device orientations, earlier first: the rate in world axes.
    const Eigen::Matrix3d deviceToWorld = util::quaternionToRotationMatrix<double>(q).transpose();
    // The step puts a turn of -w · dt on the left of q, so conj(later) ⊗ q equals conj(q) ⊗ turn(w
    // · dt) ⊗ q. That is the device rate w carried into world axes, with a positive sign because q
    // is passed first.
    EXPECT_LT((util::angularVelocityFromOrientations(q, later, 0.01) - deviceToWorld * w).norm(),
              1e-3);
}

TEST(InverseDepth, ValueJacobianAndSecondDerivatives) {
    // The third coordinate is a divisor and must not be zero; one point has it negative. The first
    // point maps to (1/3, 2/3, 1/3).
    const Eigen::Vector3d points[] = {{1, 2, 3}, {-0.5, 0.25, 0.7}, {4, -3, -2}};
    for (const Eigen::Vector3d& x : points) {
        Eigen::Matrix3d j;
        std::array<Eigen::Matrix3d, 3> h;
        const Eigen::Vector3d v = util::toInverseDepth(x, &j, &h);
        EXPECT_TRUE(v.isApprox(Eigen::Vector3d(x(0) / x(2), x(1) / x(2), 1 / x(2)), 1e-15));
        auto value = [](const Eigen::VectorXd& y) {
            return Eigen::VectorXd(util::toInverseDepth(Eigen::Vector3d(y)));
        };
        EXPECT_TRUE(test_support::jacobianMatches(j, value, x)) << x.transpose();
        for (int k = 0; k < 3; ++k) {
            // Column k of this Jacobian is ∂vec(J)/∂x_k.
            auto jacobianOf = [](const Eigen::VectorXd& y) {
                Eigen::Matrix3d jy;
                util::toInverseDepth(Eigen::Vector3d(y), &jy);
                return flatten(jy);
            };
            // Differencing the analytic Jacobian once loses less precision than differencing the
            // value twice, and that Jacobian has just been checked against the value.
            const Eigen::MatrixXd numeric = test_support::numericJacobian(jacobianOf, x);
            EXPECT_TRUE(flatten(h[k]).isApprox(numeric.col(k), 1e-6)) << "k " << k;
        }
    }
    // Only the value is asked for.
    EXPECT_EQ(util::toInverseDepth(Eigen::Vector3d(2, 4, 2)), Eigen::Vector3d(1, 2, 0.5));
}

TEST(YawAlignment, RemovesTheRelativeHeading) {
    // A rotation about x has no yaw.
    const Eigen::Matrix3d aboutX =
        util::quaternionToRotationMatrix<double>(axisAngle(kPi / 2, {1, 0, 0}));
    EXPECT_TRUE(util::yawRotation(aboutX).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
    const Eigen::Matrix3d aboutZ =
        util::quaternionToRotationMatrix<double>(axisAngle(0.7, {0, 0, 1}));
    EXPECT_TRUE(util::yawRotation(aboutZ).isApprox(aboutZ, 1e-15));

    for (const Eigen::Vector4d& q : sampleQuaternions()) {
        const Eigen::Vector4d a = q.normalized();
        // R(b) = R(a) · Z(φ): b differs from a by a turn about its own z axis.
        const Eigen::Matrix3d rb =
            util::quaternionToRotationMatrix<double>(a) *
            util::quaternionToRotationMatrix<double>(axisAngle(1.1, {0, 0, 1}));
        const Eigen::Vector4d b = util::quaternionFromRotationMatrix(rb);
        // The two orientations differ in heading alone, so aligning b has to remove the full 1.1
        // rad and return a itself, up to sign.
        const Eigen::Vector4d aligned = util::alignOrientationYaw(a, b);
        EXPECT_NEAR(std::abs(aligned.dot(a)), 1.0, 1e-12) << a.transpose();
    }
}

TEST(Slerp, EndsAndMidpoint) {
    const Eigen::Vector4d q0(1, 0, 0, 0);
    const Eigen::Vector4d q1 = axisAngle(1.0, {0, 1, 0});
    EXPECT_TRUE(util::slerp(q0, q1, 0).isApprox(q0, 1e-15));
    EXPECT_TRUE(util::slerp(q0, q1, 1).isApprox(q1, 1e-15));
    EXPECT_TRUE(util::slerp(q0, q1, 0.5).isApprox(axisAngle(0.5, {0, 1, 0}), 1e-15));
    // The shorter arc: −q1 is the same rotation.
    const Eigen::Vector4d mid = util::slerp(q0, -q1, 0.5);
    // The dot product of q0 and -q1 is -cos 0.5, which is negative, so one end has to be negated
    // before interpolating; otherwise the midpoint would lie on the long arc.
    EXPECT_NEAR(std::abs(mid.dot(axisAngle(0.5, {0, 1, 0}))), 1.0, 1e-15);
}

TEST(StandardDeviation, SampleFormula) {
    // The mean is 2.5 and the squared deviations sum to 2.25 + 0.25 + 0.25 + 2.25 = 5, divided by
    // n - 1 = 3. A single value would make that divisor zero, and an empty list has no mean, so
    // both give 0.
    EXPECT_DOUBLE_EQ(util::standardDeviation({1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
    EXPECT_EQ(util::standardDeviation({5}), 0.0);
    EXPECT_EQ(util::standardDeviation({}), 0.0);
}

}  // namespace

// The engine's orientations are world-to-device; passed earlier first they give
// the device's rate in world axes, the convention of every output.
TEST(AngularVelocity, WorldRateOfWorldToDeviceOrientations) {
    const Eigen::Vector3d omegaWorld(0.3, -0.2, 0.5);
    const Eigen::Matrix3d deviceToWorld0 =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    const double dt = 0.05;
    // The turn by ω · dt multiplies from the left and so acts in world axes; on the right it would
    // be a turn in device axes.
    const Eigen::Matrix3d deviceToWorld1 =
        Eigen::AngleAxisd(omegaWorld.norm() * dt, omegaWorld.normalized()).toRotationMatrix() *
        deviceToWorld0;
    const Eigen::Vector4d q0 =
        util::quaternionFromRotationMatrix(Eigen::Matrix3d(deviceToWorld0.transpose()));
    const Eigen::Vector4d q1 =
        util::quaternionFromRotationMatrix(Eigen::Matrix3d(deviceToWorld1.transpose()));
    // conj(q1) ⊗ q0 corresponds to deviceToWorld1 · deviceToWorld0ᵀ, which is the turn just
    // applied. Swapping the arguments would negate the rate.
    EXPECT_LT((util::angularVelocityFromOrientations(q0, q1, dt) - omegaWorld).norm(), 1e-9);
}
