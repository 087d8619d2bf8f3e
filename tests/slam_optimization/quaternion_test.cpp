#include "slam/optimization/quaternion.hpp"
#include "slam/optimization/residual_math.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/finite_difference.hpp"
#include "tests/support/residual_block_check.hpp"

namespace {

using namespace slam::optimization;

constexpr double kPi = 3.14159265358979323846;

template <class T>
class QuaternionTest : public ::testing::Test {
public:
    // Rounding of one operation chain in T.
    static double tolerance() { return std::is_same<T, float>::value ? 2e-6 : 1e-14; }
};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(QuaternionTest, Scalars);

Eigen::Vector4d asVector(const Eigen::Quaterniond& q) {
    return q.coeffs();
}

// Rotation vectors of the edge-case table: the log of their exponential is
// `expectedLog`, within `relative` of its norm (or absolutely for zero).
struct RotationVectorCase {
    const char* name;
    Eigen::Vector3d v;
    Eigen::Vector3d expectedLog;
    double relative;  // beyond the precision's own rounding
};

std::vector<RotationVectorCase> rotationVectorCases() {
    const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
    const double beyond = kPi + 0.5;
    return {
        {"zero", Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 0},
        {"tiny 1e-9", 1e-9 * axis, 1e-9 * axis, 0},
        {"series edge 1e-5", Eigen::Vector3d(1e-5, 0, 0), Eigen::Vector3d(1e-5, 0, 0), 0},
        {"small 1e-3", 1e-3 * axis, 1e-3 * axis, 0},
        {"0.0089", 0.0089 * axis, 0.0089 * axis, 0},
        {"generic 1.2", 1.2 * axis, 1.2 * axis, 0},
        {"near pi", (kPi - 1e-3) * axis, (kPi - 1e-3) * axis, 0},
        {"beyond pi", beyond * axis, beyond * (1 - 2 * kPi / beyond) * axis, 0},
    };
}

TYPED_TEST(QuaternionTest, ExpLogEdgeCases) {
    using T = TypeParam;
    const double tol = this->tolerance();
    for (const auto& c : rotationVectorCases()) {
        SCOPED_TRACE(c.name);
        const Quaternion<T> q = quaternionExp<T>(c.v.cast<T>());
        const Eigen::Quaterniond reference =
            c.v.norm() > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(c.v.norm(), c.v.normalized()))
                           : Eigen::Quaterniond::Identity();
        EXPECT_LE((q.template cast<double>() - asVector(reference)).norm(), 4 * tol);
        EXPECT_LE((quaternionLog(q).template cast<double>() - c.expectedLog).norm(),
                  c.relative * c.expectedLog.norm() + 8 * tol);
        // −q is the same rotation and has the same log.
        EXPECT_LE((quaternionLog<T>(-q).template cast<double>() - c.expectedLog).norm(),
                  c.relative * c.expectedLog.norm() + 8 * tol);
    }
}

// The log against the exact rotation vector of the quaternion it is given
// (atan2 in long double), across angles from 1e-7 rad to nearly π: within a
// few units of rounding of T everywhere. The first-order form that the log
// took below 0.5° was off by up to 3.3e-6, and deriving the angle from w
// alone lost about two digits in float between 0.5° and 6° (4e-5).
TYPED_TEST(QuaternionTest, LogIsAccurateAtEveryAngle) {
    using T = TypeParam;
    const double epsilon = std::numeric_limits<T>::epsilon();
    const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
    double worst = 0, worstAngle = 0;
    for (int i = 0; i <= 4000; ++i) {
        const double angle = 1e-7 * std::pow(3.1 / 1e-7, i / 4000.0);
        const long double half = static_cast<long double>(angle) / 2;
        Quaternion<T> q;
        for (int k = 0; k < 3; ++k)
            q(k) = T(std::sin(half) * static_cast<long double>(axis(k)));
        q(3) = T(std::cos(half));
        for (const Quaternion<T>& sample : {q, Quaternion<T>(-q)}) {
            const Vector3<T> log = quaternionLog<T>(sample);
            // Of whichever sign has w ≥ 0: the same for both.
            const long double n = std::sqrt(static_cast<long double>(q(0)) * q(0) +
                                            static_cast<long double>(q(1)) * q(1) +
                                            static_cast<long double>(q(2)) * q(2));
            const long double scale = 2 * std::atan2(n, static_cast<long double>(q(3))) / n;
            long double error = 0;
            for (int k = 0; k < 3; ++k) {
                const long double e = log(k) - scale * q(k);
                error += e * e;
            }
            const double relative = static_cast<double>(std::sqrt(error) / (scale * n));
            if (relative > worst) {
                worst = relative;
                worstAngle = angle;
            }
        }
    }
    EXPECT_LE(worst, 4 * epsilon) << "at " << worstAngle << " rad";
}

