/*
 * Evaluates two linearised residuals and their analytic Jacobians. Both functions gather the six
 * parameter blocks into one error vector e and write A·e + b to the residuals, whichever Jacobians
 * are wanted. A block's Jacobian is then the columns of A that the block feeds, chained with the
 * derivative of e where e is not a plain copy of the block. No state is kept between calls.
 */
#include "aft/linear_imu_factors.hpp"

#include "slam/optimization/residual_math.hpp"

namespace aft {

namespace {

using slam::optimization::quaternionLogDifference;
using slam::optimization::detail::jacobianBlock;
using slam::optimization::detail::wants;
using Vector3 = Eigen::Vector3d;
using Vector9 = Eigen::Matrix<double, 9, 1>;

// φ of a state's orientation around its reference, with its 3×4 Jacobian
// when any Jacobian is wanted.
Vector3 rotationError(const double* orientation, const Eigen::Vector4d& reference,
                      Eigen::Matrix<double, 3, 4>* jacobian) {
    return quaternionLogDifference<double>(Eigen::Map<const Eigen::Vector4d>(orientation),
                                           reference, jacobian);
}

}  // namespace

// State 1 fills e from 0 and state 2 from 15 (3 + 3 + 9), so the column offsets of state 2 are
// those of state 1 plus 15. Only the rotations need a chain rule: 15×3 columns of A times the 3×4
// derivative of φ.
bool evaluateMergeResidualA(const LinearImuFactorA& factor, const double* const* parameters,
                            double* residuals, double** jacobians) {
    // Left uninitialised when jacobians is null; they are read only for a wanted block, after
    // rotationError has filled them.
    Eigen::Matrix<double, 3, 4> j1, j2;
    Eigen::Matrix<double, 30, 1> e;
    e.segment<3>(0) = Eigen::Map<const Vector3>(parameters[0]);
    e.segment<3>(3) =
        rotationError(parameters[1], factor.referenceOrientation1, jacobians ? &j1 : nullptr);
    e.segment<9>(6) = Eigen::Map<const Vector9>(parameters[2]);
    e.segment<3>(15) = Eigen::Map<const Vector3>(parameters[3]);
    e.segment<3>(18) =
        rotationError(parameters[4], factor.referenceOrientation2, jacobians ? &j2 : nullptr);
    e.segment<9>(21) = Eigen::Map<const Vector9>(parameters[5]);
    const auto& a = factor.residualMatrix;
    slam::optimization::detail::residualVector<15>(residuals) = a * e + factor.residualOffset;

    if (wants(jacobians, 0))
        jacobianBlock<double, 15, 3>(jacobians[0]) = a.middleCols<3>(0);
    if (wants(jacobians, 1))
        jacobianBlock<double, 15, 4>(jacobians[1]) = a.middleCols<3>(3) * j1;
    if (wants(jacobians, 2))
        jacobianBlock<double, 15, 9>(jacobians[2]) = a.middleCols<9>(6);
    if (wants(jacobians, 3))
        jacobianBlock<double, 15, 3>(jacobians[3]) = a.middleCols<3>(15);
    if (wants(jacobians, 4))
        jacobianBlock<double, 15, 4>(jacobians[4]) = a.middleCols<3>(18) * j2;
    if (wants(jacobians, 5))
        jacobianBlock<double, 15, 9>(jacobians[5]) = a.middleCols<9>(21);
    return true;
}

bool evaluateMergeResidualB(const LinearImuFactorB& factor, const double* const* parameters,
                            double* residuals, double** jacobians) {
    const double h = factor.deltaTime;
    const Vector9 state1 = Eigen::Map<const Vector9>(parameters[2]);
    const Vector9 state2 = Eigen::Map<const Vector9>(parameters[5]);
    Eigen::Matrix<double, 3, 4> j1, j2;
    Eigen::Matrix<double, 24, 1> e;
    e.segment<3>(0) =
        rotationError(parameters[1], factor.referenceOrientation1, jacobians ? &j1 : nullptr);
    e.segment<6>(3) = state1.tail<6>();
    e.segment<3>(9) =
        rotationError(parameters[4], factor.referenceOrientation2, jacobians ? &j2 : nullptr);
    e.segment<6>(12) = state2.tail<6>();
    // Depends on p₁, p₂ and v₁, so columns 18 to 20 of A reach three Jacobians. With p₁ = 1, p₂ =
    // 3, v₁ = 4 and h = 0.5 on one axis the entry is 3 − 1 − 2 = 0.
    e.segment<3>(18) = Eigen::Map<const Vector3>(parameters[3]) -
                       Eigen::Map<const Vector3>(parameters[0]) - h * state1.head<3>();
    e.segment<3>(21) = state2.head<3>() - state1.head<3>();
    const auto& a = factor.residualMatrix;
    slam::optimization::detail::residualVector<15>(residuals) = a * e + factor.residualOffset;

    if (wants(jacobians, 0))
        jacobianBlock<double, 15, 3>(jacobians[0]) = -a.middleCols<3>(18);
    if (wants(jacobians, 1))
        jacobianBlock<double, 15, 4>(jacobians[1]) = a.middleCols<3>(0) * j1;
    if (wants(jacobians, 2)) {
        auto out = jacobianBlock<double, 15, 9>(jacobians[2]);
        // v₁ enters e twice, with −h in the position entry and −1 in the velocity entry. For h =
        // 0.5 and a row holding 2 in column 18 and 3 in column 21 the derivative is −3 − 1 = −4.
        out.leftCols<3>() = -a.middleCols<3>(21) - h * a.middleCols<3>(18);
        out.rightCols<6>() = a.middleCols<6>(3);
    }
    if (wants(jacobians, 3))
        jacobianBlock<double, 15, 3>(jacobians[3]) = a.middleCols<3>(18);
    if (wants(jacobians, 4))
        jacobianBlock<double, 15, 4>(jacobians[4]) = a.middleCols<3>(9) * j2;
    if (wants(jacobians, 5)) {
        auto out = jacobianBlock<double, 15, 9>(jacobians[5]);
        out.leftCols<3>() = a.middleCols<3>(21);
        out.rightCols<6>() = a.middleCols<6>(12);
    }
    return true;
}

}  // namespace aft
