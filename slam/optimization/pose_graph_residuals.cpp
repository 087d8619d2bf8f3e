/*
 * Computes the weighted errors of four constraints on key-frame poses and, on request, their
 * analytic Jacobians. Each evaluation reads the estimate from the parameter array, forms an error,
 * multiplies it by the square-root information and applies the chain rule to each requested block.
 * The switchable constraint runs the plain one first and then rescales what that wrote, so it
 * relies on the plain one's parameter order and row layout. Orientations are taken as unit
 * quaternions and are not normalised here.
 */
#include "slam/optimization/pose_graph_residuals.hpp"

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

template <class T>
bool PoseGraphConstraint::evaluate(const PoseGraphConstraint& block,
                                   const double* const* parameters, T* residuals, T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    const Vector3<T> d = detail::positionDifference<T>(parameters[0], parameters[2]);
    const Quaternion<T> qA = detail::readQuaternion<T>(parameters[1]);
    const Quaternion<T> qB = detail::readQuaternion<T>(parameters[3]);
    const Quaternion<T> qm = block.relativeOrientation.cast<T>();
    const Vector3<T> tm = block.relativePosition.cast<T>();
    const Quaternion<T> qmConjugate = quaternionConjugate(qm);
    // Kept as a value of its own because it serves both the rotation error and the derivative with
    // respect to q_A.
    const Quaternion<T> qmcQbc = quaternionMultiply(qmConjugate, quaternionConjugate(qB));

    Eigen::Matrix<T, 6, 1> e;
    e.template head<3>() =
        quaternionRotate(qmConjugate, quaternionRotate(quaternionConjugate(qB), d) - tm);
    // Twice the vector part is close to the rotation vector for small errors: 0.1 rad gives
    // 2·sin(0.05) = 0.09996.
    e.template tail<3>() = T(2) * quaternionMultiply(qmcQbc, qA).template head<3>();
    const Eigen::Matrix<T, 6, 6> w = block.sqrtInformation.cast<T>();
    detail::residualVector<6>(residuals) = w * e;
    // A null array asks for residuals only; otherwise single blocks can still be left out, hence
    // the separate tests below.
    if (!jacobians)
        return true;

    const Matrix3 rmT = unitQuaternionRotationMatrix(qm).transpose();
    // The positions enter only through d = p_A − p_B, so one product serves both blocks with
    // opposite signs. The rotation error does not contain them, so only the left three columns of
    // W take part.
    if (wants(jacobians, 0) || wants(jacobians, 2)) {
        const Eigen::Matrix<T, 6, 3> toA =
            w.template leftCols<3>() * (rmT * unitQuaternionRotationMatrix(qB).transpose());
        if (wants(jacobians, 0))
            jacobianBlock<T, 6, 3>(jacobians[0]) = toA;
        if (wants(jacobians, 2))
            jacobianBlock<T, 6, 3>(jacobians[2]) = -toA;
    }
    // q_A appears only in the rotation error, and linearly, so its derivative is twice the top
    // three rows of the left matrix of q_m* ⊗ q_B*.
    if (wants(jacobians, 1)) {
        jacobianBlock<T, 6, 4>(jacobians[1]) =
            w.template rightCols<3>() * (T(2) * quaternionLeftMatrix(qmcQbc).template topRows<3>());
    }
    if (wants(jacobians, 3)) {
        Eigen::Matrix<T, 9, 4> dC;
        rotationMatrixWithJacobian(qB, dC);
        // q_B appears in both errors. For the rotation, q_m* ⊗ q_B* ⊗ q_A is rewritten as
        // L(q_m*)·R(q_A)·q_B*, and the conjugation derivative leads from q_B* back to q_B. The
        // position term needs only the derivative of C(q_B)ᵀ·d, since t_m is constant.
        const Eigen::Matrix<T, 4, 4> rotation = quaternionLeftMatrix(qmConjugate) *
                                                quaternionRightMatrix(qA) *
                                                detail::conjugationDerivative<T>();
        jacobianBlock<T, 6, 4>(jacobians[3]) =
            w.template leftCols<3>() * (rmT * detail::rotationDerivativeTransposeTimes(dC, d)) +
            w.template rightCols<3>() * (T(2) * rotation.template topRows<3>());
    }
    return true;
}

