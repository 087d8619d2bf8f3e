#ifndef TAVIREL_UTIL_POSE_MATH_HPP
#define TAVIREL_UTIL_POSE_MATH_HPP

// Rotation and pose helpers of the estimator code.
//
// Conventions:
// - quaternions are Eigen 4-vectors stored w first, (w, x, y, z); nothing here
//   normalises them;
// - R(q) = [[w²+x²−y²−z², 2xy−2wz, 2xz+2wy],
//           [2xy+2wz, w²−x²+y²−z², 2yz−2wx],
//           [2xz−2wy, 2wx+2yz, w²−x²−y²+z²]],
//   s² times a rotation for a quaternion of norm s. A stored orientation's
//   R(q) is the world-to-device rotation;
// - a pose (p, q) stands for the device-to-world matrix P(p, q) = [R(q)ᵀ, p; 0 0 0 1].

#include <array>
#include <vector>

#include <Eigen/Core>

namespace util {

template <class T>
using QuaternionWxyz = Eigen::Matrix<T, 4, 1>;

// R(q).
template <class T>
Eigen::Matrix<T, 3, 3> quaternionToRotationMatrix(const QuaternionWxyz<T>& q) {
    const T w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix<T, 3, 3> r;
    r << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,  //
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,   //
        2 * x * z - 2 * w * y, 2 * w * x + 2 * y * z, w * w - x * x - y * y + z * z;
    return r;
}

// R(q) and its exact 9×4 derivative: row k is the k-th entry of R(q) in
// column-major order (R00, R10, R20, R01, ...), column j the derivative with
// respect to w, x, y, z.
template <class T>
Eigen::Matrix<T, 3, 3> quaternionToRotationMatrixWithDerivative(
    const QuaternionWxyz<T>& q, Eigen::Matrix<T, 9, 4>& derivative) {
    const T w2 = 2 * q(0), x2 = 2 * q(1), y2 = 2 * q(2), z2 = 2 * q(3);
    derivative << w2, x2, -y2, -z2,  // R00
        z2, y2, x2, w2,              // R10
        -y2, z2, -w2, x2,            // R20
        -z2, y2, x2, -w2,            // R01
        w2, -x2, y2, -z2,            // R11
        x2, w2, z2, y2,              // R21
        y2, z2, w2, x2,              // R02
        -x2, -w2, z2, y2,            // R12
        w2, -x2, -y2, z2;            // R22
    return quaternionToRotationMatrix(q);
}

// ∂R/∂w, ∂R/∂x, ∂R/∂y or ∂R/∂z (component 0 to 3) as a 3×3 matrix, taken from
// the derivative above.
template <class T>
Eigen::Matrix<T, 3, 3> rotationMatrixPartial(const Eigen::Matrix<T, 9, 4>& derivative,
                                             int component) {
    Eigen::Matrix<T, 3, 3> partial;
    for (int k = 0; k < 9; ++k)
        partial(k % 3, k / 3) = derivative(k, component);
    return partial;
}

// R(q) into `rotation` and ∂R/∂w, ∂R/∂x, ∂R/∂y, ∂R/∂z into `derivatives`, in
// that order: the form the track triangulation and the track Jacobian use.
template <class T>
void quaternionToRotationMatrixWithDerivative(Eigen::Matrix<T, 3, 3>& rotation,
                                              const QuaternionWxyz<T>& q,
                                              std::array<Eigen::Matrix<T, 3, 3>, 4>& derivatives) {
    Eigen::Matrix<T, 9, 4> stacked;
    rotation = quaternionToRotationMatrixWithDerivative(q, stacked);
    for (int component = 0; component < 4; ++component)
        derivatives[component] = rotationMatrixPartial(stacked, component);
}

// Hamilton product a ⊗ b and conjugate, w first.
template <class T>
QuaternionWxyz<T> quaternionMultiply(const QuaternionWxyz<T>& a, const QuaternionWxyz<T>& b) {
    return QuaternionWxyz<T>(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
                             a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
                             a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
                             a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

template <class T>
QuaternionWxyz<T> quaternionConjugate(const QuaternionWxyz<T>& q) {
    return QuaternionWxyz<T>(q(0), -q(1), -q(2), -q(3));
}

// q with R(q) = m for a rotation m (trace method, largest-diagonal fallback;
// not normalised).
Eigen::Vector4d quaternionFromRotationMatrix(const Eigen::Matrix3d& m);

// P(p, q).
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d& p, const Eigen::Vector4d& q);
// P(p, q) · m⁻¹ (general inverse of m).
Eigen::Matrix4d poseToMatrixTimesInverse(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                         const Eigen::Matrix4d& m);
// m · [R(q), −R(q)p; 0 0 0 1], the rigid inverse of P(p, q) for a unit q; the
// identity (whatever m) when q is all zeros.
Eigen::Matrix4d inversePoseToMatrixTimes(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                         const Eigen::Matrix4d& m);
// (p, q) with P(p, q) = a⁻¹ · b.
void inverseTimesMatrixToPose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b,
                              Eigen::Vector3d& p, Eigen::Vector4d& q);
// [Rᵀ, −Rᵀt; 0 0 0 1] for t = [R, t; ...].
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d& t);

// Ω(ω) with Ω(ω)·q = (0, ω) ⊗ q for a w-first quaternion q.
Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& w);

// exp(−dt/2 · Ω(ω)): the step of the quaternion kinematics q̇ = −½ Ω(ω) q of
// an orientation (the engine's world-to-device quaternion) turning at the
// device rate ω for dt seconds. Because Ω(ω)² = −|ω|² I it is exactly
// cos θ I − (sin θ / θ)(dt/2) Ω(ω) with θ = |ω| dt / 2, and orthogonal.
Eigen::Matrix4d quaternionStepMatrix(const Eigen::Vector3d& w, double dt);

// Angular velocity of the rotation conj(q2) * q1 over dt seconds; zero when
// dt <= 0. For device-to-world orientations q1 (later) and q2 (earlier) it is
// the device's rate in device axes. For the engine's world-to-device
// orientations, pass the earlier orientation first: (earlier, later) gives the
// device's rate in world axes.
Eigen::Vector3d angularVelocityFromOrientations(const Eigen::Vector4d& q1,
                                                const Eigen::Vector4d& q2, double dt);

// (x/z, y/z, 1/z) of x = (x, y, z), z != 0, with optionally its 3×3 Jacobian
// and the three derivatives of that Jacobian with respect to x, y and z.
Eigen::Vector3d toInverseDepth(const Eigen::Vector3d& point, Eigen::Matrix3d* jacobian = nullptr,
                               std::array<Eigen::Matrix3d, 3>* hessian = nullptr);

// Rotation about z by the heading of r: θ = atan2(r10 − r01, r00 + r11).
Eigen::Matrix3d yawRotation(const Eigen::Matrix3d& r);

// b with the yaw of R(a)ᵀR(b) taken out: the quaternion of R(b)·Yᵀ. When
// R(b) = R(a)·Z for a rotation Z about z the result is a (up to sign).
Eigen::Vector4d alignOrientationYaw(const Eigen::Vector4d& a, const Eigen::Vector4d& b);

// Spherical linear interpolation from q0 (t = 0) to q1 (t = 1) along the
// shorter arc, as Eigen's quaternion slerp computes it.
Eigen::Vector4d slerp(const Eigen::Vector4d& q0, const Eigen::Vector4d& q1, double t);

// Sample standard deviation (n − 1 in the denominator); 0 for fewer than two values.
double standardDeviation(const std::vector<double>& values);

}  // namespace util

#endif
