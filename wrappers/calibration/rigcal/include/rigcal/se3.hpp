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

    // From a 3×3 matrix that is close to a rotation: the nearest rotation (in
    // the Frobenius sense) is taken, so small numerical drift is removed.
    // Throws when the matrix has a non-finite entry or no rotation near it
    // (a reflection).
    static SO3 fromMatrix(const Eigen::Matrix3d& matrix);

    static SO3 exp(const Tangent& omega);
    // The rotation vector, of norm in [0, π].
    Tangent log() const;

    SO3 operator*(const SO3& other) const;
    Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
    SO3 inverse() const;

    Eigen::Matrix3d matrix() const;
    const Eigen::Quaterniond& unitQuaternion() const { return q; }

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
    Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
    SE3 inverse() const;

    // [R t; 0 0 0 1].
    Eigen::Matrix4d matrix() const;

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

}  // namespace rigcal

#endif
