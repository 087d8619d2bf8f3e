#ifndef TAVIREL_TRACKER_BROWN_CONRADY_CAMERA_HPP
#define TAVIREL_TRACKER_BROWN_CONRADY_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// The Brown–Conrady model (2) with 8 or 14 coefficients; refuses a rotation.
// Called by buildCamera, which has already normalised the definition.
std::unique_ptr<Camera> buildBrownConradyCamera(const CameraDefinition& definition, int width,
                                                int height,
                                                const std::optional<Eigen::Matrix3d>& rotation);

}  // namespace tracker

#endif
