#ifndef TAVIREL_SLAM_OPTIMIZATION_QUATERNION_HPP
#define TAVIREL_SLAM_OPTIMIZATION_QUATERNION_HPP

// Quaternion algebra of the optimisation back ends: product matrices, the
// exponential and logarithm with their Jacobians, the log difference that
// inverts the update q ⊗ exp(2d), and the rotation matrix with its derivative.
//
// Conventions:
// - quaternions are 4-vectors stored x, y, z, w (scalar last) and multiply by
//   the Hamilton rule; q and −q stand for the same rotation;
// - a quaternion variable has three tangent coordinates d, applied as
//   q ⊗ quaternionExp(2·d) (increment on the right, no renormalisation);
// - Jacobians with respect to a quaternion have their columns in the stored
//   order x, y, z, w;
// - every function is a template over the scalar (float or double) and does
//   all of its arithmetic, elementary functions included, in that scalar.
//
// Pure functions of fixed-size values: no state, no allocation, no checks,
// nothing normalised. Any thread may call them.

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>  // cross products

#include "util/pose_math.hpp"

namespace slam {
namespace optimization {

template <class T>
using Quaternion = Eigen::Matrix<T, 4, 1>;  // x, y, z, w
template <class T>
using Vector3 = Eigen::Matrix<T, 3, 1>;

namespace detail {
template <class T>
struct Identity {
    using type = T;
};
}  // namespace detail

// A parameter type that takes no part in template argument deduction, so that
// Eigen expressions convert to it.
template <class T>
using NonDeduced = typename detail::Identity<T>::type;

// q*, the conjugate (vector part negated).
template <class T>
Quaternion<T> quaternionConjugate(const Quaternion<T>& q) {
    return Quaternion<T>(-q(0), -q(1), -q(2), q(3));
}

// The Hamilton product a ⊗ b.
template <class T>
Quaternion<T> quaternionMultiply(const Quaternion<T>& a, const Quaternion<T>& b) {
    return Quaternion<T>(a(3) * b(0) + a(0) * b(3) + a(1) * b(2) - a(2) * b(1),
                         a(3) * b(1) + a(1) * b(3) + a(2) * b(0) - a(0) * b(2),
                         a(3) * b(2) + a(2) * b(3) + a(0) * b(1) - a(1) * b(0),
                         a(3) * b(3) - a(0) * b(0) - a(1) * b(1) - a(2) * b(2));
}

// The rotation of u by q without forming a matrix: u + w·t + e × t with
// t = 2·(e × u), e the vector part of q. Exact for unit quaternions.
template <class T>
Vector3<T> quaternionRotate(const Quaternion<T>& q, const NonDeduced<Vector3<T>>& u) {
    const Vector3<T> e = q.template head<3>();
    const Vector3<T> t = T(2) * e.cross(u);
    return u + q(3) * t + e.cross(t);
}

// The rotation matrix of a unit quaternion by the standard formula (first row
// 1 − 2(y² + z²), 2(xy − wz), 2(xz + wy)).
template <class T>
Eigen::Matrix<T, 3, 3> unitQuaternionRotationMatrix(const Quaternion<T>& q) {
    const T x = q(0), y = q(1), z = q(2), w = q(3);
    Eigen::Matrix<T, 3, 3> r;
    r << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - w * z), T(2) * (x * z + w * y),  //
        T(2) * (x * y + w * z), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - w * x),   //
        T(2) * (x * z - w * y), T(2) * (y * z + w * x), T(1) - T(2) * (x * x + y * y);
    return r;
}

// L(q) with q ⊗ p = L(q)·p: the derivative of q ⊗ p with respect to p.
template <class T>
Eigen::Matrix<T, 4, 4> quaternionLeftMatrix(const Quaternion<T>& q) {
    const T x = q(0), y = q(1), z = q(2), w = q(3);
    Eigen::Matrix<T, 4, 4> m;
    m << w, -z, y, x,  //
        z, w, -x, y,   //
        -y, x, w, z,   //
        -x, -y, -z, w;
    return m;
}

