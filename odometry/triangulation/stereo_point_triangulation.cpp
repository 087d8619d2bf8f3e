// The stereo-point method of the track triangulator: each stereo frame's
// two-view point is carried into the inverse-depth coordinates of one
// reference camera with its covariance, and the points are fused by their
// information. One pass, no iteration. The derivatives account for the
// dependence of the weights on the poses (second derivatives of the
// inverse-depth map).

#include <array>
#include <cmath>

#include <Eigen/Geometry>

#include "odometry/triangulation/track_triangulator.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Adjugate over determinant, no pivoting. False for a matrix that is singular
// within rounding (determinant below 1e-12 of the cube of its Frobenius norm:
// a condition number of about 1e12) or whose inverse is not finite.
bool invertClosedForm(const Eigen::Matrix3d& m, Eigen::Matrix3d& inverse) {
    Eigen::Matrix3d adjugate;
    adjugate.row(0) = m.col(1).cross(m.col(2)).transpose();
    adjugate.row(1) = m.col(2).cross(m.col(0)).transpose();
    adjugate.row(2) = m.col(0).cross(m.col(1)).transpose();
    const double determinant = m.col(0).dot(adjugate.row(0).transpose());
    const double norm = m.norm();
    if (!(std::abs(determinant) > 1e-12 * norm * norm * norm))
        return false;
    inverse = adjugate / determinant;
    return inverse.allFinite();
}

// Σ_n w_n ∂J/∂u_n: the change of the inverse-depth Jacobian along w.
Eigen::Matrix3d jacobianChange(const std::array<Eigen::Matrix3d, 3>& hessian,
                               const Eigen::Vector3d& w) {
    return w(0) * hessian[0] + w(1) * hessian[1] + w(2) * hessian[2];
}

