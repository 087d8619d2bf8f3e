#ifndef TAVIREL_TRACKER_KANNALA_BRANDT_CAMERA_HPP
#define TAVIREL_TRACKER_KANNALA_BRANDT_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// The Kannala–Brandt family (1): the fisheye form for 0 or 4 coefficients, the
// full form for 18; other counts throw. Refuses a rotation.
// Called by buildCamera, which has already normalised the definition.
std::unique_ptr<Camera> buildKannalaBrandtCamera(const CameraDefinition& definition, int width,
                                                 int height,
                                                 const std::optional<Eigen::Matrix3d>& rotation);

}  // namespace tracker

#endif
