#ifndef TAVIREL_TRACKER_PINHOLE_CAMERA_HPP
#define TAVIREL_TRACKER_PINHOLE_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// The pinhole model (0), with optional radial distortion k1, k2, k3 and an optional rotation.
// Called by buildCamera, which has already normalised the definition.
std::unique_ptr<Camera> buildPinholeCamera(const CameraDefinition& definition, int width,
                                           int height,
                                           const std::optional<Eigen::Matrix3d>& rotation);

}  // namespace tracker

#endif
