#ifndef TAVIREL_API_CALIBRATION_HPP
#define TAVIREL_API_CALIBRATION_HPP

// The engine's final view of the camera calibration: the per-camera records
// after image rotation and scaling, their IMU-to-camera matrices and the
// rolling-shutter settings. Built once when the engine is made, then only read
// (any thread).

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "api/camera_calibration.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace api {

class Calibration {
public:
    virtual ~Calibration() = default;

    // IMU-to-camera matrix of camera `index` (after rotation). An index at or
    // beyond the camera count fails with "Cannot get extrinsics %zu,
    // calibration only has %zu cameras.".
    virtual const Eigen::Matrix4d& getExtrinsics(std::size_t index) const = 0;
    virtual const std::vector<Eigen::Matrix4d>& getAllExtrinsics() const = 0;
    virtual const std::vector<tracker::RollingShutter>& getRollingShutterSettings() const = 0;
    // A copy of the adjusted calibration of camera `index`; out of range fails
    // with "Cannot get camera %zu, calibration only has %zu cameras.".
    virtual CameraCalibration getCamera(std::size_t index) const = 0;

    // From the parsed calibrations and one scale factor per camera. Adjusts
    // the engine's own `parameters`: averages the two camera time shifts
    // (warning when only the second is given) and, with
    // outputFirstCameraPose, takes camera 0's IMU-to-camera matrix (before
    // rotation) as imuToOutput. Rotates each camera frame by its
    // cameraImageRotations code (quarter turns about the optical axis) and
    // scales its intrinsics. Errors: "invalid vector subscript" for a
    // missing scale factor, "Camera %ld has invalid %s (%f)" for an
    // intrinsic that is not positive (NaN included) after scaling.
    static std::unique_ptr<Calibration> create(const std::vector<CameraCalibration>& cameras,
                                               const std::vector<double>& scales,
                                               odometry::Parameters& parameters);
};

}  // namespace api

#endif
