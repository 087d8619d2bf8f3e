/*
 * Turns one camera observation of a map point into weighted residuals and, on request, their
 * analytic Jacobians. Both evaluators take the point from world to body to camera coordinates,
 * write the residuals and stop there when no Jacobian array is given. Otherwise they chain
 * derivatives backwards from the projection, reusing partial products across blocks. They keep no
 * state between calls; the first rejects a point that is not in front of the camera, while the
 * second clamps its depth and carries on.
 */
#include "slam/optimization/reprojection_residuals.hpp"

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

namespace {

// Zero residuals and zero requested Jacobians: the outputs of an invalid
// observation.
template <class T, int Residuals, std::size_t Blocks>
void writeZeros(const std::array<int, Blocks>& sizes, T* residuals, T** jacobians) {
    for (int i = 0; i < Residuals; ++i)
        residuals[i] = T(0);
    for (std::size_t b = 0; b < Blocks; ++b) {
        if (!wants(jacobians, static_cast<int>(b)))
            continue;
        for (int i = 0; i < Residuals * sizes[b]; ++i)
            jacobians[b][i] = T(0);
    }
}

// R_k for the Jacobian products: the homogeneous C(q_k) when the orientation
// block is wanted (its derivative then enters through
// rotationDerivativeTransposeTimes of q_k), the unit-quaternion matrix
// otherwise.
template <class T>
Eigen::Matrix<T, 3, 3> keyFrameRotation(const Quaternion<T>& qk, bool orientationWanted) {
    // The stored order is x, y, z, w while this type takes w first, hence index 3 leads.
    if (orientationWanted)
        return util::quaternionToRotationMatrix(
            util::QuaternionWxyz<T>(qk(3), qk(0), qk(1), qk(2)));
    return unitQuaternionRotationMatrix(qk);
}

}  // namespace

template <class T>
bool ReprojectionError::evaluate(const ReprojectionError& block, const double* const* parameters,
                                 T* residuals, T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    const Vector3<T> d = detail::positionDifference<T>(parameters[2], parameters[0]);
    const Quaternion<T> qk = detail::readQuaternion<T>(parameters[1]);
    const Vector3<T> tc = detail::readVector3<T>(parameters[3]);
    const Quaternion<T> qc = detail::readQuaternion<T>(parameters[4]);

    const Vector3<T> pb = quaternionRotate(quaternionConjugate(qk), d);
    Vector3<T> pc = quaternionRotate(qc, pb) + tc;

    const T tau = T(block.timeOffset);
    // The null test comes first, so the record is dereferenced below only when there is one.
    const bool corrected = block.motion && tau != T(0);
    Matrix3 motionFactor = Matrix3::Identity();  // A
    if (corrected) {
        const Vector3<T> omega = block.motion->angularVelocity.cast<T>();
        const Vector3<T> v = block.motion->velocity.cast<T>();
        pc = pc + tau * omega.cross(pc) + tau * v;
        // A = I + τ·[ω]× is the derivative of the corrected point with respect to the uncorrected
        // one; v is a plain offset and leaves no trace in it.
        motionFactor += tau * detail::crossMatrix(omega);
    }

    const T x = pc(0), y = pc(1), z = pc(2);
    // Negating z > 0 also catches NaN, which a test for z ≤ 0 would let through. Past this point
    // the divisions by z have a positive divisor.
    if (!(z > T(0))) {
        writeZeros<T, kResidualCount>(kBlockSizes, residuals, jacobians);
        return false;
    }
    const Eigen::Matrix<T, 2, 2> s = block.sqrtInformation.cast<T>();
    const Eigen::Matrix<T, 2, 1> e =
        Eigen::Matrix<T, 2, 1>(x / z, y / z) - block.observation.cast<T>();
    detail::residualVector<2>(residuals) = s * e;
    if (!jacobians)
        return true;

    // Derivative of (x/z, y/z) with respect to the point: pc = (1, 2, 4) gives the rows (0.25, 0,
    // −0.0625) and (0, 0.25, −0.125).
    Eigen::Matrix<T, 2, 3> n;
    n << T(1) / z, T(0), -x / (z * z),  //
        T(0), T(1) / z, -y / (z * z);
    // G·A; A is the identity without the motion correction.
    const Eigen::Matrix<T, 2, 3> g = s * n;
    const Eigen::Matrix<T, 2, 3> ga = corrected ? Eigen::Matrix<T, 2, 3>(g * motionFactor) : g;

    if (wants(jacobians, 0) || wants(jacobians, 1) || wants(jacobians, 2)) {
        const Matrix3 rk = keyFrameRotation(qk, wants(jacobians, 1));
        const Eigen::Matrix<T, 2, 3> gaRc = ga * unitQuaternionRotationMatrix(qc);
        // The map point and the key-frame position enter only through their difference d, so one
        // product serves both blocks, with opposite signs.
        const Eigen::Matrix<T, 2, 3> toPoint = gaRc * rk.transpose();
        if (wants(jacobians, 0))
            jacobianBlock<T, 2, 3>(jacobians[0]) = -toPoint;
        if (wants(jacobians, 1)) {
            // The quaternion derivative takes the place of R_kᵀ in the chain, which is why it
            // multiplies gaRc and not toPoint.
            jacobianBlock<T, 2, 4>(jacobians[1]) =
                gaRc * detail::rotationDerivativeTransposeTimes(qk, d);
        }
        if (wants(jacobians, 2))
            jacobianBlock<T, 2, 3>(jacobians[2]) = toPoint;
    }
    // The camera extrinsics act before the motion correction, so their blocks
    // carry the motion factor A as well.
    if (wants(jacobians, 3))
        jacobianBlock<T, 2, 3>(jacobians[3]) = ga;
    if (wants(jacobians, 4)) {
        // The returned matrix is dropped; the derivative dCc is what is needed, applied to pb
        // because q_c rotates the body-frame point.
        Eigen::Matrix<T, 9, 4> dCc;
        rotationMatrixWithJacobian(qc, dCc);
        jacobianBlock<T, 2, 4>(jacobians[4]) = ga * detail::rotationDerivativeTimes(dCc, pb);
    }
    return true;
}

