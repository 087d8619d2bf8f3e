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
