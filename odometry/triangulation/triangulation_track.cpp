/*
 * Small geometric helpers shared by the triangulation methods: a depth sign test, a chain-rule
 * correction for the moving camera centre and a conversion back to world coordinates.
 */
#include "odometry/triangulation/triangulation_track.hpp"

namespace odometry {

bool isBehindAnyCamera(const Eigen::Vector3d& point, const std::vector<TrackCameraPose>& poses) {
    for (const TrackCameraPose& pose : poses) {
        // A depth of exactly zero does not count as behind.
        if (pose.rotation.row(2).dot(point - pose.position) < 0)
            return true;
    }
    return false;
}

void addCentreMotion(const TrackCameraPose& pose, const Eigen::Matrix3d& centreDerivative,
                     Eigen::Matrix<double, 3, 4>& orientation) {
    const Eigen::Vector3d& t = pose.imuToCameraTranslation;
    for (int k = 0; k < 4; ++k)
        orientation.col(k) -= centreDerivative * (pose.rotationDerivatives[k].transpose() * t);
}

Eigen::Vector3f inverseDepthToWorld(const Eigen::Vector3d& theta, const TrackCameraPose& pose) {
    // θ = (0.5, 0, 0.25) has depth 1 / 0.25 = 4 and so camera coordinates (2, 0, 4), which the
    // transpose turns into a world offset.
    const Eigen::Vector3d world = pose.position + (1 / theta(2)) * pose.rotation.transpose() *
                                                      Eigen::Vector3d(theta(0), theta(1), 1);
    return world.cast<float>();
}

}  // namespace odometry
