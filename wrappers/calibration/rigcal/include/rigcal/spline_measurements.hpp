#ifndef TAVIREL_RIGCAL_SPLINE_MEASUREMENTS_HPP
#define TAVIREL_RIGCAL_SPLINE_MEASUREMENTS_HPP

// The samples the camera–IMU phase fits its trajectory to, each at an IMU
// time in nanoseconds. Plain records.

#include <cstdint>

#include <Eigen/Core>

#include "rigcal/se3.hpp"

namespace rigcal {

struct AccelData {
    std::int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero();  // m/s²
};

struct GyroData {
    std::int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero();  // rad/s
};

// The IMU's pose in the world (target) frame.
struct PoseData {
    std::int64_t timestamp_ns = 0;
    SE3 data;
};

}  // namespace rigcal

#endif