template <class T>
bool ReprojectionErrorWithDepth::evaluate(const ReprojectionErrorWithDepth& block,
                                          const double* const* parameters, T* residuals,
                                          T** jacobians) {
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    const Vector3<T> d = detail::positionDifference<T>(parameters[2], parameters[0]);
    const Quaternion<T> qk = detail::readQuaternion<T>(parameters[1]);
    const Vector3<T> tc = block.cameraPose.translation.cast<T>();
    const Quaternion<T> qc = block.cameraPose.rotation.coeffs().cast<T>();

    const Vector3<T> pb = quaternionRotate(quaternionConjugate(qk), d);
    const Vector3<T> pc = quaternionRotate(qc, pb) + tc;
    const Matrix3 k = block.rayRotation.cast<T>();
    const Vector3<T> h = k * pc;
    const T minimumDepth = T(kMinimumDepth);
    // Clamping keeps u positive, so this kind needs no rejection branch: a depth of −3 gives u =
    // 0.001 and a predicted inverse depth near 1000.
    const bool clamped = !(h(2) > minimumDepth);
    const T u = clamped ? minimumDepth : h(2);

    const Matrix3 m = block.sqrtInformation.cast<T>();
    const Vector3<T> e(h(0) / u, h(1) / u, T(1) / u - T(block.inverseDepth));
    detail::residualVector<3>(residuals) = m * e;
    if (!jacobians)
        return true;

    // ∂e/∂h; with the depth clamped, u is a constant and its column vanishes.
    Matrix3 de = Matrix3::Zero();
    de(0, 0) = T(1) / u;
    de(1, 1) = T(1) / u;
    // For h = (1, 0, 2) the third column becomes (−0.25, 0, −0.25). When clamped, the third row of
    // de is zero too, so the inverse-depth error passes no derivative on.
    if (!clamped) {
        de(0, 2) = -h(0) / (u * u);
        de(1, 2) = -h(1) / (u * u);
        de(2, 2) = -T(1) / (u * u);
    }
    const Matrix3 g = m * de * k * unitQuaternionRotationMatrix(qc);
    const Matrix3 rk = keyFrameRotation(qk, wants(jacobians, 1));
    const Matrix3 toPoint = g * rk.transpose();
    if (wants(jacobians, 0))
        jacobianBlock<T, 3, 3>(jacobians[0]) = -toPoint;
    if (wants(jacobians, 1)) {
        jacobianBlock<T, 3, 4>(jacobians[1]) = g * detail::rotationDerivativeTransposeTimes(qk, d);
    }
    if (wants(jacobians, 2))
        jacobianBlock<T, 3, 3>(jacobians[2]) = toPoint;
    return true;
}

// The template bodies live in this source file, so other translation units can link only against
// the instances made here.
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(ReprojectionError)
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(ReprojectionErrorWithDepth)

}  // namespace optimization
}  // namespace slam
