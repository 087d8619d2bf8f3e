#include "slam/optimization/ceres_error_terms.hpp"

#include "slam/optimization/residual_math.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {
namespace optimization {

namespace {

using detail::jacobianBlock;
using detail::wants;
using Matrix3 = Eigen::Matrix3d;

// The part of the reprojection pipeline up to the normalised coordinates:
// the map point X in the body frame of the key frame (p, q), then in the
// camera (R_c, t_c), corrected for the camera motion during the exposure.
struct CameraPoint {
    Eigen::Vector3d difference;  // X − p
    Eigen::Vector3d body;        // y = R(q)ᵀ·(X − p)
    Eigen::Vector3d camera;      // c, corrected
    Matrix3 keyFrameRotation;    // R(q)
    Eigen::Matrix<double, 9, 4> keyFrameRotationDerivative;
    Matrix3 motionFactor = Matrix3::Identity();  // Mτ
};

// With motion and τ ≠ 0 (a NaN τ counts as non-zero) c moves to
// c + τ·(ω × c + v), and Mτ = I + τ·[ω]×.
CameraPoint cameraPoint(const double* const* parameters, const Matrix3& cameraRotation,
                        const Eigen::Vector3d& cameraTranslation, float timeOffset,
                        const KeyFrameMotion* motion, bool orientationWanted) {
    CameraPoint out;
    out.difference = detail::positionDifference<double>(parameters[2], parameters[0]);
    const Quaternion<double> q = detail::readQuaternion<double>(parameters[1]);
    if (orientationWanted)
        rotationMatrixWithJacobian(q, out.keyFrameRotationDerivative);
    out.keyFrameRotation = unitQuaternionRotationMatrix(q);
    out.body = out.keyFrameRotation.transpose() * out.difference;
    out.camera = cameraRotation * out.body + cameraTranslation;
    const double tau = timeOffset;
    if (motion && tau != 0.0) {
        out.camera += tau * (motion->angularVelocity.cross(out.camera) + motion->velocity);
        out.motionFactor += tau * detail::crossMatrix<double>(motion->angularVelocity);
    }
    return out;
}

// ∂(x/z, y/z)/∂c.
Eigen::Matrix<double, 2, 3> normalizedJacobian(const Eigen::Vector3d& c) {
    Eigen::Matrix<double, 2, 3> n;
    n << 1 / c.z(), 0, -c.x() / (c.z() * c.z()),  //
        0, 1 / c.z(), -c.y() / (c.z() * c.z());
    return n;
}

// The key-frame position, orientation and point blocks, from G·A, the
// derivative of the weighted residual with respect to the body-frame point.
template <int R>
void writeKeyFrameAndPointJacobians(const Eigen::Matrix<double, R, 3>& toBody,
                                    const CameraPoint& point, double** jacobians) {
    const Eigen::Matrix<double, R, 3> toPoint = toBody * point.keyFrameRotation.transpose();
    if (wants(jacobians, 0))
        jacobianBlock<double, R, 3>(jacobians[0]) = -toPoint;
    if (wants(jacobians, 1)) {
        jacobianBlock<double, R, 4>(jacobians[1]) =
            toBody * detail::rotationDerivativeTransposeTimes<double>(
                         point.keyFrameRotationDerivative, point.difference);
    }
    if (wants(jacobians, 2))
        jacobianBlock<double, R, 3>(jacobians[2]) = toPoint;
}

// π through the projection function, or π = n without one (N = 0). Fills D
// when `withD` and Θ when `withTheta`; false when the function fails.
template <int N>
bool project(const IntrinsicsProjection* projection, const Eigen::Vector2d& n,
             const double* intrinsics, bool withD, bool withTheta, Eigen::Vector2d& pi,
             Eigen::Matrix2d& d, Eigen::Matrix<double, 2, N == 0 ? 1 : N>& theta) {
    if constexpr (N == 0) {
        pi = n;
        d.setIdentity();
        return true;
    } else {
        return (*projection)(n.data(), intrinsics, pi.data(), withD ? d.data() : nullptr,
                             withTheta ? theta.data() : nullptr);
    }
}

bool anyWanted(double** jacobians, int count) {
    for (int i = 0; i < count; ++i) {
        if (wants(jacobians, i))
            return true;
    }
    return false;
}

// A point on or behind the camera plane has no projection: the evaluation
// fails, as the shared reprojection evaluation does, instead of passing on
// the finite residual of the mirrored point or a division by zero.
bool inFront(const Eigen::Vector3d& c) {
    return c.z() > 0;
}

// Three residuals W₃·(π_x − o_x, π_y − o_y, 1/c_z − ρ̄); the camera pose is
// data of the record. N intrinsics (0: π = n).
template <int N>
class DepthTerm : public std::conditional_t<N == 0, ceres::SizedCostFunction<3, 3, 4, 3>,
                                            ceres::SizedCostFunction<3, 3, 4, 3, N == 0 ? 1 : N>> {
public:
    using Record = ReprojectionErrorWithDepthAndVariableIntrinsics;
    static constexpr int kBlocks = N == 0 ? 3 : 4;

    explicit DepthTerm(const Record& record)
        : record(record),
          cameraRotation(unitQuaternionRotationMatrix<double>(record.cameraRotation)) {}

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override {
        const CameraPoint point =
            cameraPoint(parameters, cameraRotation, record.cameraTranslation, record.timeOffset,
                        record.motion, wants(jacobians, 1));
        const Eigen::Vector3d& c = point.camera;
        if (!inFront(c))
            return false;
        const Eigen::Vector2d n(c.x() / c.z(), c.y() / c.z());
        const bool anyJacobian = anyWanted(jacobians, kBlocks);
        const bool thetaWanted = N != 0 && wants(jacobians, 3);
        Eigen::Vector2d pi;
        Eigen::Matrix2d d;
        Eigen::Matrix<double, 2, N == 0 ? 1 : N> theta;
        if (!project<N>(record.projection, n, N == 0 ? nullptr : parameters[3], anyJacobian,
                        thetaWanted, pi, d, theta))
            return false;
        const Matrix3 w = record.sqrtInformation.cast<double>();
        const Eigen::Vector3d e(pi.x() - double(record.observation.x()),
                                pi.y() - double(record.observation.y()),
                                1 / c.z() - double(record.inverseDepth));
        detail::residualVector<3>(residuals) = w * e;
        if (!anyJacobian)
            return true;

        Matrix3 jp;
        jp.topRows<2>() = normalizedJacobian(c);
        jp.row(2) << 0, 0, -1 / (c.z() * c.z());
        Matrix3 b = Matrix3::Identity();
        b.topLeftCorner<2, 2>() = d;
        const Matrix3 g = w * b * jp;
        writeKeyFrameAndPointJacobians<3>(g * point.motionFactor * cameraRotation, point,
                                          jacobians);
        if constexpr (N != 0) {
            // The inverse depth does not depend on the intrinsics: W₃·[Θ; 0].
            if (thetaWanted)
                jacobianBlock<double, 3, N>(jacobians[3]) = w.leftCols<2>() * theta;
        }
        return true;
    }

private:
    Record record;
    Matrix3 cameraRotation;  // R(qₑ)
};

// Two residuals W₂·(π − o); the camera pose relative to the key frame is a
// pair of variables (blocks 3 and 4), the intrinsics block 5.
template <int N>
class VariableCameraTerm : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    using Record = ReprojectionErrorWithVariableCamera;

