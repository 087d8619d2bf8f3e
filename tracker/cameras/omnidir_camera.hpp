#ifndef TAVIREL_TRACKER_OMNIDIR_CAMERA_HPP
#define TAVIREL_TRACKER_OMNIDIR_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// The unified omnidirectional model (4) with 6 coefficients; refuses a rotation.
// Called by buildCamera, which has already normalised the definition.
std::unique_ptr<Camera> buildOmnidirCamera(const CameraDefinition& definition, int width,
                                           int height,
                                           const std::optional<Eigen::Matrix3d>& rotation);

}  // namespace tracker

#endif
