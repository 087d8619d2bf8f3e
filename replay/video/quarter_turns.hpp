#ifndef TAVIREL_REPLAY_VIDEO_QUARTER_TURNS_HPP
#define TAVIREL_REPLAY_VIDEO_QUARTER_TURNS_HPP

// Camera geometry of images turned by quarter turns, so that a camera's
// calibration follows its rotated images: after `turns` clockwise quarter
// turns (taken modulo 4, negative counts counter-clockwise) the pixel (x, y)
// of a W × H image lies at (H − 1 − y, x) per turn. Pure functions.

#include "api/camera_calibration.hpp"
#include "api/camera_parameters.hpp"

namespace replay {

// Focal lengths and principal point of a `width` × `height` image; values not
// given (focal lengths not positive) stay as they are.
void rotateCameraParameters(api::CameraParameters& parameters, int width, int height, int turns);

// The whole calibration of a camera whose images are `width` × `height`
// before turning: intrinsics, the IMU-to-camera transform (the camera frame
// turns about its optical axis), the image width, and the tangential and
// thin-prism terms of Brown–Conrady coefficients (radial terms and the
// radially symmetric models need no change).
void rotateCameraCalibration(api::CameraCalibration& calibration, int width, int height, int turns);

}  // namespace replay

#endif
