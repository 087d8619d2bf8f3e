#ifndef TAVIREL_TRACKER_CYLINDRICAL_CAMERA_HPP
#define TAVIREL_TRACKER_CYLINDRICAL_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// The cylindrical model (3), without distortion, with an optional rotation.
// Called by buildCamera, which has already normalised the definition.
std::unique_ptr<Camera> buildCylindricalCamera(const CameraDefinition& definition, int width,
                                               int height,
                                               const std::optional<Eigen::Matrix3d>& rotation);

}  // namespace tracker

#endif
