#ifndef TAVIREL_TOOLS_SIM_SPHERE_CAMERA_MODELS_HPP
#define TAVIREL_TOOLS_SIM_SPHERE_CAMERA_MODELS_HPP

// The double sphere and extended unified camera models, on normalised image
// points m = ((u - cx) / fx, (v - cy) / fy). Both are central and have exact
// closed-form inverses, which is what the renderer's per-pixel rays need.

#include <vector>

#include <Eigen/Core>

#include "tools/sim/camera_model.hpp"

namespace sim {

// Ray to normalised point; false outside the model's valid region.
bool projectSphereModel(CameraModelKind kind, const std::vector<double>& coefficients,
                        const Eigen::Vector3d& ray, Eigen::Vector2d& point);
// Normalised point to unit ray; false where no ray maps to the point.
bool unprojectSphereModel(CameraModelKind kind, const std::vector<double>& coefficients,
                          const Eigen::Vector2d& point, Eigen::Vector3d& ray);
// Largest angle from the optical axis (radians, up to pi) of the valid region.
double sphereModelValidAngle(CameraModelKind kind, const std::vector<double>& coefficients);
// Throws unless the two coefficients are in the models' ranges.
void checkSphereModelCoefficients(CameraModelKind kind, const std::vector<double>& coefficients);

}  // namespace sim

#endif
