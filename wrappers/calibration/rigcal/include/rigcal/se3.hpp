#ifndef TAVIREL_RIGCAL_SE3_HPP
#define TAVIREL_RIGCAL_SE3_HPP

// The rigid-transform layer of the calibration code: rotations (SO3) and rigid
// transforms (SE3) in double precision on Eigen, with the exponential and
// logarithm maps exact to rounding over the whole range of angles, 0 to π.
// Tangent vectors of SE3 are (translation part υ, rotation part ω). Quaternions
// are stored x, y, z, w as util::SE3 and the calibration files keep them.
// Values; any thread.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/se3.hpp"

namespace rigcal {

// Below this norm a quaternion gives no rotation: SO3 refuses it.
constexpr double kMinQuaternionNorm = 1e-10;

class SO3 {
public:
    using Tangent = Eigen::Vector3d;

    SO3() = default;
    // Divides the quaternion by its norm. Throws (calibration tool error
    // convention) when the norm is below kMinQuaternionNorm or not finite.
    explicit SO3(const Eigen::Quaterniond& quaternion);

    // The rotation nearest (in the Frobenius sense) to a nearly orthogonal
    // matrix, which removes the drift that products and sums leave. Throws
    // (calibration tool error convention) when the matrix has a non-finite
    // entry or no rotation near it (a reflection, or a singular matrix).
    static Eigen::Matrix3d orthonormalize(const Eigen::Matrix3d& matrix);
    // From a 3×3 matrix that is close to a rotation, through orthonormalize.
    static SO3 fromMatrix(const Eigen::Matrix3d& matrix);

    // A non-finite ω is an internal consistency failure
    // (rigcal::reportAssertionFailure).
    static SO3 exp(const Tangent& omega);
    // The rotation vector, of norm in [0, π].
    Tangent log() const;

    SO3 operator*(const SO3& other) const;
    Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
    SO3 inverse() const;

    Eigen::Matrix3d matrix() const;
    const Eigen::Quaterniond& unitQuaternion() const { return q; }

    // [ω]×: hat(ω)·v = ω × v.
    static Eigen::Matrix3d hat(const Tangent& omega);

private:
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};

class SE3 {
public:
    using Tangent = Eigen::Matrix<double, 6, 1>;

    SE3() = default;
    SE3(const SO3& rotation, const Eigen::Vector3d& translation)
        : rotationPart(rotation), translationPart(translation) {}
    // The quaternion is normalised (throws as SO3 does).
    SE3(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation)
        : rotationPart(rotation), translationPart(translation) {}

    // From a 4×4 matrix: rotation block re-orthonormalised as SO3::fromMatrix,
    // translation from the last column; the last row is not read.
    static SE3 fromMatrix(const Eigen::Matrix4d& matrix);
    static SE3 fromUtil(const util::SE3& pose) { return SE3(pose.rotation, pose.translation); }
    util::SE3 toUtil() const;

    static SE3 exp(const Tangent& xi);
    Tangent log() const;

    SE3 operator*(const SE3& other) const;
    // R·p + t.
    Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
    // A homogeneous point (x, y, z, w) → (R·p + w·t, w): w = 0 is a direction.
    Eigen::Vector4d operator*(const Eigen::Vector4d& point) const;
    // R·d: a direction turns and does not move.
    Eigen::Vector3d rotate(const Eigen::Vector3d& direction) const;
    SE3 inverse() const;

    // The adjoint in this tangent order (translation first):
    // [R, [t]×·R; 0, R], so that T·exp(ξ)·T⁻¹ = exp(Adj()·ξ).
    Eigen::Matrix<double, 6, 6> Adj() const;

    // The optimisers' step T ← T·Δ for Δ = (v, ω): the rotation becomes
    // R·exp(ω) and the translation R·v + t. Δ is the rigid transform with
    // rotation exp(ω) and translation v, not exp of the twist (v, ω). A step
    // with a non-finite entry is an internal consistency failure
    // (rigcal::reportAssertionFailure) and leaves T as it was.
    void applyIncrement(const Tangent& delta);

    // [R t; 0 0 0 1].
    Eigen::Matrix4d matrix() const;
    // The twist matrix [[ω]× υ; 0 0 0 0] of ξ = (υ, ω); exp(ξ) is its matrix
    // exponential.
    static Eigen::Matrix4d hat(const Tangent& xi);

    const SO3& so3() const { return rotationPart; }
    const Eigen::Vector3d& translation() const { return translationPart; }
    Eigen::Vector3d& translation() { return translationPart; }
    const Eigen::Quaterniond& unitQuaternion() const { return rotationPart.unitQuaternion(); }

private:
    SO3 rotationPart;
    Eigen::Vector3d translationPart = Eigen::Vector3d::Zero();
};

// Angles below which the maps use their power series (named so that tests can
// look at both sides of each switch).
constexpr double kSo3SeriesAngle = 1e-4;
constexpr double kSe3SeriesAngle = 0.1;

// The Jacobians of the SO3 exponential at φ, for the spline trajectories and
// their residuals: exp(φ + δ) ≈ exp(J_l(φ)·δ)·exp(φ) ≈ exp(φ)·exp(J_r(φ)·δ),
// and the inverses, log(exp(δ)·exp(φ)) ≈ φ + J_l⁻¹(φ)·δ and
// log(exp(φ)·exp(δ)) ≈ φ + J_r⁻¹(φ)·δ. At |φ|² ≤ kSo3JacobianSeriesSquaredAngle
// each is its power series to second order. The inverses exist up to an
// angle of π only: a larger |φ| (beyond π + 1e-10, which rounding may leave on
// a logarithm) is an internal consistency failure
// (rigcal::reportAssertionFailure).
constexpr double kSo3JacobianSeriesSquaredAngle = 1e-10;
Eigen::Matrix3d leftJacobianSO3(const Eigen::Vector3d& phi);
Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d& phi);
Eigen::Matrix3d leftJacobianInvSO3(const Eigen::Vector3d& phi);
Eigen::Matrix3d rightJacobianInvSO3(const Eigen::Vector3d& phi);

}  // namespace rigcal

#endif
