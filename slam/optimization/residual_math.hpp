#ifndef TAVIREL_SLAM_OPTIMIZATION_RESIDUAL_MATH_HPP
#define TAVIREL_SLAM_OPTIMIZATION_RESIDUAL_MATH_HPP

// What the residual functions share: reading parameter blocks (always double)
// into the evaluation precision, position differences formed in double before
// rounding, the row-major Jacobian outputs, and the products of the rotation
// matrix derivatives with a vector. Internal to the residual functions.

#include <Eigen/Core>

#include "slam/optimization/quaternion.hpp"

namespace slam {
namespace optimization {
namespace detail {

// An m × n row-major Jacobian output (a column vector when n is 1).
template <class T, int Rows, int Cols>
using JacobianMap =
    Eigen::Map<Eigen::Matrix<T, Rows, Cols, Cols == 1 ? Eigen::ColMajor : Eigen::RowMajor>>;

template <class T, int Rows, int Cols>
JacobianMap<T, Rows, Cols> jacobianBlock(T* data) {
    return JacobianMap<T, Rows, Cols>(data);
}

// The n residuals as an Eigen vector.
template <int N, class T>
Eigen::Map<Eigen::Matrix<T, N, 1>> residualVector(T* residuals) {
    return Eigen::Map<Eigen::Matrix<T, N, 1>>(residuals);
}

// Whether the Jacobian of block i is wanted.
template <class T>
bool wants(T* const* jacobians, int i) {
    return jacobians && jacobians[i];
}

template <class T>
Vector3<T> readVector3(const double* values) {
    return Eigen::Map<const Eigen::Vector3d>(values).cast<T>();
}

template <class T>
Quaternion<T> readQuaternion(const double* values) {
    return Eigen::Map<const Eigen::Vector4d>(values).cast<T>();
}

// a − b formed in double, then rounded to T: positions far from the origin
// keep their small differences in single precision.
template <class T>
Vector3<T> positionDifference(const double* a, const double* b) {
    return (Eigen::Map<const Eigen::Vector3d>(a) - Eigen::Map<const Eigen::Vector3d>(b)).cast<T>();
}

// D = diag(−1, −1, −1, 1), the derivative of q ↦ q*.
template <class T>
Eigen::Matrix<T, 4, 4> conjugationDerivative() {
    return Eigen::Matrix<T, 4, 1>(T(-1), T(-1), T(-1), T(1)).asDiagonal();
}

// The 3×4 matrix whose column j is (∂C/∂q_j)·u.
template <class T>
Eigen::Matrix<T, 3, 4> rotationDerivativeTimes(const Eigen::Matrix<T, 9, 4>& dC,
                                               const Vector3<T>& u) {
    Eigen::Matrix<T, 3, 4> m;
    for (int j = 0; j < 4; ++j)
        m.col(j) = rotationMatrixPartial(dC, j) * u;
    return m;
}

// The 3×4 matrix whose column j is (∂C/∂q_j)ᵀ·u.
template <class T>
Eigen::Matrix<T, 3, 4> rotationDerivativeTransposeTimes(const Eigen::Matrix<T, 9, 4>& dC,
                                                        const Vector3<T>& u) {
    Eigen::Matrix<T, 3, 4> m;
    for (int j = 0; j < 4; ++j)
        m.col(j) = rotationMatrixPartial(dC, j).transpose() * u;
    return m;
}

// The same 3×4 matrix for the derivative of C(q) at q, formed from q's
// components without the 9×4 derivative: the same products (each entry of
// ∂C/∂q_j is ±2 times one component) summed in the same order.
template <class T>
Eigen::Matrix<T, 3, 4> rotationDerivativeTransposeTimes(const Quaternion<T>& q,
                                                        const Vector3<T>& u) {
    const T x2 = 2 * q(0), y2 = 2 * q(1), z2 = 2 * q(2), w2 = 2 * q(3);
    const T a = u(0), b = u(1), c = u(2);
    Eigen::Matrix<T, 3, 4> m;
    m(0, 0) = x2 * a + y2 * b + z2 * c;
    m(1, 0) = y2 * a + -x2 * b + w2 * c;
    m(2, 0) = z2 * a + -w2 * b + -x2 * c;
    m(0, 1) = -y2 * a + x2 * b + -w2 * c;
    m(1, 1) = x2 * a + y2 * b + z2 * c;
    m(2, 1) = w2 * a + z2 * b + -y2 * c;
    m(0, 2) = -z2 * a + w2 * b + x2 * c;
    m(1, 2) = -w2 * a + -z2 * b + y2 * c;
    m(2, 2) = x2 * a + y2 * b + z2 * c;
    m(0, 3) = w2 * a + z2 * b + -y2 * c;
    m(1, 3) = -z2 * a + w2 * b + x2 * c;
    m(2, 3) = y2 * a + -x2 * b + w2 * c;
    return m;
}

// The 3×3 cross-product matrix [ω]×.
template <class T>
Eigen::Matrix<T, 3, 3> crossMatrix(const Vector3<T>& w) {
    Eigen::Matrix<T, 3, 3> m;
    m << T(0), -w(2), w(1),  //
        w(2), T(0), -w(0),   //
        -w(1), w(0), T(0);
    return m;
}

}  // namespace detail
}  // namespace optimization
}  // namespace slam

// The float and double instances of Kind::evaluate(block, parameters,
// residuals, jacobians), in the kind's source file.
#define TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(Kind)                                          \
    template bool Kind::evaluate<float>(const Kind&, const double* const*, float*, float**); \
    template bool Kind::evaluate<double>(const Kind&, const double* const*, double*, double**);

#endif
