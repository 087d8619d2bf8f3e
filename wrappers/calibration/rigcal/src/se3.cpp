#include "rigcal/se3.hpp"

#include <cmath>

#include "rigcal/assert.hpp"
#include "util/error.hpp"
#include "util/kabsch.hpp"

namespace rigcal {
namespace {

// (1 − cos θ) / θ² and (θ − sin θ) / θ³ of the left Jacobian V = I + a W + b W².
// Both lose digits to cancellation near 0, so there they come from their
// series (the first neglected term is below 1e-20 for θ < kSe3SeriesAngle).
void leftJacobianCoefficients(double theta, double& a, double& b) {
    const double t2 = theta * theta;
    if (theta < kSe3SeriesAngle) {
        a = 0.5 - t2 / 24.0 * (1.0 - t2 / 30.0 * (1.0 - t2 / 56.0 * (1.0 - t2 / 90.0)));
        b = 1.0 / 6.0 - t2 / 120.0 * (1.0 - t2 / 42.0 * (1.0 - t2 / 72.0 * (1.0 - t2 / 110.0)));
        return;
    }
    const double half = std::sin(theta / 2);
    a = 2.0 * half * half / t2;
    b = (theta - std::sin(theta)) / (t2 * theta);
}

// c of V⁻¹ = I − W / 2 + c W²: (1 − (θ / 2) cot(θ / 2)) / θ².
double inverseLeftJacobianCoefficient(double theta) {
    const double t2 = theta * theta;
    if (theta < kSe3SeriesAngle) {
        // 1/12 + θ²/720 + θ⁴/30240 + θ⁶/1209600 + θ⁸/47900160
        return 1.0 / 12.0 +
               t2 * (1.0 / 720.0 + t2 * (1.0 / 30240.0 + t2 * (1.0 / 1209600.0 + t2 / 47900160.0)));
    }
    const double half = theta / 2;
    return (1.0 - half * std::cos(half) / std::sin(half)) / t2;
}

// How far past π a logarithm's rounding may carry an angle that the inverse
// Jacobians still take.
constexpr double kInverseJacobianAngleSlack = 1e-10;

// a of the inverse Jacobians I ∓ Φ/2 + a·Φ². The closed form
// 1/θ² − (1 + cos θ)/(2θ sin θ) is written with (1 + cos θ)/sin θ = cot(θ/2),
// which stays exact up to π and beyond, where the quotient of two vanishing
// terms would lose every digit.
double inverseJacobianSquareCoefficient(const Eigen::Vector3d& phi) {
    const double theta2 = phi.squaredNorm();
    if (theta2 <= kSo3JacobianSeriesSquaredAngle)
        return 1.0 / 12.0;
    const double phi_norm = std::sqrt(theta2);
    if (!(phi_norm <= M_PI + kInverseJacobianAngleSlack))
        reportAssertionFailure("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()",
                               __PRETTY_FUNCTION__, __FILE__, __LINE__);
    const double half = phi_norm / 2;
    return 1.0 / theta2 - std::cos(half) / (2.0 * phi_norm * std::sin(half));
}

// J_l and J_r differ in the sign of the Φ term only.
Eigen::Matrix3d exponentialJacobian(const Eigen::Vector3d& phi, double sign) {
    const Eigen::Matrix3d w = SO3::hat(phi);
    const double theta2 = phi.squaredNorm();
    if (theta2 <= kSo3JacobianSeriesSquaredAngle)
        return Eigen::Matrix3d::Identity() + sign * w / 2.0 + w * w / 6.0;
    const double theta = std::sqrt(theta2);
    // 2 sin²(θ/2) = 1 − cos θ without the cancellation at small θ.
    const double half = std::sin(theta / 2);
    return Eigen::Matrix3d::Identity() + sign * (2.0 * half * half / theta2) * w +
           ((theta - std::sin(theta)) / (theta2 * theta)) * w * w;
}

}  // namespace

Eigen::Matrix3d leftJacobianSO3(const Eigen::Vector3d& phi) {
    return exponentialJacobian(phi, 1.0);
}

Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d& phi) {
    return exponentialJacobian(phi, -1.0);
}

