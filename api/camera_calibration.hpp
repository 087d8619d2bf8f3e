#ifndef TAVIREL_API_CAMERA_CALIBRATION_HPP
#define TAVIREL_API_CAMERA_CALIBRATION_HPP

#include <cstdint>

#include <Eigen/Core>

#include "tracker/cameras/camera_definition.hpp"

namespace api {

// The calibration of one camera, as the calibration reader fills it and the
// engine builder hands it on; held by value in a list, one per camera.
struct CameraCalibration {
    // Transform from IMU to camera coordinates.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    tracker::CameraDefinition intrinsics;
    // Image width in pixels; −1 when not given.
    std::int32_t imageWidth = -1;
    // Rolling-shutter readout time of one frame, seconds.
    double shutterRollTimeSeconds = 0.0;
    bool rollingShutterLeftToRight = false;
};

}  // namespace api

#endif
