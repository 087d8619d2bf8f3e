/*
 * Compares two successive states with one angular-velocity and one acceleration reading held over
 * deltaTime, giving 15 weighted residuals and their Jacobians. The parameters are position,
 * orientation and a nine-value velocity-bias block of the first state, then the same three of the
 * second. Residual rows come in threes: position, velocity, rotation, accelerometer bias,
 * gyroscope bias. Residuals are always written; Jacobians follow only on request, block by block,
 * and reuse the intermediate values of the residual part.
 */
#include "slam/optimization/imu_factor.hpp"

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

template <class T>
bool ImuFactor::evaluate(const ImuFactor& block, const ResidualWeights& weights,
                         const double* const* parameters, T* residuals, T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    using Vector9 = Eigen::Matrix<T, 9, 1>;
    const T h = T(block.deltaTime);
    const T g = T(weights.gravity);
    // Dividing by h, which must not be zero, expresses the position error as a velocity: 0.02 over
    // 0.1 s counts as 0.2 times the weight.
    const T wp = T(weights.imuPositionWeight) / h;
    const T wv = T(weights.imuVelocityWeight);
    const T wr = T(weights.imuRotationWeight);
    const T inverseSigmaA = T(1) / T(weights.accelerometerBiasWalk);
    const T inverseSigmaG = T(1) / T(weights.gyroscopeBiasWalk);

    const Vector3<T> dp = detail::positionDifference<T>(parameters[3], parameters[0]);
    const Quaternion<T> q1 = detail::readQuaternion<T>(parameters[1]);
    const Quaternion<T> q2 = detail::readQuaternion<T>(parameters[4]);
    // Here the gyroscope bias (3–5) precedes the accelerometer bias (6–8), while the residual rows
    // have them the other way round; hence the crossed blocks (9, 6) and (12, 3) below.
    const Vector9 state1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]).cast<T>();
    const Vector9 state2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]).cast<T>();
    const Vector3<T> v1 = state1.template head<3>(), v2 = state2.template head<3>();
    const Vector3<T> bg1 = state1.template segment<3>(3), bg2 = state2.template segment<3>(3);
    const Vector3<T> ba1 = state1.template tail<3>(), ba2 = state2.template tail<3>();

    const Vector3<T> omega = block.angularVelocity.cast<T>() - bg1;
    const Vector3<T> a = block.acceleration.cast<T>() - ba1;
    const Vector3<T> theta = h * omega;
    const Quaternion<T> q1Conjugate = quaternionConjugate(q1);
    Eigen::Matrix<T, 3, 4> logJacobian;
    const Vector3<T> phi =
        quaternionLog(quaternionMultiply(q1Conjugate, q2), jacobians ? &logJacobian : nullptr);
    // The bias-corrected reading is turned by the second orientation and gravity is taken off z.
    // At rest with identity orientation a = (0, 0, g), so f is zero and no velocity change is
    // expected.
    const Vector3<T> f = quaternionRotate(q2, a) - g * Vector3<T>::UnitZ();

    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residuals);
    r.template segment<3>(0) = wp * (dp - h * v1);
    r.template segment<3>(3) = wv * ((v2 - v1) / h - f);
    r.template segment<3>(6) = wr * (phi - theta) / h;
    r.template segment<3>(9) = (ba2 - ba1) / T(weights.accelerometerBiasWalk);
    r.template segment<3>(12) = (bg2 - bg1) / T(weights.gyroscopeBiasWalk);
    if (!jacobians)
        return true;

    const Matrix3 identity = Matrix3::Identity();
    if (wants(jacobians, 0)) {
        auto out = jacobianBlock<T, 15, 3>(jacobians[0]);
        out.setZero();
        out.template topRows<3>() = -wp * identity;
    }
    if (wants(jacobians, 1)) {
        auto out = jacobianBlock<T, 15, 4>(jacobians[1]);
        out.setZero();
        // Chain rule through q1's conjugate, then the product with q2, then the logarithm.
        out.template middleRows<3>(6) =
            (wr / h) * logJacobian * quaternionRightMatrix(q2) * detail::conjugationDerivative<T>();
    }
    if (wants(jacobians, 2)) {
        auto out = jacobianBlock<T, 15, 9>(jacobians[2]);
        out.setZero();
        // The factor h cancels the division in wp, leaving the plain position weight.
        out.template block<3, 3>(0, 0) = -(wp * h) * identity;
        out.template block<3, 3>(3, 0) = -(wv / h) * identity;
        // Positive because the bias is subtracted inside f and f is subtracted in the residual.
        out.template block<3, 3>(3, 6) = wv * unitQuaternionRotationMatrix(q2);
        out.template block<3, 3>(6, 3) = wr * identity;
        out.template block<3, 3>(9, 6) = -inverseSigmaA * identity;
        out.template block<3, 3>(12, 3) = -inverseSigmaG * identity;
    }
    if (wants(jacobians, 3)) {
        auto out = jacobianBlock<T, 15, 3>(jacobians[3]);
        out.setZero();
        out.template topRows<3>() = wp * identity;
    }
    if (wants(jacobians, 4)) {
        auto out = jacobianBlock<T, 15, 4>(jacobians[4]);
        out.setZero();
        Eigen::Matrix<T, 9, 4> dC;
        rotationMatrixWithJacobian(q2, dC);
        // The second orientation enters twice: it rotates a in the velocity rows and is the
        // right-hand factor of the relative rotation in the rotation rows.
        out.template middleRows<3>(3) = -wv * detail::rotationDerivativeTimes(dC, a);
        out.template middleRows<3>(6) = (wr / h) * logJacobian * quaternionLeftMatrix(q1Conjugate);
    }
    if (wants(jacobians, 5)) {
        auto out = jacobianBlock<T, 15, 9>(jacobians[5]);
        out.setZero();
        out.template block<3, 3>(3, 0) = (wv / h) * identity;
        out.template block<3, 3>(9, 6) = inverseSigmaA * identity;
        out.template block<3, 3>(12, 3) = inverseSigmaG * identity;
    }
    return true;
}

// The template body is visible only in this file, so callers link against these two
// instantiations; another scalar type needs its own line.
template bool ImuFactor::evaluate<float>(const ImuFactor&, const ResidualWeights&,
                                         const double* const*, float*, float**);
template bool ImuFactor::evaluate<double>(const ImuFactor&, const ResidualWeights&,
                                          const double* const*, double*, double**);

}  // namespace optimization
}  // namespace slam