// R(q) with p ⊗ q = R(q)·p: the derivative of p ⊗ q with respect to p.
template <class T>
Eigen::Matrix<T, 4, 4> quaternionRightMatrix(const Quaternion<T>& q) {
    const T x = q(0), y = q(1), z = q(2), w = q(3);
    Eigen::Matrix<T, 4, 4> m;
    m << w, z, -y, x,  //
        -z, w, x, y,   //
        y, -x, w, z,   //
        -x, -y, -z, w;
    return m;
}

// The derivative of q ⊗ quaternionExp(2·d) with respect to d at d = 0: the
// first three columns of L(q) (no factor ½). The problem adapters use it as
// the parameterisation matrix of every quaternion variable, from values held
// in double precision; the single-precision instance exists for tests and
// conversions.
template <class T>
Eigen::Matrix<T, 4, 3> quaternionPlusJacobian(const Quaternion<T>& q) {
    return quaternionLeftMatrix(q).template leftCols<3>();
}

// The unit quaternion of the rotation vector v: (sin(θ/2)·v/θ, cos(θ/2)) with
// θ = |v|, by its series below |v|² < (1e-5)² (the square formed in T). The
// optional 4×3 Jacobian is the derivative of the result with respect to v.
template <class T>
Quaternion<T> quaternionExp(const Vector3<T>& v, Eigen::Matrix<T, 4, 3>* jacobian = nullptr) {
    const T epsilon = T(1e-5);
    const T s2 = v.squaredNorm();
    T e, w;
    if (s2 < epsilon * epsilon) {
        e = T(0.5) - s2 / T(48);
        w = T(1) - s2 / T(8);
        if (jacobian) {
            jacobian->template topRows<3>() =
                e * Eigen::Matrix<T, 3, 3>::Identity() - (T(1) / T(24)) * v * v.transpose();
            jacobian->template bottomRows<1>() = -T(0.25) * v.transpose();
        }
    } else {
        const T theta = std::sqrt(s2);
        e = std::sin(theta / T(2)) / theta;
        w = std::cos(theta / T(2));
        if (jacobian) {
            const T m = w / T(2) - e;
            jacobian->template topRows<3>() =
                e * Eigen::Matrix<T, 3, 3>::Identity() + (m / s2) * v * v.transpose();
            jacobian->template bottomRows<1>() = -(e / T(2)) * v.transpose();
        }
    }
    return Quaternion<T>(e * v(0), e * v(1), e * v(2), w);
}

