/*
 * Looks a lidar model up in the parameters by linear search and words the error for a model
 * without calibration.
 */
#include "odometry/point_clouds/lidar_calibration.hpp"

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace odometry {

const Eigen::Matrix4d* findLidarCalibration(const Parameters& parameters, int model) {
    // Must iterate by reference: the returned pointer refers to the element inside the parameters.
    for (const auto& lidar : parameters.lidars) {
        if (lidar.first == model)
            return &lidar.second;
    }
    return nullptr;
}

std::string missingLidarCalibrationMessage(int model) {
    return util::formatErrorMessage(
        "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", model);
}

}  // namespace odometry
