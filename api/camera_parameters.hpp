#ifndef TAVIREL_API_CAMERA_PARAMETERS_HPP
#define TAVIREL_API_CAMERA_PARAMETERS_HPP

namespace api {

// Intrinsics that may accompany one input frame, in pixels; −1 when not given.
struct CameraParameters {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
};

}  // namespace api

#endif
