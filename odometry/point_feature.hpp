#ifndef TAVIREL_ODOMETRY_POINT_FEATURE_HPP
#define TAVIREL_ODOMETRY_POINT_FEATURE_HPP

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

// One point feature of an odometry step, as the visual update and the SLAM
// hand-over report it with the output.
struct PointFeature {
    // Track id (or minus the SLAM map-point id for a map point without a track).
    std::int32_t id = 0;
    // 1 triangulated in this frame, 2 state point of the filter, 3 SLAM point,
    // 4 rejected by the gate.
    std::int32_t status = 0;
    // Pixel coordinates of the track in its first camera.
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
    // World position.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

}  // namespace odometry

#endif
