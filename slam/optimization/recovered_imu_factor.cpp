/*
 * Evaluates an inertial constraint between two states as a 15 × 23 matrix times an error vector,
 * plus an offset. The vector gathers the tilt of state 1, the relative rotation, the displacement
 * and velocity change seen in body frame 1, and the last six values of each nine-value state
 * block. Each Jacobian block sums, over the segments its variable enters, the matching matrix
 * columns times the derivative of that segment, so the column ranges must stay in step with the
 * segment offsets.
 */
#include "slam/optimization/recovered_imu_factor.hpp"

#include <type_traits>

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

// The outer template parameter belongs to the class, the inner one is the evaluation scalar. The
// parameters are p₁, q₁, nine values of state 1, then the same for state 2, with the velocity
// first in each nine.
template <class Factor>
template <class T>
bool ImuBlock<Factor>::evaluate(const ImuBlock& block, const double* const* parameters,
                                T* residuals, T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    using Vector9 = Eigen::Matrix<T, 9, 1>;
    static_assert(std::is_same<Factor, aft::NonLinearRecoveredImuFactor>::value,
                  "the recovered IMU factor is the one factor of an IMU block");
    const aft::NonLinearRecoveredImuFactor& factor = block.factor;
    const T h = T(factor.deltaTime);
    const Quaternion<T> q1 = detail::readQuaternion<T>(parameters[1]);
    const Quaternion<T> q2 = detail::readQuaternion<T>(parameters[4]);
    const Vector9 state1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]).cast<T>();
    const Vector9 state2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]).cast<T>();
    const Vector3<T> v1 = state1.template head<3>();
    // The displacement left after moving at v₁ for h: with h = 0.1, v₁ = (2, 0, 0) and p₂ − p₁ =
    // (0.25, 0, 0) it is (0.05, 0, 0). No gravity term is taken out here or from dv.
    const Vector3<T> dp = detail::positionDifference<T>(parameters[3], parameters[0]) - h * v1;
    const Vector3<T> dv = state2.template head<3>() - v1;
    Eigen::Matrix<T, 2, 3> basisT;
    basisT.row(0) = factor.gravityTangentBasis.head<3>().cast<T>().transpose();
    basisT.row(1) = factor.gravityTangentBasis.tail<3>().cast<T>().transpose();
    const Quaternion<T> q1Conjugate = quaternionConjugate(q1);
    const Vector3<T> down(T(0), T(0), T(-1));

    // Filled only when Jacobians are requested, and read only after the early return below.
    Eigen::Matrix<T, 3, 4> logJacobian;  // J_d
    Eigen::Matrix<T, 23, 1> e;
    e.template segment<2>(0) = basisT * quaternionRotate(q1Conjugate, down);
    // Half the rotation vector of the remaining rotation, so 0.2 rad gives a length of 0.1.
    e.template segment<3>(2) = quaternionLogDifference(
        quaternionMultiply(q1Conjugate, q2), Quaternion<T>(factor.deltaOrientation.cast<T>()),
        jacobians ? &logJacobian : nullptr);
    e.template segment<3>(5) = quaternionRotate(q1Conjugate, dp);
    e.template segment<3>(8) = quaternionRotate(q1Conjugate, dv);
    e.template segment<6>(11) = state1.template tail<6>();
    e.template segment<6>(17) = state2.template tail<6>();

    const Eigen::Matrix<T, 15, 23> a = factor.residualMatrix.cast<T>();
    detail::residualVector<15>(residuals) = a * e + factor.residualOffset.cast<T>();
    if (!jacobians)
        return true;

    Eigen::Matrix<T, 9, 4> dC;
    // Storing the result as Matrix3 copies the transpose at once; with auto it would refer to a
    // temporary that no longer exists.
    const Matrix3 c1T = rotationMatrixWithJacobian(q1, dC).transpose();
    // These two products are the derivatives with respect to p₂ and v₂; the blocks of state 1
    // reuse them with the sign changed.
    const Eigen::Matrix<T, 15, 3> position = a.template middleCols<3>(5) * c1T;
    const Eigen::Matrix<T, 15, 3> velocity = a.template middleCols<3>(8) * c1T;
    if (wants(jacobians, 0))
        jacobianBlock<T, 15, 3>(jacobians[0]) = -position;
    // q₁ enters four segments of e (tilt, relative rotation, displacement and velocity change),
    // hence the four terms.
    if (wants(jacobians, 1)) {
        jacobianBlock<T, 15, 4>(jacobians[1]) =
            a.template middleCols<2>(0) *
                (basisT * detail::rotationDerivativeTransposeTimes(dC, down)) +
            a.template middleCols<3>(2) *
                (logJacobian * quaternionRightMatrix(q2) * detail::conjugationDerivative<T>()) +
            a.template middleCols<3>(5) * detail::rotationDerivativeTransposeTimes(dC, dp) +
            a.template middleCols<3>(8) * detail::rotationDerivativeTransposeTimes(dC, dv);
    }
    if (wants(jacobians, 2)) {
        auto out = jacobianBlock<T, 15, 9>(jacobians[2]);
        // v₁ is subtracted once in dv and h times in dp, which gives the two terms.
        out.template leftCols<3>() = -velocity - h * position;
        // The last six values enter e unchanged, so their derivative is the matrix columns
        // themselves.
        out.template rightCols<6>() = a.template middleCols<6>(11);
    }
    if (wants(jacobians, 3))
        jacobianBlock<T, 15, 3>(jacobians[3]) = position;
    // q₂ enters only the relative rotation, as the right factor of q₁* ⊗ q₂.
    if (wants(jacobians, 4)) {
        jacobianBlock<T, 15, 4>(jacobians[4]) =
            a.template middleCols<3>(2) * (logJacobian * quaternionLeftMatrix(q1Conjugate));
    }
    if (wants(jacobians, 5)) {
        auto out = jacobianBlock<T, 15, 9>(jacobians[5]);
        out.template leftCols<3>() = velocity;
        out.template rightCols<6>() = a.template middleCols<6>(17);
    }
    return true;
}

template bool RecoveredImuBlock::evaluate<float>(const RecoveredImuBlock&, const double* const*,
                                                 float*, float**);
template bool RecoveredImuBlock::evaluate<double>(const RecoveredImuBlock&, const double* const*,
                                                  double*, double**);

}  // namespace optimization
}  // namespace slam
