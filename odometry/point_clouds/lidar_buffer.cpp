/*
 * Filters sweeps as they arrive and trims the buffer from its front. Both age and capacity are
 * enforced only in prune(), so between prunes the buffer can grow past its limit.
 */
#include "odometry/point_clouds/lidar_buffer.hpp"

#include <algorithm>

#include "odometry/point_clouds/lidar_calibration.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

LidarBuffer::LidarBuffer(const Parameters& parameters) : keptModel(parameters.odometry.lidarIndex) {
    for (const auto& lidar : parameters.lidars)
        calibratedModels.push_back(lidar.first);
}

void LidarBuffer::add(const std::vector<std::shared_ptr<const util::LidarSample>>& samples) {
    for (const auto& sample : samples) {
        if (!sample || (keptModel >= 0 && sample->model != keptModel))
            continue;
        if (std::find(calibratedModels.begin(), calibratedModels.end(), sample->model) ==
            calibratedModels.end()) {
            if (uncalibrated.tick())
                util::warn("%s", missingLidarCalibrationMessage(sample->model).c_str());
            continue;
        }
        buffer.push_back(sample);
    }
}

// Stops at the first sweep that is recent enough, so it relies on sweeps being added in time
// order. Of 20 sweeps with 3 too old, 17 remain and 2 more go.
void LidarBuffer::prune(double oldestPoseTime) {
    while (!buffer.empty() && buffer.front()->time < oldestPoseTime)
        buffer.pop_front();
    while (buffer.size() > kCapacity)
        buffer.pop_front();
}

}  // namespace odometry
