#ifndef TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_CALIBRATION_HPP
#define TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_CALIBRATION_HPP

// The calibrations of the lidars, as `calibration.json` gives them: at most one
// `imuToLidar` transform per lidar model.

#include <string>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// The `imuToLidar` transform of a lidar model, or null when it has none. The
// pointer lives as long as the parameters.
const Eigen::Matrix4d* findLidarCalibration(const Parameters& parameters, int model);

// "Missing `imuToLidar` matrix (kind N). Include it in `calibration.json`."
std::string missingLidarCalibrationMessage(int model);

}  // namespace odometry

#endif