// The rotation vector of whichever of q and −q has a non-negative scalar part,
// so its norm is at most π: 2·atan2(|v|, |w|)·v/|v| · sign(w) for q = (v, w).
// The angle comes from atan2 of the vector part and the scalar, not from the
// scalar alone: near the identity w carries the angle only in its rounding
// (1 − w² cancels), while |v| keeps every digit. The scale atan2(n, u)/n is
// taken from its series 1/u·atan(z)/z, z = n/u, below z² = 1e-3, where the
// closed form's derivative would cancel; the truncation there is below 1e-16.
// Depending only on |v| and |w| as a ratio, the result is the same for every
// positive multiple of q, so a quaternion that has drifted from unit norm
// keeps its rotation vector. The optional 3×4 Jacobian is the exact
// derivative with respect to the components of q: c·I + k·v·vᵀ for x, y, z
// and h·v for w.
template <class T>
Vector3<T> quaternionLog(const Quaternion<T>& q, Eigen::Matrix<T, 3, 4>* jacobian = nullptr) {
    const T w = q(3);
    const T sign = w < T(0) ? T(-1) : T(1);
    const T u = sign * w;
    const Vector3<T> vector = q.template head<3>();
    const T t = vector.squaredNorm();
    // The result is c·v, with ∂c/∂v = k·v and ∂(c·v)/∂w = h·v.
    T c, k = T(0), h = T(0);
    if (t == T(0) && u == T(0)) {
        // The zero quaternion, which is no rotation: the zero vector.
        c = T(0);
    } else if (t < T(1e-3) * u * u) {
        const T z2 = t / (u * u);
        // atan(z)/z and its derivative with respect to z².
        const T p =
            T(1) + z2 * (T(-1) / T(3) + z2 * (T(1) / T(5) + z2 * (T(-1) / T(7) + z2 / T(9))));
        c = T(2) * sign * p / u;
        if (jacobian) {
            const T dp =
                T(-1) / T(3) +
                z2 * (T(2) / T(5) + z2 * (T(-3) / T(7) + z2 * (T(4) / T(9) - z2 * T(5) / T(11))));
            k = T(4) * sign * dp / (u * u * u);
            h = T(-2) * (p + T(2) * z2 * dp) / (u * u);
        }
    } else {
        const T n = std::sqrt(t);
        const T alpha = std::atan2(n, u);
        c = T(2) * sign * alpha / n;
        if (jacobian) {
            const T r2 = t + u * u;
            k = T(2) * sign * (u * n / r2 - alpha) / (n * t);
            h = T(-2) / r2;
        }
    }
    if (jacobian) {
        jacobian->template leftCols<3>() =
            c * Eigen::Matrix<T, 3, 3>::Identity() + k * vector * vector.transpose();
        jacobian->col(3) = h * vector;
    }
    return c * vector;
}

// Half the rotation vector of b* ⊗ a: the d with a = b ⊗ quaternionExp(2·d)
// for |d| < π/2, the inverse of the variable update. The optional 3×4
// Jacobian is the derivative with respect to a (none with respect to b).
template <class T>
Vector3<T> quaternionLogDifference(const Quaternion<T>& a, const Quaternion<T>& b,
                                   Eigen::Matrix<T, 3, 4>* jacobian = nullptr) {
    const Quaternion<T> bConjugate = quaternionConjugate(b);
    const Quaternion<T> p = quaternionMultiply(bConjugate, a);
    if (!jacobian)
        return T(0.5) * quaternionLog(p);
    Eigen::Matrix<T, 3, 4> logJacobian;
    const Vector3<T> result = T(0.5) * quaternionLog(p, &logJacobian);
    *jacobian = T(0.5) * logJacobian * quaternionLeftMatrix(bConjugate);
    return result;
}

// The homogeneous rotation matrix C(q) (not divided by |q|², so C(k·q) =
// k²·C(q)) and its exact 9×4 derivative: row k belongs to the k-th entry of C
// in column-major order, the columns to x, y, z, w.
template <class T>
Eigen::Matrix<T, 3, 3> rotationMatrixWithJacobian(const Quaternion<T>& q,
                                                  Eigen::Matrix<T, 9, 4>& jacobian) {
    const util::QuaternionWxyz<T> wxyz(q(3), q(0), q(1), q(2));
    Eigen::Matrix<T, 9, 4> wFirst;
    const Eigen::Matrix<T, 3, 3> c = util::quaternionToRotationMatrixWithDerivative(wxyz, wFirst);
    jacobian.template leftCols<3>() = wFirst.template rightCols<3>();
    jacobian.col(3) = wFirst.col(0);
    return c;
}

// ∂C/∂q_j (j = 0 … 3 for x, y, z, w) as a 3×3 matrix, taken from the
// derivative of rotationMatrixWithJacobian.
template <class T>
Eigen::Matrix<T, 3, 3> rotationMatrixPartial(const Eigen::Matrix<T, 9, 4>& jacobian, int j) {
    return Eigen::Map<const Eigen::Matrix<T, 3, 3>>(jacobian.col(j).data());
}

}  // namespace optimization
}  // namespace slam

#endif