Eigen::Matrix3d leftJacobianInvSO3(const Eigen::Vector3d& phi) {
    const Eigen::Matrix3d w = SO3::hat(phi);
    return Eigen::Matrix3d::Identity() - w / 2.0 + inverseJacobianSquareCoefficient(phi) * w * w;
}

Eigen::Matrix3d rightJacobianInvSO3(const Eigen::Vector3d& phi) {
    const Eigen::Matrix3d w = SO3::hat(phi);
    return Eigen::Matrix3d::Identity() + w / 2.0 + inverseJacobianSquareCoefficient(phi) * w * w;
}

SO3::SO3(const Eigen::Quaterniond& quaternion) {
    const double norm = quaternion.norm();
    if (!(norm >= kMinQuaternionNorm) || !std::isfinite(norm))
        util::throwHostError("Quaternion norm %g is below 1e-10: it gives no rotation.", norm);
    q = Eigen::Quaterniond(quaternion.coeffs() / norm);
}

Eigen::Matrix3d SO3::orthonormalize(const Eigen::Matrix3d& matrix) {
    if (!matrix.allFinite())
        util::throwHostError("Rotation matrix has a non-finite entry.");
    // A reflection's nearest orthogonal matrix is a reflection; the nearest
    // rotation would turn one axis round, which is no repair of drift.
    const double determinant = matrix.determinant();
    if (!(determinant > 0))
        util::throwHostError("Matrix is not a rotation (determinant %g).", determinant);
    // The R maximising trace(Rᵀ·M) = Σ mₖᵀ·R·eₖ over the columns mₖ of M is
    // the alignment of the unit axes eₖ onto them: Kabsch of H = Σ eₖ·mₖᵀ = Mᵀ.
    return util::kabschRotation<double>(matrix.transpose());
}

SO3 SO3::fromMatrix(const Eigen::Matrix3d& matrix) {
    return SO3(Eigen::Quaterniond(orthonormalize(matrix)));
}

SO3 SO3::exp(const Tangent& omega) {
    // A step of a degenerate solve; its rotation would be NaN throughout.
    const bool finite_rotation_vector = omega.allFinite();
    RIGCAL_ASSERT(finite_rotation_vector);
    const double theta = omega.norm();
    double imaginary, real;
    if (theta < kSo3SeriesAngle) {
        const double t2 = theta * theta;
        imaginary = 0.5 - t2 / 48.0 + t2 * t2 / 3840.0;
        real = 1.0 - t2 / 8.0 + t2 * t2 / 384.0;
    } else {
        imaginary = std::sin(theta / 2) / theta;
        real = std::cos(theta / 2);
    }
    SO3 result;
    result.q = Eigen::Quaterniond(real, imaginary * omega.x(), imaginary * omega.y(),
                                  imaginary * omega.z());
    result.q.normalize();
    return result;
}

SO3::Tangent SO3::log() const {
    // q and −q are the same rotation; w ≥ 0 gives the angle in [0, π].
    const double sign = q.w() < 0 ? -1.0 : 1.0;
    const double w = sign * q.w();
    const Eigen::Vector3d v = sign * q.vec();
    const double n = v.norm();
    double factor;
    if (n < kSo3SeriesAngle / 2) {
        // 2 atan(n / w) / n = (2 / w) (1 − n² / (3 w²) + n⁴ / (5 w⁴)).
        const double r2 = n * n / (w * w);
        factor = 2.0 / w * (1.0 - r2 / 3.0 + r2 * r2 / 5.0);
    } else {
        factor = 2.0 * std::atan2(n, w) / n;
    }
    return factor * v;
}

SO3 SO3::operator*(const SO3& other) const {
    SO3 result;
    result.q = (q * other.q).normalized();
    return result;
}

Eigen::Vector3d SO3::operator*(const Eigen::Vector3d& point) const {
    return q * point;
}

