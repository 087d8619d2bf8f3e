/*
 * Rewrites a linear IMU factor between two states into other forms. linearize reduces the 30
 * columns of form A to the 24 of form B by expressing positions and velocities through a = p₁ − p₀
 * − h·v₀ and c = v₁ − v₀. recover turns form B into a factor on 23 values: gravity tilt, relative
 * rotation, position and velocity change in the start frame, and the biases. Both fit the new
 * matrix by least squares, then set the offset so that the new form yields residualAtLinearization
 * at the given states, and assign `out` only when the result is finite.
 */
#include "aft/imu_factor_recovery.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include "slam/optimization/quaternion.hpp"
#include "slam/optimization/residual_math.hpp"

namespace aft {

namespace {

using Eigen::Matrix;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Vector15 = Matrix<double, 15, 1>;
namespace so = slam::optimization;

Vector4d stored(const Eigen::Quaterniond& q) {
    return q.coeffs();  // x, y, z, w
}

// The functions of the recovered factor that the least-squares inverse
// couples: their Jacobian H with respect to (a, c, δ₀, δ₁), rows in the order
// h[5:8], h[8:11], h[2:5], h[0:2] (11 × 12).
struct CoupledJacobian {
    Matrix<double, 11, 12> H = Matrix<double, 11, 12>::Zero();
};

// Columns are a at 0, c at 3, δ₀ at 6 and δ₁ at 9, and `coupled` in recover must use the same
// order. Turning q0, q1, a and c together about the vertical changes none of the eleven functions,
// which is why twelve variables leave one direction free.
CoupledJacobian coupledJacobian(const Vector4d& q0, const Vector4d& q1, const Vector3d& a,
                                const Vector3d& c, const Vector3d& u, const Vector3d& w) {
    CoupledJacobian result;
    auto& H = result.H;
    Matrix<double, 9, 4> dC0;
    const Matrix3d C0 = so::rotationMatrixWithJacobian<double>(q0, dC0);
    const Matrix<double, 4, 3> plus0 = so::quaternionPlusJacobian<double>(q0);
    const Matrix<double, 4, 3> plus1 = so::quaternionPlusJacobian<double>(q1);
    // Position change R(q₀)ᵀ·a and velocity change R(q₀)ᵀ·c.
    H.block<3, 3>(0, 0) = C0.transpose();
    H.block<3, 3>(0, 6) = so::detail::rotationDerivativeTransposeTimes<double>(dC0, a) * plus0;
    H.block<3, 3>(3, 3) = C0.transpose();
    H.block<3, 3>(3, 6) = so::detail::rotationDerivativeTransposeTimes<double>(dC0, c) * plus0;
    // Relative rotation log(q̄* ⊗ q₀* ⊗ q₁)/2 at q̄ = q₀* ⊗ q₁.
    const Vector4d q0Conjugate = so::quaternionConjugate<double>(q0);
    const Vector4d delta = so::quaternionMultiply<double>(q0Conjugate, q1);
    Matrix<double, 3, 4> logJacobian;
    // Passing `delta` twice takes the logarithm's Jacobian at zero difference, which is where the
    // factor is recovered.
    so::quaternionLogDifference<double>(delta, delta, &logJacobian);
    // Read the chain from right to left: δ₀ changes q₀, then its conjugate, then the product with
    // q₁, then the logarithm.
    H.block<3, 3>(6, 6) = logJacobian * so::quaternionRightMatrix<double>(q1) *
                          so::detail::conjugationDerivative<double>() * plus0;
    H.block<3, 3>(6, 9) = logJacobian * so::quaternionLeftMatrix<double>(q0Conjugate) * plus1;
    // Tilt (u, w)·R(q₀)ᵀ·(0, 0, −1).
    const Matrix<double, 3, 4> dDown =
        so::detail::rotationDerivativeTransposeTimes<double>(dC0, Vector3d(0, 0, -1));
    // u and w are held constant here, as they are stored with the factor; only the down direction
    // moves with δ₀. The tilt does not depend on a, c or δ₁, so those columns stay zero.
    H.block<1, 3>(9, 6) = u.transpose() * dDown * plus0;
    H.block<1, 3>(10, 6) = w.transpose() * dDown * plus0;
    return result;
}

// X = H⁺ (12 × 11) from the Householder QR of Hᵀ = Q·R: X = Q₁·R⁻ᵀ with Q₁
// the first 11 columns of Q.
Matrix<double, 12, 11> leastSquaresInverse(const Matrix<double, 11, 12>& H) {
    // H is wider than tall, so its transpose is factorised. From H = Rᵀ·Q₁ᵀ follows H·X =
    // Rᵀ·Q₁ᵀ·Q₁·R⁻ᵀ = I, which needs H to have full row rank so that R can be inverted.
    const Eigen::HouseholderQR<Matrix<double, 12, 11>> qr(H.transpose());
    const Matrix<double, 12, 11> q1 = qr.householderQ() * Matrix<double, 12, 11>::Identity();
    const Matrix<double, 11, 11> r = qr.matrixQR().topRows<11>().triangularView<Eigen::Upper>();
    const Matrix<double, 11, 11> rInverseTransposed =
        r.transpose().triangularView<Eigen::Lower>().solve(Matrix<double, 11, 11>::Identity());
    return q1 * rInverseTransposed;
}

}  // namespace

// The rotation entries are zero because δ is measured from the orientation used for linearising;
// position and velocity/bias enter with their full values.
Eigen::Matrix<double, 15, 1> tangentReference(const Eigen::Vector3d& position,
                                              const VelocityBiasValues& velocityBias) {
    Vector15 t;
    t << position, Vector3d::Zero(), velocityBias;
    return t;
}

// Builds two directions perpendicular to `down`, starting from the axis on which `down` has its
// smallest component, so that the cross product stays well away from zero. For down = (0, 0, −1)
// the x axis is taken, giving u = (0, −1, 0) and w = (−1, 0, 0). w has unit length only if `down`
// has.
void gravityTiltBasis(const Vector3d& down, Vector3d& u, Vector3d& w) {
    const Vector3d m = down.cwiseAbs();
    Vector3d e;
    if (m.y() >= m.x() && m.x() <= m.z())
        e = Vector3d::UnitX();
    else if (m.y() <= m.x() && m.y() <= m.z())
        e = Vector3d::UnitY();
    else
        e = Vector3d::UnitZ();
    u = down.cross(e);
    const double norm = u.norm();
    // A zero `down` gives a zero cross product; the test avoids dividing by it and leaves u and w
    // zero.
    if (norm > 0)
        u /= norm;
    w = down.cross(u);
}

bool ImuFactorRecovery::linearize(const LinearImuFactorA& factor, LinearImuFactorB& out) const {
    const auto& F = factor.residualMatrix;
    const double h = dt;
    LinearImuFactorB result;
    result.referenceOrientation1 = factor.referenceOrientation1;
    result.referenceOrientation2 = factor.referenceOrientation2;
    auto& J = result.residualMatrix;
    // F holds the start state in columns 0 to 14 and the end state in 15 to 29, so bg₁ is found at
    // 15 + 9 = 24. The column order set up in J has to match z below and the reads in recover.
    J.middleCols<3>(0) = F.middleCols<3>(3);    // δ₀
    J.middleCols<3>(3) = F.middleCols<3>(9);    // bg₀
    J.middleCols<3>(6) = F.middleCols<3>(12);   // ba₀
    J.middleCols<3>(9) = F.middleCols<3>(18);   // δ₁
    J.middleCols<3>(12) = F.middleCols<3>(24);  // bg₁
    J.middleCols<3>(15) = F.middleCols<3>(27);  // ba₁
    // (p₀, p₁, v₀, v₁) enter only through a and c: [X_a X_c]·M = [F_p₀ F_p₁ F_v₀ F_v₁]
    // with M = [[−1, 1, −h, 0], [0, 0, −1, 1]] (each entry times I₃), solved in
    // the least-squares sense through the QR of the 4 × 2 matrix Mᵀ, one
    // scalar column of the blocks at a time.
    Matrix<double, 4, 2> mTransposed;
    // Rows stand for p₀, p₁, v₀, v₁ and columns for a and c. With h = 0.5, coefficients 2 for a
    // and 3 for c correspond to (−2, 2, −4, 3) in F, and the solve returns 2 and 3 from these four
    // values.
    mTransposed << -1, 0, 1, 0, -h, -1, 0, 1;
    const Eigen::HouseholderQR<Matrix<double, 4, 2>> qr(mTransposed);
    Matrix<double, 4, 45> rhs;
    const int sources[4] = {0, 15, 6, 21};  // p₀, p₁, v₀, v₁
    for (int s = 0; s < 4; ++s) {
        const Matrix<double, 15, 3> block = F.middleCols<3>(sources[s]);
        // Lays out each 15 × 3 block, column by column, as one row of 45 scalars, so that a single
        // solve covers all entries. The maps below restore the blocks in the same order.
        rhs.row(s) = Eigen::Map<const Matrix<double, 1, 45>>(block.data());
    }
    const Matrix<double, 2, 45> solution = qr.solve(rhs);
    // A row of the column-major solution is not contiguous in memory, so eval() packs it into a
    // temporary, which lives until the assignment is done.
    J.middleCols<3>(18) = Eigen::Map<const Matrix<double, 15, 3>>(solution.row(0).eval().data());
    J.middleCols<3>(21) = Eigen::Map<const Matrix<double, 15, 3>>(solution.row(1).eval().data());

    Matrix<double, 24, 1> z = Matrix<double, 24, 1>::Zero();
    z.segment<3>(3) = startVelocityBias.segment<3>(3);
    z.segment<3>(6) = startVelocityBias.segment<3>(6);
    z.segment<3>(12) = endVelocityBias.segment<3>(3);
    z.segment<3>(15) = endVelocityBias.segment<3>(6);
    // The part of the position change that constant start velocity does not explain: p₀ = 1, p₁ =
    // 3, v₀ = 3 and h = 0.5 give a = 3 − 1 − 1.5 = 0.5. The entries of z at 0 and 9 stay zero for
    // δ₀ and δ₁.
    z.segment<3>(18) =
        endPose.translation - startPose.translation - h * startVelocityBias.head<3>();
    z.segment<3>(21) = endVelocityBias.head<3>() - startVelocityBias.head<3>();
    result.residualOffset = residualAtLinearization - J * z;
    result.deltaTime = dt;
    if (!J.allFinite() || !result.residualOffset.allFinite())
        return false;
    out = result;
    return true;
}

bool ImuFactorRecovery::recover(const LinearImuFactorB& factor,
                                NonLinearRecoveredImuFactor& out) const {
    const double h = dt;
    const auto& J = factor.residualMatrix;
    // The δ columns of J are taken to be around these pose rotations. The factor's own reference
    // orientations are not read, so the caller must have linearised at the same rotations.
    const Vector4d q0 = stored(startPose.rotation);
    const Vector4d q1 = stored(endPose.rotation);
    NonLinearRecoveredImuFactor result;
    // Storing the current relative rotation makes the rotation error zero at this point, hence the
    // zero block in hLinear.
    result.deltaOrientation =
        so::quaternionMultiply<double>(so::quaternionConjugate<double>(q0), q1);
    const Vector3d down =
        so::quaternionRotate<double>(so::quaternionConjugate<double>(q0), Vector3d(0, 0, -1));
    Vector3d u, w;
    gravityTiltBasis(down, u, w);
    result.gravityTangentBasis << u, w;

    const Vector3d a =
        endPose.translation - startPose.translation - h * startVelocityBias.head<3>();
    const Vector3d c = endVelocityBias.head<3>() - startVelocityBias.head<3>();
    Matrix<double, 23, 1> hLinear;
    // The order is that of A's columns: tilt at 0, rotation at 2, position change at 5, velocity
    // change at 8 and the biases from 11. The tilt entries vanish up to rounding, as u and w are
    // perpendicular to `down`.
    hLinear << u.dot(down), w.dot(down), Vector3d::Zero(),
        so::quaternionRotate<double>(so::quaternionConjugate<double>(q0), a),
        so::quaternionRotate<double>(so::quaternionConjugate<double>(q0), c),
        startVelocityBias.tail<6>(), endVelocityBias.tail<6>();

    const Matrix<double, 12, 11> X = leastSquaresInverse(coupledJacobian(q0, q1, a, c, u, w).H);
    Matrix<double, 15, 12> coupled;
    coupled << J.middleCols<3>(18), J.middleCols<3>(21), J.middleCols<3>(0), J.middleCols<3>(9);
    // The least-squares solution of fitted·H = coupled; whatever `coupled` holds along the
    // direction H leaves free is dropped. The bias columns need no fit, since both forms use the
    // same bias variables, and are copied below.
    const Matrix<double, 15, 11> fitted = coupled * X;
    auto& A = result.residualMatrix;
    A.setZero();
    A.middleCols<3>(5) = fitted.middleCols<3>(0);  // position change
    A.middleCols<3>(8) = fitted.middleCols<3>(3);  // velocity change
    A.middleCols<3>(2) = fitted.middleCols<3>(6);  // relative rotation
    A.middleCols<2>(0) = fitted.middleCols<2>(9);  // tilt
    A.middleCols<3>(11) = J.middleCols<3>(3);      // bg₀
    A.middleCols<3>(14) = J.middleCols<3>(6);      // ba₀
    A.middleCols<3>(17) = J.middleCols<3>(12);     // bg₁
    A.middleCols<3>(20) = J.middleCols<3>(15);     // ba₁
    result.residualOffset = residualAtLinearization - A * hLinear;
    result.deltaTime = dt;
    if (!A.allFinite() || !result.residualOffset.allFinite() ||
        !result.gravityTangentBasis.allFinite() || !result.deltaOrientation.allFinite())
        return false;
    out = result;
    return true;
}

bool ImuFactorRecovery::recoverFromLinear(const LinearImuFactorA& factor,
                                          NonLinearRecoveredImuFactor& out) const {
    LinearImuFactorB linearized;
    // recover runs only if linearize succeeded, because `linearized` is not filled in otherwise.
    return linearize(factor, linearized) && recover(linearized, out);
}

}  // namespace aft
