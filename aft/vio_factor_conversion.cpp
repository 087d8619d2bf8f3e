/*
 * Projects a quadratic cost over 30 tangent coordinates onto 26 functions h of two key-frame
 * states and stores it as a square-root factor. The function evaluates h and its Jacobian H at the
 * given states, maps the prior's matrix and vector through the pseudo-inverse of H's transpose,
 * and factors the result by Cholesky. The constants at the top fix the column layout, which must
 * match the order in which the caller laid out the prior.
 */
#include "aft/vio_factor_conversion.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "slam/optimization/quaternion.hpp"
#include "slam/optimization/residual_math.hpp"

namespace aft {

namespace {

using Eigen::Matrix;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Matrix26 = Matrix<double, 26, 26>;
namespace so = slam::optimization;

// Columns of the 30 tangent coordinates: N first, then P.
constexpr int kEndPosition = 0, kEndRotation = 3, kEndVelocity = 6, kEndGyroscopeBias = 9,
              kEndAccelerometerBias = 12;
constexpr int kStartPosition = 15, kStartRotation = 18, kStartVelocity = 21,
              kStartGyroscopeBias = 24, kStartAccelerometerBias = 27;

}  // namespace

bool vioFactorFromMarginalPrior(const Eigen::Matrix<double, 30, 30>& information,
                                const Eigen::Matrix<double, 30, 1>& vector,
                                const util::SE3& startPose,
                                const VelocityBiasValues& startVelocityBias,
                                const util::SE3& endPose, const VelocityBiasValues& endVelocityBias,
                                slam::optimization::VioFactor& out) {
    const Vector4d q0 = startPose.rotation.coeffs(), q1 = endPose.rotation.coeffs();
    const Vector4d q0Conjugate = so::quaternionConjugate<double>(q0);
    const Vector4d relative = so::quaternionMultiply<double>(q0Conjugate, q1);
    // A turn of the start pose about the vertical leaves this vector unchanged, so tilt is
    // measured without heading.
    const Vector3d down = so::quaternionRotate<double>(q0Conjugate, Vector3d(0, 0, -1));
    Vector3d u, w;
    gravityTiltBasis(down, u, w);

    const Vector3d dp = endPose.translation - startPose.translation;
    const Vector3d v0 = startVelocityBias.head<3>();
    const Vector3d dv = endVelocityBias.head<3>() - v0;
    Matrix<double, 26, 1> hLinear;
    // Rows of h: tilt 0 to 1, position change 2 to 4, velocity change 5 to 7, start velocity 8 to
    // 10, relative rotation 11 to 13, start biases 14 to 19, end biases 20 to 25. The rotation is
    // zero because the current relative rotation is itself the reference. H below uses the same
    // rows.
    hLinear << u.dot(down), w.dot(down), so::quaternionRotate<double>(q0Conjugate, dp),
        so::quaternionRotate<double>(q0Conjugate, dv),
        so::quaternionRotate<double>(q0Conjugate, v0), Vector3d::Zero(),
        startVelocityBias.tail<6>(), endVelocityBias.tail<6>();

    // H, the exact Jacobian of h with respect to the 30 tangent coordinates.
    Matrix<double, 9, 4> dC0;
    const Matrix3d C0t = so::rotationMatrixWithJacobian<double>(q0, dC0).transpose();
    const Matrix<double, 4, 3> plus0 = so::quaternionPlusJacobian<double>(q0);
    const Matrix<double, 4, 3> plus1 = so::quaternionPlusJacobian<double>(q1);
    // Derivative of x, turned into the start frame, with respect to the start rotation's tangent
    // coordinates.
    const auto turned = [&](const Vector3d& x) -> Matrix3d {
        return so::detail::rotationDerivativeTransposeTimes<double>(dC0, x) * plus0;
    };
    Matrix<double, 26, 30> H = Matrix<double, 26, 30>::Zero();
    const Matrix3d turnedDown = turned(Vector3d(0, 0, -1));
    H.block<1, 3>(0, kStartRotation) = u.transpose() * turnedDown;
    H.block<1, 3>(1, kStartRotation) = w.transpose() * turnedDown;
    H.block<3, 3>(2, kEndPosition) = C0t;
    H.block<3, 3>(2, kStartPosition) = -C0t;
    H.block<3, 3>(2, kStartRotation) = turned(dp);
    H.block<3, 3>(5, kEndVelocity) = C0t;
    H.block<3, 3>(5, kStartVelocity) = -C0t;
    H.block<3, 3>(5, kStartRotation) = turned(dv);
    H.block<3, 3>(8, kStartVelocity) = C0t;
    H.block<3, 3>(8, kStartRotation) = turned(v0);
    Matrix<double, 3, 4> logJacobian;
    so::quaternionLogDifference<double>(relative, relative, &logJacobian);
    H.block<3, 3>(11, kStartRotation) = logJacobian * so::quaternionRightMatrix<double>(q1) *
                                        so::detail::conjugationDerivative<double>() * plus0;
    H.block<3, 3>(11, kEndRotation) =
        logJacobian * so::quaternionLeftMatrix<double>(q0Conjugate) * plus1;
    H.block<3, 3>(14, kStartGyroscopeBias).setIdentity();
    H.block<3, 3>(17, kStartAccelerometerBias).setIdentity();
    H.block<3, 3>(20, kEndGyroscopeBias).setIdentity();
    H.block<3, 3>(23, kEndAccelerometerBias).setIdentity();

    // X = (Hᵀ)⁺ from the Householder QR of Hᵀ = Q₁·R: X = R⁻¹·Q₁ᵀ.
    const Eigen::HouseholderQR<Matrix<double, 30, 26>> qr(H.transpose());
    const Matrix<double, 30, 26> q1Thin = qr.householderQ() * Matrix<double, 30, 26>::Identity();
    const Matrix26 r = qr.matrixQR().topRows<26>().triangularView<Eigen::Upper>();
    const Matrix<double, 26, 30> X =
        r.triangularView<Eigen::Upper>().solve(Matrix<double, 26, 30>(q1Thin.transpose()));

    const Matrix26 lambda = X * information * X.transpose();
    // A zero on R's diagonal would divide in the solve and show up here as non-finite values.
    if (!lambda.allFinite())
        return false;
    const Eigen::LLT<Matrix26> llt(lambda);
    if (llt.info() != Eigen::Success)
        return false;
    const Matrix26 L = llt.matrixL();
    // Starts from `out` so that fields not set here keep the caller's values.
    slam::optimization::VioFactor result = out;
    result.referenceRelativeOrientation = relative;
    result.gravityTangentBasis << u, w;
    result.sqrtInformation = L.transpose();
    // The residual at the linearisation point must be −L⁻¹·X·g for the gradients to agree;
    // subtracting S·h there leaves the constant c. In one dimension, Λ = 4, X·g = 6 and h = 1 give
    // S = 2, a residual of −3 and c = −5, with the minimum at h = 2.5.
    result.residualOffset =
        -L.triangularView<Eigen::Lower>().solve(Matrix<double, 26, 1>(X * vector)) -
        result.sqrtInformation * hLinear;
    if (!result.sqrtInformation.allFinite() || !result.residualOffset.allFinite() ||
        !result.gravityTangentBasis.allFinite())
        return false;
    out = result;
    return true;
}

}  // namespace aft