// For a fixed plain squared error E the cost s²·E + a²·(1 − s)² is smallest at s = a²/(a² + E):
// with a = 2 and E = 4 that is 0.5, so a constraint that fits badly loses weight.
template <class T>
bool RobustPoseGraphConstraint::evaluate(const RobustPoseGraphConstraint& block,
                                         const double* const* parameters, T* residuals,
                                         T** jacobians) {
    // The variable pointers of this copy stay null; the plain evaluation reads only entries 0 to 3
    // of the parameter array.
    PoseGraphConstraint plain;
    plain.relativePosition = block.relativePosition;
    plain.relativeOrientation = block.relativeOrientation;
    plain.sqrtInformation = block.sqrtInformation;
    // The plain constraint writes the first six rows of the same arrays; a
    // row-major 7 × k block starts with its 6 × k part.
    if (!PoseGraphConstraint::evaluate(plain, parameters, residuals, jacobians))
        return false;

    const double s = parameters[4][0];
    const double a = block.switchPriorWeight;
    const T sT = T(s);
    T plainResiduals[6];
    for (int i = 0; i < 6; ++i) {
        // The unscaled value is saved before it is overwritten because it is also the derivative
        // with respect to s.
        plainResiduals[i] = residuals[i];
        residuals[i] = sT * plainResiduals[i];
    }
    // The difference is formed in double before the conversion to T. With a = 2 and s = 0.25 this
    // row is 1.5.
    residuals[6] = T(a * (1 - s));
    if (!jacobians)
        return true;

    for (int b = 0; b < 4; ++b) {
        if (!wants(jacobians, b))
            continue;
        const int columns = kBlockSizes[b];
        // In a four-column block, elements 0–23 are the plain rows to scale and 24–27 are row 6.
        for (int i = 0; i < 6 * columns; ++i)
            jacobians[b][i] *= sT;
        // Row 6 depends on no pose, but the plain evaluation did not write it, so without this
        // loop it would keep whatever the buffer held.
        for (int c = 0; c < columns; ++c)
            jacobians[b][6 * columns + c] = T(0);
    }
    if (wants(jacobians, 4)) {
        for (int i = 0; i < 6; ++i)
            jacobians[4][i] = plainResiduals[i];
        jacobians[4][6] = T(-a);
    }
    return true;
}

// The errors are linear in p and q, so both Jacobian blocks depend only on the mean orientation
// and the weight, not on the current estimate.
template <class T>
bool PosePrior::evaluate(const PosePrior& block, const double* const* parameters, T* residuals,
                         T** jacobians) {
    const Vector3<T> d = detail::positionDifference<T>(parameters[0], block.meanPosition.data());
    const Quaternion<T> q = detail::readQuaternion<T>(parameters[1]);
    // The explicit Quaternion<T> is needed because T cannot be deduced from an Eigen cast
    // expression.
    const Quaternion<T> qmConjugate =
        quaternionConjugate(Quaternion<T>(block.meanOrientation.cast<T>()));

    Eigen::Matrix<T, 6, 1> e;
    e.template head<3>() = quaternionRotate(qmConjugate, d);
    e.template tail<3>() = T(2) * quaternionMultiply(qmConjugate, q).template head<3>();
    const Eigen::Matrix<T, 6, 6> w = block.sqrtInformation.cast<T>();
    detail::residualVector<6>(residuals) = w * e;

    if (wants(jacobians, 0)) {
        jacobianBlock<T, 6, 3>(jacobians[0]) =
            w.template leftCols<3>() * unitQuaternionRotationMatrix(qmConjugate);
    }
    if (wants(jacobians, 1)) {
        jacobianBlock<T, 6, 4>(jacobians[1]) =
            w.template rightCols<3>() *
            (T(2) * quaternionLeftMatrix(qmConjugate).template topRows<3>());
    }
    return true;
}

template <class T>
bool AbsolutePositionPrior::evaluate(const AbsolutePositionPrior& block,
                                     const double* const* parameters, T* residuals, T** jacobians) {
    const Quaternion<T> q = detail::readQuaternion<T>(parameters[1]);
    const Vector3<T> leverArm = block.leverArm.cast<T>();
    // R(q)·l in the evaluation precision, the sum with the far-away positions in double.
    const Vector3<T> rotatedLeverArm = quaternionRotate(q, leverArm);
    // The measurement is subtracted before the conversion: near 10,000,000 m neighbouring floats
    // are 1 m apart, so a float sum would swallow a smaller error.
    const Vector3<T> e = (Eigen::Map<const Eigen::Vector3d>(parameters[0]) +
                          rotatedLeverArm.template cast<double>() - block.measuredPosition)
                             .template cast<T>();
    const Eigen::Matrix<T, 3, 3> w = block.sqrtInformation.cast<T>();
    detail::residualVector<3>(residuals) = w * e;

    if (wants(jacobians, 0))
        jacobianBlock<T, 3, 3>(jacobians[0]) = w;
    // Orientation matters only through the lever arm; with l = 0 this block is zero.
    if (wants(jacobians, 1)) {
        Eigen::Matrix<T, 9, 4> dC;
        rotationMatrixWithJacobian(q, dC);
        jacobianBlock<T, 3, 4>(jacobians[1]) = w * detail::rotationDerivativeTimes(dC, leverArm);
    }
    return true;
}

TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(PoseGraphConstraint)
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(RobustPoseGraphConstraint)
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(PosePrior)
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(AbsolutePositionPrior)

}  // namespace optimization
}  // namespace slam
