#ifndef TAVIREL_UTIL_LIDAR_SAMPLE_HPP
#define TAVIREL_UTIL_LIDAR_SAMPLE_HPP

// One lidar sweep as the API, the recorder and the replay pass it on.

#include <vector>

namespace util {

struct LidarSample {
    struct Point {
        float x = 0, y = 0, z = 0;  // in the sensor's frame, metres
        double time = 0;            // seconds
        float reflectivity = 0;
        float intensity = 0;
        bool valid = false;
    };

    int model = 0;       // lidar model number (util::parseLidarModel)
    double time = 0;     // seconds
    double endTime = 0;  // latest point time, seconds
    std::vector<Point> points;
};

}  // namespace util

#endif