TYPED_TEST(QuaternionTest, ExpOfZeroAndOfPi) {
    using T = TypeParam;
    Eigen::Matrix<T, 4, 3> jacobian;
    EXPECT_EQ(quaternionExp<T>(Vector3<T>::Zero(), &jacobian), Quaternion<T>(0, 0, 0, 1));
    Eigen::Matrix<T, 4, 3> half = Eigen::Matrix<T, 4, 3>::Zero();
    half.template topRows<3>().diagonal().setConstant(T(0.5));
    EXPECT_EQ(jacobian, half);

    const Quaternion<T> pi = quaternionExp<T>(Vector3<T>(0, 0, T(kPi)));
    EXPECT_EQ(pi(0), T(0));
    EXPECT_EQ(pi(1), T(0));
    EXPECT_NEAR(pi(2), 1, this->tolerance());
    EXPECT_EQ(pi(3), std::cos(T(kPi) / T(2)));
}

TYPED_TEST(QuaternionTest, ExpSeriesAndClosedFormMeetAtEpsilon) {
    using T = TypeParam;
    // |v|² equal to ε² takes the closed form, one step below the series.
    const T atEdge = T(1e-5);
    const T below = std::nextafter(atEdge, T(0));
    Eigen::Matrix<T, 4, 3> closedJacobian, seriesJacobian;
    const Quaternion<T> closed = quaternionExp<T>(Vector3<T>(atEdge, 0, 0), &closedJacobian);
    const Quaternion<T> series = quaternionExp<T>(Vector3<T>(below, 0, 0), &seriesJacobian);
    // The series' scalar-row constant −¼ against the closed form's −e/2
    // differ by about |v|²/96, far below rounding.
    EXPECT_LE((closed - series).cwiseAbs().maxCoeff(), 2 * this->tolerance());
    EXPECT_LE((closedJacobian - seriesJacobian).cwiseAbs().maxCoeff(), 2 * this->tolerance());
    const T s2 = below * below;
    EXPECT_EQ(series(3), T(1) - s2 / T(8));  // the series branch
    EXPECT_EQ(closed(3), std::cos(atEdge / T(2)));
}

TYPED_TEST(QuaternionTest, LogOfIdentityAndOfHalfTurns) {
    using T = TypeParam;
    EXPECT_EQ(quaternionLog<T>(Quaternion<T>(0, 0, 0, 1)), Vector3<T>::Zero());
    EXPECT_EQ(quaternionLog<T>(Quaternion<T>(0, 0, 0, -1)), Vector3<T>::Zero());
    // w = 0: a half turn, π times the axis.
    const Vector3<T> axis = Vector3<T>(T(0.6), T(0), T(0.8));
    const Vector3<T> log = quaternionLog<T>(Quaternion<T>(axis(0), axis(1), axis(2), T(0)));
    EXPECT_LE((log - T(kPi) * axis).norm(), 4 * this->tolerance());
    // Near π, q and −q give the same rotation vector of norm just below π.
    const T w = T(1e-4);
    const T sine = std::sqrt(T(1) - w * w);
    const Quaternion<T> q(sine * axis(0), sine * axis(1), sine * axis(2), w);
    const Vector3<T> nearPi = quaternionLog<T>(q);
    EXPECT_NEAR(nearPi.norm(), 2 * std::acos(1e-4), 8 * this->tolerance());
    EXPECT_LE((quaternionLog<T>(-q) - nearPi).norm(), 8 * this->tolerance());
}

TYPED_TEST(QuaternionTest, LogDifferenceInvertsTheIncrement) {
    using T = TypeParam;
    test_support::RandomInputs random(11);
    for (const double size : {0.0, 1e-7, 1e-3, 0.5, 1.5}) {
        SCOPED_TRACE(size);
        const Eigen::Vector4d b = random.orientation();
        const Eigen::Vector3d d = size * random.vector3(1).normalized();
        const Eigen::Vector4d a = test_support::incrementOrientation(b.data(), d);
        const Vector3<T> result = quaternionLogDifference<T>(a.cast<T>(), b.cast<T>());
        EXPECT_LE((result.template cast<double>() - d).norm(), 16 * this->tolerance());
        // −a is the same rotation.
        EXPECT_LE((quaternionLogDifference<T>(-a.cast<T>(), b.cast<T>()) - result).norm(),
                  8 * this->tolerance());
    }
}

