/*
 * Computes the whitened residual r = S·e + c of the two-state factor and, on request, its
 * derivatives by the six parameter blocks. The error vector is filled first, then multiplied by S;
 * a call without Jacobians ends there. Each derivative then multiplies only the columns of S whose
 * error rows depend on that block, so the row offsets used to fill e must match the column offsets
 * used below.
 */
#include "slam/optimization/vio_factor.hpp"

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

template <class T>
bool VioFactor::evaluate(const VioFactor& block, const double* const* parameters, T* residuals,
                         T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    using Vector9 = Eigen::Matrix<T, 9, 1>;
    const Vector3<T> dp = detail::positionDifference<T>(parameters[3], parameters[0]);
    const Quaternion<T> qA = detail::readQuaternion<T>(parameters[1]);
    const Quaternion<T> qB = detail::readQuaternion<T>(parameters[4]);
    const Vector9 stateA = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]).cast<T>();
    const Vector9 stateB = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]).cast<T>();
    const Vector3<T> vA = stateA.template head<3>();
    const Vector3<T> dv = stateB.template head<3>() - vA;
    const Quaternion<T> qref = block.referenceRelativeOrientation.cast<T>();
    const Eigen::Matrix<T, 2, 3> basisT = block.gravityTangentBasis.cast<T>().transpose();
    const Quaternion<T> qAConjugate = quaternionConjugate(qA);
    const Vector3<T> down(T(0), T(0), T(-1));

    const Quaternion<T> dq = quaternionMultiply(qAConjugate, qB);
    // Filled only when Jacobians are requested; its uses all come after the early return.
    Eigen::Matrix<T, 3, 4> logJacobian;  // J_d
    Eigen::Matrix<T, 26, 1> e;
    e.template segment<2>(0) = basisT * quaternionRotate(qAConjugate, down);
    e.template segment<3>(2) = quaternionRotate(qAConjugate, dp);
    e.template segment<3>(5) = quaternionRotate(qAConjugate, dv);
    e.template segment<3>(8) = quaternionRotate(qAConjugate, vA);
    e.template segment<3>(11) =
        quaternionLogDifference(dq, qref, jacobians ? &logJacobian : nullptr);
    e.template segment<6>(14) = stateA.template tail<6>();
    e.template segment<6>(20) = stateB.template tail<6>();

    const Eigen::Matrix<T, 26, 26> s = block.sqrtInformation.cast<T>();
    detail::residualVector<26>(residuals) = s * e + block.residualOffset.cast<T>();
    if (!jacobians)
        return true;

    // S·J, formed from the columns of S that meet the non-zero rows of each J.
    Eigen::Matrix<T, 9, 4> dC;
    // This call also fills dC, the derivative of the nine rotation entries by the quaternion, so
    // it must come before block 1.
    const Matrix3 rAT = rotationMatrixWithJacobian(qA, dC).transpose();
    if (wants(jacobians, 0))
        jacobianBlock<T, 26, 3>(jacobians[0]) = -s.template middleCols<3>(2) * rAT;
    // q_A reaches rows 0–13 only, since the biases are stored unrotated; hence 14 rows and the
    // left 14 columns of S.
    if (wants(jacobians, 1)) {
        Eigen::Matrix<T, 14, 4> j;
        j.template middleRows<2>(0) = basisT * detail::rotationDerivativeTransposeTimes(dC, down);
        j.template middleRows<3>(2) = detail::rotationDerivativeTransposeTimes(dC, dp);
        j.template middleRows<3>(5) = detail::rotationDerivativeTransposeTimes(dC, dv);
        j.template middleRows<3>(8) = detail::rotationDerivativeTransposeTimes(dC, vA);
        j.template middleRows<3>(11) =
            logJacobian * quaternionRightMatrix(qB) * detail::conjugationDerivative<T>();
        jacobianBlock<T, 26, 4>(jacobians[1]) = s.template leftCols<14>() * j;
    }
    if (wants(jacobians, 2)) {
        auto out = jacobianBlock<T, 26, 9>(jacobians[2]);
        // v_A enters rows 5–7 through −v_A and rows 8–10 directly, so the two column groups are
        // subtracted before the shared rotation.
        out.template leftCols<3>() =
            (s.template middleCols<3>(8) - s.template middleCols<3>(5)) * rAT;
        out.template rightCols<6>() = s.template middleCols<6>(14);
    }
    if (wants(jacobians, 3))
        jacobianBlock<T, 26, 3>(jacobians[3]) = s.template middleCols<3>(2) * rAT;
    // q_B appears only in the relative rotation, rows 11–13. The left matrix of q_A* turns a
    // change of q_B into a change of dq.
    if (wants(jacobians, 4)) {
        jacobianBlock<T, 26, 4>(jacobians[4]) =
            s.template middleCols<3>(11) * (logJacobian * quaternionLeftMatrix(qAConjugate));
    }
    if (wants(jacobians, 5)) {
        auto out = jacobianBlock<T, 26, 9>(jacobians[5]);
        out.template leftCols<3>() = s.template middleCols<3>(5) * rAT;
        out.template rightCols<6>() = s.template middleCols<6>(20);
    }
    return true;
}

// The template body lives in this source file, so other files can link only against the
// instantiations made here.
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(VioFactor)

}  // namespace optimization
}  // namespace slam
