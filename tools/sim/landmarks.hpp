#ifndef TAVIREL_TOOLS_SIM_LANDMARKS_HPP
#define TAVIREL_TOOLS_SIM_LANDMARKS_HPP

// Feature-level truth: 3-D points on the scene's surfaces and where each camera
// sees them.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

struct Landmark {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world, on a surface
    int face = -1;
};

// One landmark seen in one image.
struct LandmarkObservation {
    int id = 0;
    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();  // exact projection
    double depth = 0.0;                               // z in the camera frame, metres
    double lineTime = 0.0;                            // exposure time of its image line (IMU clock)
};

// `count` points spread uniformly over the visible surface area (nothing inside
// boxes or under them), ids firstId, firstId + 1, ...
std::vector<Landmark> sampleLandmarks(const Scene& scene, int count, std::uint64_t seed,
                                      int firstId = 0);

// The landmarks that the camera sees unoccluded in the frame captured at
// `captureTime`, in landmark order, at least `border` pixels inside the image.
std::vector<LandmarkObservation> observeLandmarks(const Scene& scene,
                                                  const std::vector<Landmark>& landmarks,
                                                  const CameraConfig& camera,
                                                  const Trajectory& trajectory, double captureTime,
                                                  double border = 0.0);

}  // namespace sim

#endif
