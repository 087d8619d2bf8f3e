#ifndef TAVIREL_TRACKER_CAMERA_DEFINITION_HPP
#define TAVIREL_TRACKER_CAMERA_DEFINITION_HPP

#include <cstdint>
#include <vector>

namespace tracker {

// Model numbers of CameraDefinition::model.
constexpr std::int32_t kPinholeCameraModel = 0;
constexpr std::int32_t kKannalaBrandtCameraModel = 1;
constexpr std::int32_t kBrownConradyCameraModel = 2;
constexpr std::int32_t kCylindricalCameraModel = 3;
constexpr std::int32_t kOmnidirCameraModel = 4;

// What a camera model is built from (calibration JSON fills it; buildCamera
// reads it). Focal lengths and the principal point are in pixels, −1 when not
// given. The meaning and count of the distortion coefficients depend on the
// model. Half the field of view, in radians, is the angular limit of models
// 1 to 4; the pinhole model ignores it.
struct CameraDefinition {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    std::int32_t model = kPinholeCameraModel;
    std::vector<double> distortionCoefficients;
    float fieldOfView = 180.0f;  // degrees
};

}  // namespace tracker

#endif
