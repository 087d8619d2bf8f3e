#ifndef TAVIREL_UTIL_LIDAR_MODEL_HPP
#define TAVIREL_UTIL_LIDAR_MODEL_HPP

#include <string>

namespace util {

// Lidar model id of a model name as calibration JSON and recordings write it:
// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4 (whole, case-sensitive names). Any other name is an
// engine error "Unknown lidar model `NAME`.".
int parseLidarModel(const std::string& name);

}  // namespace util

#endif
