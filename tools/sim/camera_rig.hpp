#ifndef TAVIREL_TOOLS_SIM_CAMERA_RIG_HPP
#define TAVIREL_TOOLS_SIM_CAMERA_RIG_HPP

// Cameras mounted on the IMU: model, extrinsics and shutter timing.
//
// `imuToCamera` maps IMU coordinates into camera coordinates (the calibration
// JSON "imuToCamera"); the camera pose in the world is
// worldFromImu * imuToCamera^-1. A frame's capture time is the time of its middle
// image line; with a rolling shutter, line fraction f (row / height, or column /
// width when reading left to right) is exposed at capture + (f - 0.5) * readout.

#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/camera_model.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

struct CameraConfig {
    CameraModel model;
    Eigen::Isometry3d imuToCamera = Eigen::Isometry3d::Identity();
    double readoutTime = 0.0;  // seconds from the first to the last line; 0: global shutter
    bool leftToRight = false;  // lines are columns read left to right
};

// Exposure time of the line through `pixel`.
double lineTime(const CameraConfig& camera, const Eigen::Vector2d& pixel, double captureTime);
// Line fraction along the readout direction.
double lineFraction(const CameraConfig& camera, const Eigen::Vector2d& pixel);

Eigen::Isometry3d worldFromCamera(const Trajectory& trajectory, const CameraConfig& camera,
                                  double time);

// Projects a world point into a frame captured at `captureTime`, solving for the
// line time under a rolling shutter. False when the point is behind the camera,
// outside the model's valid region or outside the image (`border` pixels kept free).
// `depth` (optional) receives the point's z in the camera at its line time.
bool projectWorldPoint(const Trajectory& trajectory, const CameraConfig& camera, double captureTime,
                       const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                       double* depth = nullptr, double border = 0.0);

// Rotation taking IMU axes (x forward, y left, z up) to camera axes (x right,
// y down, z forward) for a camera looking forward.
Eigen::Matrix3d forwardCameraRotation();

// A camera model with realistic intrinsics for the image size: pinhole with mild
// radial distortion and about 80 degrees horizontal field of view,
// Brown-Conrady with rational barrel distortion, a Kannala-Brandt fisheye of
// about 150 degrees, or double sphere and extended unified fisheyes of about
// 160 degrees.
CameraModel defaultCameraModel(CameraModelKind kind, int width, int height);

// One forward-looking camera, 3 cm ahead of the IMU and slightly tilted.
std::vector<CameraConfig> monoRig(const CameraModel& model);
// Two forward-looking cameras `baseline` metres apart along the IMU's y axis
// (camera 0 on the left), with small relative rotation.
std::vector<CameraConfig> stereoRig(const CameraModel& model, double baseline = 0.075);
// A stereo pair as a camera-IMU calibration meets it on a device: the two
// cameras 7.5 cm apart with their centre about 10 cm from the IMU (ahead of it
// and above it), both looking forward but rolled a quarter turn about the
// optical axis, so that each camera's rotation from the IMU is about 90
// degrees (camera x along the IMU's -z, y along its y), with small tilts.
std::vector<CameraConfig> imuCalibrationStereoRig(const CameraModel& model);

}  // namespace sim

#endif