void reportCandidate(DebugAPI* debug, const Eigen::Vector3d& point) {
    if (!debug)
        return;
    const Eigen::Vector3f p = point.cast<float>();
    debug->addTriangulationCandidate(p(0), p(1), p(2));
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateStereoPoints(const TriangulationTrack& track,
                                                               TriangulatedPoint& result,
                                                               DebugAPI* debug) {
    static const std::vector<TrackCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noVectors;
    const std::vector<TrackCameraPose>& poses = track.poses ? *track.poses : noPoses;
    const std::vector<Eigen::Vector2d>& velocities =
        track.velocities ? *track.velocities : noVectors;
    const std::vector<TrackFrameRef>& frames = track.frames;
    const bool timeShift = parameters.estimateCameraTimeShift;

    // A pair: the first entry of a frame index and the next entry with it.
    stereoPairs.clear();
    pairedFrameIndices.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int32_t frameIndex = frames[i].frameIndex;
        if (pairedFrameIndices.count(frameIndex))
            continue;
        for (std::size_t j = i + 1; j < frames.size(); ++j) {
            if (frames[j].frameIndex == frameIndex) {
                stereoPairs.emplace_back(i, j);
                pairedFrameIndices.insert(frameIndex);
                break;
            }
        }
    }
    const Eigen::Index pairCount = static_cast<Eigen::Index>(stereoPairs.size());
    const Eigen::Index columns = 7 * pairCount + 1;
    if (informationVectorDerivatives.cols() != columns) {
        informationVectorDerivatives.resize(3, columns);
        informationMatrixDerivatives.resize(3, 3 * columns);
    }
    informationVectorDerivatives.setZero();
    informationMatrixDerivatives.setZero();
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();

    const TrackCameraPose& reference = util::at(poses, util::at(stereoPairs, 0).first);
    const Eigen::Vector3d& cr = reference.position;
    const Eigen::Matrix3d& Mr = reference.rotation;

    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const std::size_t i = stereoPairs[k].first;
        const std::size_t j = stereoPairs[k].second;
        const TrackCameraPose& pose = util::at(poses, i);
        if (!pose.hasStereo)
            continue;
        Eigen::Matrix3d S;
        std::array<Eigen::Matrix3d, 3> hessianS;
        const Eigen::Vector3d x = util::toInverseDepth(pose.stereoPoint, &S, &hessianS);
        if (x.squaredNorm() < 1e-5)
            continue;
        const Eigen::Vector3d X = pose.position + pose.rotation.transpose() * x;
        reportCandidate(debug, X);
        const Eigen::Vector3d y = Mr * (X - cr);
        if (y(2) < 0.01)
            continue;
        Eigen::Matrix3d G;
        std::array<Eigen::Matrix3d, 3> hessianY;
        const Eigen::Vector3d z = util::toInverseDepth(y, &G, &hessianY);
        const Eigen::Matrix3d toReference = Mr * pose.rotation.transpose();  // ∂y/∂x
        const Eigen::Matrix3d B = toReference * S;                           // ∂y/∂s
        const Eigen::Matrix3d A = G * B;
        const Eigen::Matrix3d& C = pose.stereoPointCovariance;
        const Eigen::Matrix3d Sigma = A * C * A.transpose();
        if (Sigma.norm() < 1e-10)
            continue;
        // A singular block would give (nearly) infinite weights that swamp
        // every other pair.
        Eigen::Matrix3d W;
        if (!invertClosedForm(Sigma, W))
            continue;
        information += W;
        informationVector += W * z;

        // Contribution (g, H) to ∂b/∂ξ and ∂Λ/∂ξ of a parameter that moves y by
        // dy and adds dAExtra to ∂A/∂ξ beyond the change of G.
        const auto share = [&](const Eigen::Vector3d& dy, const Eigen::Matrix3d& dAExtra,
                               Eigen::Vector3d& g, Eigen::Matrix3d& H) {
            const Eigen::Vector3d dz = G * dy;
            const Eigen::Matrix3d dA = jacobianChange(hessianY, dy) * B + dAExtra;
            const Eigen::Matrix3d dSigma = dA * C * A.transpose() + A * C * dA.transpose();
            H = -W * dSigma * W;
            g = H * z + W * dz;
        };
        const auto setColumn = [&](Eigen::Index column, const Eigen::Vector3d& g,
                                   const Eigen::Matrix3d& H) {
            informationVectorDerivatives.col(column) = g;
            informationMatrixDerivatives.middleCols<3>(3 * column) = H;
        };
        const auto addColumn = [&](Eigen::Index column, const Eigen::Vector3d& g,
                                   const Eigen::Matrix3d& H) {
            informationVectorDerivatives.col(column) += g;
            informationMatrixDerivatives.middleCols<3>(3 * column) += H;
        };

        Eigen::Vector3d g;
        Eigen::Matrix3d H;
        // Own position; the reference position enters y with the opposite sign.
        for (int m = 0; m < 3; ++m) {
            share(Mr.col(m), Eigen::Matrix3d::Zero(), g, H);
            setColumn(7 * k + m, g, H);
            addColumn(m, -g, -H);
        }
        // Own orientation, camera centre fixed.
        for (int l = 0; l < 4; ++l) {
            const Eigen::Matrix3d& Rl = pose.rotationDerivatives[l];
            share(Mr * Rl.transpose() * x, G * Mr * Rl.transpose() * S, g, H);
            setColumn(7 * k + 3 + l, g, H);
        }
        // Reference orientation.
        for (int l = 0; l < 4; ++l) {
            const Eigen::Matrix3d& Rl = reference.rotationDerivatives[l];
            share(Rl * (X - cr), G * Rl * pose.rotation.transpose() * S, g, H);
            addColumn(3 + l, g, H);
        }
        // Time shift: both views' coordinates move along their velocities.
        if (timeShift) {
            Eigen::Vector4d v;
            v << util::at(velocities, i), util::at(velocities, j);
            const Eigen::Vector3d ds = pose.stereoPointJacobian * v;
            share(B * ds, G * toReference * jacobianChange(hessianS, ds), g, H);
            addColumn(7 * pairCount, g, H);
        }
    }

    if (information.norm() < 1e-10)
        return kTriangulationPoorlyDetermined;
    // Singular information leaves the point undetermined, and a vanishing
    // inverse depth puts it at infinity.
    Eigen::Matrix3d covariance;
    if (!invertClosedForm(information, covariance))
        return kTriangulationPoorlyDetermined;
    const Eigen::Vector3d theta = covariance * informationVector;
    if (!theta.allFinite())
        return kTriangulationPoorlyDetermined;
    Eigen::Matrix3d thetaJacobian;
    const Eigen::Vector3d y = util::toInverseDepth(theta, &thetaJacobian);
    const Eigen::Vector3d fused = cr + Mr.transpose() * y;
    if (!fused.allFinite())
        return kTriangulationPoorlyDetermined;
    result.point = fused;
    if (isBehindAnyCamera(result.point, poses))
        return kTriangulationBehindCamera;

    const Eigen::Matrix3d K = Mr.transpose() * thetaJacobian;
    const auto pointChange = [&](Eigen::Index column) -> Eigen::Vector3d {
        return K * covariance *
               (informationVectorDerivatives.col(column) -
                informationMatrixDerivatives.middleCols<3>(3 * column) * theta);
    };
    result.positionDerivatives.assign(frames.size(), Eigen::Matrix3d::Zero());
    result.orientationDerivatives.assign(frames.size(), Eigen::Matrix<double, 3, 4>::Zero());
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const std::size_t i = stereoPairs[k].first;
        Eigen::Matrix3d& position = util::at(result.positionDerivatives, i);
        Eigen::Matrix<double, 3, 4>& orientation = util::at(result.orientationDerivatives, i);
        for (int m = 0; m < 3; ++m)
            position.col(m) = pointChange(7 * k + m);
        for (int l = 0; l < 4; ++l)
            orientation.col(l) = pointChange(7 * k + 3 + l);
        if (k == 0) {
            position += Eigen::Matrix3d::Identity();
            for (int l = 0; l < 4; ++l)
                orientation.col(l) += reference.rotationDerivatives[l].transpose() * y;
        }
        addCentreMotion(util::at(poses, i), position, orientation);
    }
    result.timeShiftDerivative = pointChange(7 * pairCount);

    if (debug) {
        const Eigen::Vector3f p = result.point.cast<float>();
        debug->addTriangulatedPoint(p(0), p(1), p(2));
    }
    return kTriangulationSuccess;
}

}  // namespace odometry
