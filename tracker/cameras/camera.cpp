/*
 * Turns a camera definition into the matching model object and offers one conversion that works
 * for any of them. The builder works on its own copy, tidies the pinhole coefficients, then
 * dispatches on the model number and passes the rotation along. The conversion relies on the
 * virtual pixelToRay alone.
 */
#include "tracker/cameras/camera.hpp"

#include "tracker/cameras/brown_conrady_camera.hpp"
#include "tracker/cameras/cylindrical_camera.hpp"
#include "tracker/cameras/kannala_brandt_camera.hpp"
#include "tracker/cameras/omnidir_camera.hpp"
#include "tracker/cameras/pinhole_camera.hpp"
#include "util/error.hpp"

#include <algorithm>

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d& pixel, Eigen::Vector2d& normalized) const {
    Eigen::Vector3d ray;
    // The order matters: a failed pixelToRay may leave the ray unset. A ray (0.6, 0, 0.8) gives
    // (0.75, 0).
    if (!pixelToRay(pixel, ray) || ray.z() <= 0)
        return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

std::unique_ptr<Camera> buildCamera(const CameraDefinition& definition, int width, int height,
                                    const std::optional<Eigen::Matrix3d>& rotation) {
    CameraDefinition normalized = definition;
    const auto& coefficients = normalized.distortionCoefficients;
    // An all-zero list (NaN is not zero) means an undistorted pinhole camera,
    // whatever its length.
    if (normalized.model == kPinholeCameraModel &&
        std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return c == 0.0; })) {
        // Other models keep their zeros, since a cleared list would, for instance, fail the
        // Brown–Conrady count check.
        normalized.distortionCoefficients.clear();
    }
    switch (normalized.model) {
        case kPinholeCameraModel:
            return buildPinholeCamera(normalized, width, height, rotation);
        case kKannalaBrandtCameraModel:
            return buildKannalaBrandtCamera(normalized, width, height, rotation);
        case kBrownConradyCameraModel:
            return buildBrownConradyCamera(normalized, width, height, rotation);
        case kCylindricalCameraModel:
            return buildCylindricalCamera(normalized, width, height, rotation);
        case kOmnidirCameraModel:
            return buildOmnidirCamera(normalized, width, height, rotation);
        default:
            util::throwError("unrecognized camera model %d", normalized.model);
    }
}

}  // namespace tracker