SO3 SO3::inverse() const {
    SO3 result;
    result.q = q.conjugate();
    return result;
}

Eigen::Matrix3d SO3::matrix() const {
    return q.toRotationMatrix();
}

Eigen::Matrix3d SO3::hat(const Tangent& omega) {
    Eigen::Matrix3d w;
    w << 0, -omega.z(), omega.y(), omega.z(), 0, -omega.x(), -omega.y(), omega.x(), 0;
    return w;
}

SE3 SE3::fromMatrix(const Eigen::Matrix4d& matrix) {
    return SE3(SO3::fromMatrix(matrix.topLeftCorner<3, 3>()), matrix.topRightCorner<3, 1>());
}

util::SE3 SE3::toUtil() const {
    return util::SE3(translationPart, unitQuaternion());
}

SE3 SE3::exp(const Tangent& xi) {
    const Eigen::Vector3d upsilon = xi.head<3>(), omega = xi.tail<3>();
    const double theta = omega.norm();
    double a, b;
    leftJacobianCoefficients(theta, a, b);
    const Eigen::Matrix3d w = SO3::hat(omega);
    const Eigen::Matrix3d v = Eigen::Matrix3d::Identity() + a * w + b * w * w;
    return SE3(SO3::exp(omega), v * upsilon);
}

SE3::Tangent SE3::log() const {
    const Eigen::Vector3d omega = rotationPart.log();
    const double theta = omega.norm();
    const Eigen::Matrix3d w = SO3::hat(omega);
    const Eigen::Matrix3d vInverse =
        Eigen::Matrix3d::Identity() - 0.5 * w + inverseLeftJacobianCoefficient(theta) * w * w;
    Tangent xi;
    xi.head<3>() = vInverse * translationPart;
    xi.tail<3>() = omega;
    return xi;
}

SE3 SE3::operator*(const SE3& other) const {
    return SE3(rotationPart * other.rotationPart,
               translationPart + rotationPart * other.translationPart);
}

Eigen::Vector3d SE3::operator*(const Eigen::Vector3d& point) const {
    return rotationPart * point + translationPart;
}

Eigen::Vector4d SE3::operator*(const Eigen::Vector4d& point) const {
    Eigen::Vector4d result;
    result.head<3>() = rotationPart * point.head<3>() + point.w() * translationPart;
    result.w() = point.w();
    return result;
}

Eigen::Vector3d SE3::rotate(const Eigen::Vector3d& direction) const {
    return rotationPart * direction;
}

Eigen::Matrix<double, 6, 6> SE3::Adj() const {
    const Eigen::Matrix3d r = rotationPart.matrix();
    Eigen::Matrix<double, 6, 6> adjoint;
    adjoint.topLeftCorner<3, 3>() = r;
    adjoint.topRightCorner<3, 3>() = SO3::hat(translationPart) * r;
    adjoint.bottomLeftCorner<3, 3>().setZero();
    adjoint.bottomRightCorner<3, 3>() = r;
    return adjoint;
}

void SE3::applyIncrement(const Tangent& delta) {
    const bool finite_increment = delta.allFinite();
    RIGCAL_ASSERT(finite_increment);
    translationPart += rotationPart * delta.head<3>();
    rotationPart = rotationPart * SO3::exp(delta.tail<3>());
}

Eigen::Matrix4d SE3::hat(const Tangent& xi) {
    Eigen::Matrix4d twist = Eigen::Matrix4d::Zero();
    twist.topLeftCorner<3, 3>() = SO3::hat(xi.tail<3>());
    twist.topRightCorner<3, 1>() = xi.head<3>();
    return twist;
}

SE3 SE3::inverse() const {
    const SO3 inverseRotation = rotationPart.inverse();
    return SE3(inverseRotation, -(inverseRotation * translationPart));
}

Eigen::Matrix4d SE3::matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotationPart.matrix();
    m.topRightCorner<3, 1>() = translationPart;
    return m;
}

}  // namespace rigcal