    explicit VariableCameraTerm(const Record& record) : record(record) {}

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override {
        const Quaternion<double> qc = detail::readQuaternion<double>(parameters[4]);
        const Matrix3 rc = unitQuaternionRotationMatrix(qc);
        const CameraPoint point =
            cameraPoint(parameters, rc, detail::readVector3<double>(parameters[3]),
                        record.timeOffset, record.motion, wants(jacobians, 1));
        const Eigen::Vector3d& c = point.camera;
        if (!inFront(c))
            return false;
        const Eigen::Vector2d n(c.x() / c.z(), c.y() / c.z());
        const bool anyJacobian = anyWanted(jacobians, 6);
        const bool thetaWanted = wants(jacobians, 5);
        Eigen::Vector2d pi;
        Eigen::Matrix2d d;
        Eigen::Matrix<double, 2, N> theta;
        if (!project<N>(record.projection, n, parameters[5], anyJacobian, thetaWanted, pi, d,
                        theta))
            return false;
        const Eigen::Matrix2d w = record.sqrtInformation.cast<double>();
        detail::residualVector<2>(residuals) = w * (pi - record.observation.cast<double>());
        if (!anyJacobian)
            return true;

        // The camera pose acts before the motion correction, so its blocks
        // carry Mτ as well.
        const Eigen::Matrix<double, 2, 3> ga = w * d * normalizedJacobian(c) * point.motionFactor;
        writeKeyFrameAndPointJacobians<2>(ga * rc, point, jacobians);
        if (wants(jacobians, 3))
            jacobianBlock<double, 2, 3>(jacobians[3]) = ga;
        if (wants(jacobians, 4)) {
            Eigen::Matrix<double, 9, 4> dRc;
            rotationMatrixWithJacobian(qc, dRc);
            jacobianBlock<double, 2, 4>(jacobians[4]) =
                ga * detail::rotationDerivativeTimes<double>(dRc, point.body);
        }
        if (thetaWanted)
            jacobianBlock<double, 2, N>(jacobians[5]) = w * theta;
        return true;
    }

private:
    Record record;
};

[[noreturn]] void unsupportedIntrinsics(int count) {
    util::throwError("unsupported number of intrinsics %d", count);
}

}  // namespace

