#ifndef TAVIREL_UTIL_POINT_CLOUD_HPP
#define TAVIREL_UTIL_POINT_CLOUD_HPP

// A set of 3-D points with optional normals and colours. Depth frames, the
// odometry's lidar handling, the SLAM map and dense reconstruction make and
// read them; holders share clouds and copy one when they need their own.

#include <vector>

#include <Eigen/Core>

#include "util/color_buffer.hpp"

namespace util {

struct PointCloud {
    std::vector<Eigen::Vector3f> positions;
    // One normal per point when the producer computes them; empty otherwise.
    std::vector<Eigen::Vector3f> normals;
    // One colour per point, or empty.
    ColorBuffer colors;
    // Mean position, filled by the producer.
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
};

}  // namespace util

#endif