TYPED_TEST(QuaternionTest, LogDifferenceOfEqualQuaternions) {
    using T = TypeParam;
    const Quaternion<T> a = test_support::RandomInputs(5).orientation().cast<T>();
    Eigen::Matrix<T, 3, 4> jacobian;
    EXPECT_LE(quaternionLogDifference(a, a, &jacobian).norm(), 4 * this->tolerance());
    const Eigen::Matrix<T, 3, 4> expected =
        quaternionLeftMatrix(quaternionConjugate(a)).template topRows<3>();
    EXPECT_LE((jacobian - expected).cwiseAbs().maxCoeff(), 4 * this->tolerance());
    // For the identity: [I₃ | 0].
    quaternionLogDifference<T>(Quaternion<T>(0, 0, 0, 1), Quaternion<T>(0, 0, 0, 1), &jacobian);
    Eigen::Matrix<T, 3, 4> identity = Eigen::Matrix<T, 3, 4>::Zero();
    identity.template leftCols<3>().setIdentity();
    EXPECT_EQ(jacobian, identity);
}

TYPED_TEST(QuaternionTest, ProductMatricesAndPlusJacobian) {
    using T = TypeParam;
    test_support::RandomInputs random(3);
    const Quaternion<T> q = random.vector(4, 1).cast<T>();
    const Quaternion<T> p = random.vector(4, 1).cast<T>();
    const double tol = 8 * this->tolerance();
    EXPECT_LE((quaternionLeftMatrix(q) * p - quaternionMultiply(q, p)).norm(), tol);
    EXPECT_LE((quaternionRightMatrix(q) * p - quaternionMultiply(p, q)).norm(), tol);
    EXPECT_LE((quaternionLeftMatrix(q) * p - quaternionRightMatrix(p) * q).norm(), tol);

    Eigen::Matrix<T, 4, 3> identityTop = Eigen::Matrix<T, 4, 3>::Zero();
    identityTop.template topRows<3>().setIdentity();
    EXPECT_EQ(quaternionPlusJacobian<T>(Quaternion<T>(0, 0, 0, 1)), identityTop);
    EXPECT_EQ(quaternionPlusJacobian<T>(-q), -quaternionPlusJacobian<T>(q));
}

TYPED_TEST(QuaternionTest, RotationMatrixEdgeCases) {
    using T = TypeParam;
    const double tol = 8 * this->tolerance();
    Eigen::Matrix<T, 9, 4> jacobian;
    EXPECT_EQ(rotationMatrixWithJacobian<T>(Quaternion<T>(0, 0, 0, 1), jacobian),
              (Eigen::Matrix<T, 3, 3>::Identity()));

    const T theta = T(0.7);
    const Eigen::Matrix<T, 3, 3> rz = rotationMatrixWithJacobian<T>(
        Quaternion<T>(0, 0, std::sin(theta / 2), std::cos(theta / 2)), jacobian);
    EXPECT_NEAR(rz(1, 0), std::sin(theta), tol);
    EXPECT_LE((rz.template cast<double>() -
               Eigen::AngleAxisd(double(theta), Eigen::Vector3d::UnitZ()).toRotationMatrix())
                  .norm(),
              tol);

    test_support::RandomInputs random(8);
    const Quaternion<T> q = random.orientation().cast<T>();
    const Eigen::Matrix<T, 3, 3> c = rotationMatrixWithJacobian(q, jacobian);
    for (const T k : {T(-1), T(2), T(0.5)}) {
        Eigen::Matrix<T, 9, 4> scaledJacobian;
        const Eigen::Matrix<T, 3, 3> scaled =
            rotationMatrixWithJacobian<T>(Quaternion<T>(k * q), scaledJacobian);
        EXPECT_LE((scaled - k * k * c).norm(), tol);
        EXPECT_LE((scaledJacobian - k * jacobian).norm(), tol);  // linear in q
    }
    // C·v is the vector part of q ⊗ (v, 0) ⊗ q*, and the rotation without a matrix.
    const Vector3<T> v = random.vector3(2).cast<T>();
    const Quaternion<T> rotated = quaternionMultiply(
        quaternionMultiply(q, Quaternion<T>(v(0), v(1), v(2), T(0))), quaternionConjugate(q));
    EXPECT_LE((c * v - rotated.template head<3>()).norm(), tol);
    EXPECT_LE((c * v - quaternionRotate(q, v)).norm(), tol);
    EXPECT_LE((c - unitQuaternionRotationMatrix(q)).norm(), tol);
}

