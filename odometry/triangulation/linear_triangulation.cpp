/*
 * Solves A X = b for the point nearest to all rays of a track: each ray adds its projector P = I −
 * u uᵀ to A and P c, with c its camera centre, to b. A first pass sums these and a closed-form
 * inverse gives X. When derivatives are requested, a second pass rebuilds each ray and
 * differentiates A X = b, reusing that inverse and X. The depth test comes last, so a point behind
 * a camera still carries its derivatives.
 */
#include "odometry/triangulation/linear_triangulation.hpp"

#include <algorithm>

#include <Eigen/Dense>

#include "util/error.hpp"

namespace odometry {

namespace {

// Keeps the unnormalised ray beside its unit direction because projectorChange divides by its
// length.
struct Ray {
    Eigen::Vector3d ray;        // Mᵀ (x, y, 1), world frame
    Eigen::Vector3d direction;  // unit
    Eigen::Matrix3d projector;  // I − u uᵀ
};

Ray makeRay(const TrackCameraPose& pose, const Eigen::Vector2d& coordinates) {
    Ray r;
    r.ray = pose.rotation.transpose() * Eigen::Vector3d(coordinates(0), coordinates(1), 1);
    const double squaredLength = r.ray.squaredNorm();
    r.direction = squaredLength > 0 ? Eigen::Vector3d(r.ray / std::sqrt(squaredLength)) : r.ray;
    r.projector = Eigen::Matrix3d::Identity() - r.direction * r.direction.transpose();
    return r;
}

// Derivative of the projector for a change `dRay` of the unnormalised ray.
Eigen::Matrix3d projectorChange(const Ray& r, const Eigen::Vector3d& dRay) {
    // The projector strips the part of dRay along the ray, which changes only its length and not
    // its direction.
    const Eigen::Vector3d du = r.projector * dRay / r.ray.norm();
    return -(du * r.direction.transpose() + r.direction * du.transpose());
}

double oneNorm(const Eigen::Matrix3d& m) {
    return m.cwiseAbs().colwise().sum().maxCoeff();
}

// Not in front of some camera: a negative depth, or one that rounding cannot
// tell from 0 (the rays of a purely rotating camera meet at its centre).
bool isOnOrBehindAnyCamera(const Eigen::Vector3d& point,
                           const std::vector<TrackCameraPose>& poses) {
    for (const TrackCameraPose& pose : poses) {
        const double depth = pose.rotation.row(2).dot(point - pose.position);
        const double scale = std::max(1.0, pose.position.norm());
        // The negated comparison also rejects a NaN depth. For a camera centre 500 m from the
        // origin the limit is 5e-7 m.
        if (!(depth > kLinearTriangulationMinRelativeDepth * scale))
            return true;
    }
    return false;
}

}  // namespace

TriangulationStatus triangulateLinear(const TriangulationTrack& track, TriangulatedPoint& result) {
    static const std::vector<TrackCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noVectors;
    const std::vector<TrackCameraPose>& poses = track.poses ? *track.poses : noPoses;
    const std::vector<Eigen::Vector2d>& coordinates =
        track.coordinates ? *track.coordinates : noVectors;
    const std::vector<Eigen::Vector2d>& velocities =
        track.velocities ? *track.velocities : noVectors;
    const std::size_t m = poses.size();
    const bool timeShift = track.computeDerivatives && track.withTimeShift;
    // Null inputs were replaced by empty vectors, so a track without poses throws here too.
    // Velocities are checked only when the time shift will read them.
    if (m == 0 || coordinates.size() < m || (timeShift && velocities.size() < m))
        util::throwOutOfRange(util::kVectorSubscriptMessage);

    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < m; ++i) {
        const Ray r = makeRay(poses[i], coordinates[i]);
        A += r.projector;
        b += r.projector * poses[i].position;
    }

    // Explicit inverse (adjugate over determinant). A single ray or parallel rays
    // make A singular: refuse rather than return a meaningless or non-finite point.
    Eigen::Matrix3d adjugate;
    // Cross products of A's columns, transposed into rows: row i times column j of A is the
    // determinant for i = j and 0 otherwise.
    adjugate.col(0) = A.col(1).cross(A.col(2));
    adjugate.col(1) = A.col(2).cross(A.col(0));
    adjugate.col(2) = A.col(0).cross(A.col(1));
    adjugate.transposeInPlace();
    const double determinant = A.col(0).dot(adjugate.row(0).transpose());
    const Eigen::Matrix3d Ainv = adjugate / determinant;
    // Written as negations so that NaN is refused. One ray along z gives A = diag(1, 1, 0) with
    // determinant 0; adding one along x gives diag(1, 2, 1), whose reciprocal condition is 1 / (2
    // · 1) = 0.5.
    if (!(determinant != 0) || !Ainv.allFinite() ||
        !(1 / (oneNorm(A) * oneNorm(Ainv)) >= kLinearTriangulationMinReciprocalCondition))
        return kTriangulationPoorlyDetermined;
    const Eigen::Vector3d X = Ainv * b;
    if (!X.allFinite())
        return kTriangulationPoorlyDetermined;
    // Written only after the last refusal, so a poorly determined track leaves the result as it
    // was.
    result.point = X;

    if (track.computeDerivatives) {
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
        result.timeShiftDerivative.setZero();
        for (std::size_t i = 0; i < m; ++i) {
            const TrackCameraPose& pose = poses[i];
            const Ray r = makeRay(pose, coordinates[i]);
            const Eigen::Vector3d offset = pose.position - X;
            const Eigen::Vector3d homogeneous(coordinates[i](0), coordinates[i](1), 1);
            // These blocks sum to the identity over the track, since shifting all cameras together
            // shifts X equally.
            result.positionDerivatives.push_back(Ainv * r.projector);
            Eigen::Matrix<double, 3, 4> orientation;
            for (int k = 0; k < 4; ++k) {
                const Eigen::Vector3d dRay = pose.rotationDerivatives[k].transpose() * homogeneous;
                // From A X = b with the centre fixed: dX = A⁻¹ (dP c − dP X) = A⁻¹ dP (c − X).
                orientation.col(k) = Ainv * projectorChange(r, dRay) * offset;
            }
            addCentreMotion(pose, result.positionDerivatives.back(), orientation);
            result.orientationDerivatives.push_back(orientation);
            if (timeShift) {
                const Eigen::Vector3d dRay = pose.rotation.transpose() *
                                             Eigen::Vector3d(velocities[i](0), velocities[i](1), 0);
                // Summed over the entries because one shift moves every measurement at once.
                result.timeShiftDerivative += Ainv * projectorChange(r, dRay) * offset;
            }
        }
    }

    return isOnOrBehindAnyCamera(X, poses) ? kTriangulationBehindCamera : kTriangulationSuccess;
}

}  // namespace odometry
