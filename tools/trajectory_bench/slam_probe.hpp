#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_SLAM_PROBE_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_SLAM_PROBE_HPP

// The engine's SLAM runner with every step watched, for the benchmark runners
// that build the odometry themselves: its factory goes into the session
// options, and each synchronous step it makes records what it cost (processor
// time on the SLAM thread and the step's own wall-clock split) and what it
// answered. The steps run on the runner's SLAM thread (or inline); the probe
// guards its records with a lock of its own, so they can be read at any time.
//
// The probe must outlive every session built with its factory.

#include <memory>
#include <string>
#include <vector>

#include "odometry/pipeline/slam_handler.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace bench {

class SlamProbe {
public:
    virtual ~SlamProbe() = default;
    // The engine's runner (slam::createSlam) over watched steps. The key
    // frame times are recorded on the clock the engine got, less
    // `timeOffset` (the camera clock's offset from the IMU clock).
    virtual odometry::SlamFactory factory(double timeOffset) = 0;
    // The steps so far and the runners built; keyFrames stays empty.
    virtual SlamRun record() const = 0;
};

std::unique_ptr<SlamProbe> createSlamProbe();

// The key frames of a debug map JSON file (one JSON object per line with
// "time", "position" and "orientation": device to world), times less
// `timeOffset`; empty when the file is missing. Throws for a damaged line.
std::vector<TimedPose> readDebugMapJson(const std::string& path, double timeOffset = 0.0);

}  // namespace bench

#endif