TYPED_TEST(QuaternionTest, DerivativeProductsFromTheQuaternionMatchTheDerivativeMatrix) {
    // (∂C/∂q_j)ᵀ·u formed from q's components, as the reprojection Jacobians
    // form it, against the products with the 9×4 derivative, also for
    // quaternions that are not unit.
    using T = TypeParam;
    test_support::RandomInputs random(12);
    for (const double scale : {1.0, 0.5, -2.0}) {
        const Quaternion<T> q = (scale * random.orientation()).cast<T>();
        const Vector3<T> u = random.vector3(3).cast<T>();
        Eigen::Matrix<T, 9, 4> derivative;
        rotationMatrixWithJacobian(q, derivative);
        const Eigen::Matrix<T, 3, 4> expected =
            detail::rotationDerivativeTransposeTimes(derivative, u);
        EXPECT_LE((detail::rotationDerivativeTransposeTimes(q, u) - expected).norm(),
                  4 * this->tolerance() * (1 + expected.norm()))
            << scale;
    }
}

// Analytic Jacobians against central differences (double instance) and the
// float instance against the double one.
struct JacobianCase {
    const char* name;
    Eigen::Vector3d v;  // the rotation vector of the quaternion at which to differentiate
};

const JacobianCase kJacobianCases[] = {
    {"tiny", Eigen::Vector3d(2e-6, -1e-6, 3e-6)},
    {"small-angle series", Eigen::Vector3d(0.002, 0.003, -0.001)},
    {"generic", Eigen::Vector3d(0.4, -0.9, 0.3)},
    {"near pi", Eigen::Vector3d(0, 0.6, 0.8) * (kPi - 0.01)},
    {"beyond pi", Eigen::Vector3d(0.8, 0, 0.6) * (kPi + 0.4)},
};

TEST(QuaternionJacobianTest, ExpLogAndLogDifferenceMatchCentralDifferences) {
    const Eigen::Vector4d b = test_support::RandomInputs(21).orientation();
    for (const auto& c : kJacobianCases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix<double, 4, 3> expJacobian;
        const Eigen::Vector4d q = quaternionExp<double>(c.v, &expJacobian);
        EXPECT_TRUE(test_support::jacobianMatches(
            expJacobian,
            [](const Eigen::VectorXd& v) -> Eigen::VectorXd {
                return quaternionExp<double>(v.head<3>());
            },
            c.v, 1e-8, 1e-6));

        // The log and its Jacobian, in the series as in the closed form.
        Eigen::Matrix<double, 3, 4> logJacobian;
        quaternionLog<double>(q, &logJacobian);
        EXPECT_TRUE(test_support::jacobianMatches(
            logJacobian,
            [](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return quaternionLog<double>(x.head<4>());
            },
            q, 1e-6, 1e-5, 1e-7));

        const Eigen::Vector4d a = quaternionMultiply<double>(b, q);
        Eigen::Matrix<double, 3, 4> differenceJacobian;
        quaternionLogDifference<double>(a, b, &differenceJacobian);
        EXPECT_TRUE(test_support::jacobianMatches(
            differenceJacobian,
            [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return quaternionLogDifference<double>(x.head<4>(), b);
            },
            a, 1e-6, 1e-5, 1e-7));

        // The plus Jacobian is the derivative of q ⊗ exp(2d) at d = 0.
        EXPECT_TRUE(test_support::jacobianMatches(
            quaternionPlusJacobian<double>(q),
            [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
                return test_support::incrementOrientation(q.data(), d.head<3>());
            },
            Eigen::Vector3d::Zero(), 1e-8, 1e-6));

        Eigen::Matrix<double, 9, 4> rotationJacobian;
        rotationMatrixWithJacobian<double>(q, rotationJacobian);
        EXPECT_TRUE(test_support::jacobianMatches(
            rotationJacobian,
            [](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                Eigen::Matrix<double, 9, 4> unused;
                const Eigen::Matrix3d m = rotationMatrixWithJacobian<double>(x.head<4>(), unused);
                return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data());
            },
            q, 1e-8, 1e-6));

        // Single precision gives the same Jacobians to its rounding.
        Eigen::Matrix<float, 4, 3> expFloat;
        quaternionExp<float>(c.v.cast<float>(), &expFloat);
        EXPECT_LE((expFloat.cast<double>() - expJacobian).cwiseAbs().maxCoeff(), 1e-5);
        Eigen::Matrix<float, 3, 4> differenceFloat;
        quaternionLogDifference<float>(a.cast<float>(), b.cast<float>(), &differenceFloat);
        EXPECT_LE((differenceFloat.cast<double>() - differenceJacobian).cwiseAbs().maxCoeff(),
                  2e-3 * std::max(1.0, differenceJacobian.cwiseAbs().maxCoeff()));
    }
}

}  // namespace
