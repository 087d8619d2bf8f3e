#ifndef TAVIREL_REPLAY_INPUT_LIDAR_RECORDS_HPP
#define TAVIREL_REPLAY_INPUT_LIDAR_RECORDS_HPP

// The binary point files of recorded lidar sweeps: fixed-size little-endian
// records, one layout per lidar model. Pure functions.

#include <string>

#include "util/lidar_sample.hpp"
#include "util/warning.hpp"

namespace replay {

// Bytes per record of a lidar model (0 to 4).
std::size_t lidarRecordSize(int model);

// Appends the points of `data` (the file's bytes; a trailing partial record
// is ignored) to `sample`, whose model and time are set, and sets its end
// time. `timeOffset` is the configured lidar time offset (used by the
// RoboSense M1 XYZIRT model). Hesai records of a ring of 32 or more are
// skipped, counted by `badRings` (warned about at a falling rate).
void readLidarRecords(const std::string& data, double timeOffset, util::LidarSample& sample,
                      util::RepeatedWarning& badRings);

}  // namespace replay

#endif