CeresErrorTerm makeCeresErrorTerm(const AbsolutePositionPrior& block) {
    return std::make_unique<GenericCeresErrorTerm<AbsolutePositionPrior>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const GravityPrior& block) {
    return std::make_unique<GenericCeresErrorTerm<GravityPrior>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const PoseGraphConstraint& block) {
    return std::make_unique<GenericCeresErrorTerm<PoseGraphConstraint>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const RobustPoseGraphConstraint& block) {
    return std::make_unique<GenericCeresErrorTerm<RobustPoseGraphConstraint>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const PosePrior& block) {
    return std::make_unique<GenericCeresErrorTerm<PosePrior>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const ReprojectionError& block) {
    return std::make_unique<GenericCeresErrorTerm<ReprojectionError>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithDepth& block) {
    return std::make_unique<GenericCeresErrorTerm<ReprojectionErrorWithDepth>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const RecoveredImuBlock& block) {
    return std::make_unique<GenericCeresErrorTerm<RecoveredImuBlock>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const VioFactor& block) {
    return std::make_unique<GenericCeresErrorTerm<VioFactor>>(block);
}
CeresErrorTerm makeCeresErrorTerm(const GaugeFixConstraint& block, const ResidualWeights& weights) {
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<GaugeFixConstraint>>(block,
                                                                                          weights);
}
CeresErrorTerm makeCeresErrorTerm(const ImuFactor& block, const ResidualWeights& weights) {
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<ImuFactor>>(block, weights);
}

CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithDepthAndVariableIntrinsics& block) {
    const int count = block.intrinsicsCount;
    if (count != 0 && count != 3 && count != 4)
        unsupportedIntrinsics(count);
    util::check(count == 0 || block.projection != nullptr, util::kCheckCeresProjectionMissing);
    switch (count) {
        case 0:
            return std::make_unique<DepthTerm<0>>(block);
        case 3:
            return std::make_unique<DepthTerm<3>>(block);
        default:
            return std::make_unique<DepthTerm<4>>(block);
    }
}

CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithVariableCamera& block) {
    const int count = block.intrinsicsCount;
    if (count != 3 && count != 4)
        unsupportedIntrinsics(count);
    util::check(block.projection != nullptr, util::kCheckCeresProjectionMissing);
    if (count == 3)
        return std::make_unique<VariableCameraTerm<3>>(block);
    return std::make_unique<VariableCameraTerm<4>>(block);
}

}  // namespace optimization
}  // namespace slam
