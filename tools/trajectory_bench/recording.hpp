#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_RECORDING_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_RECORDING_HPP

// What the benchmark reads of a recording folder: the IMU streams, the frame
// times and the ground truth of data.jsonl, where its calibration and
// configuration are, and, for simulated recordings, simulation.json. The
// runners get the folder through it; the evaluation takes the ground truth.

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace bench {

struct ImuReading {
    double time = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

struct Recording {
    std::string folder;
    std::string name;  // the folder's last component
    std::vector<ImuReading> gyroscope, accelerometer;
    std::vector<double> frameTimes;  // of the frames lines, in file order
    int cameraCount = 0;             // entries of the first frames line
    std::vector<TimedPose> groundTruth;
    std::string calibrationPath;    // calibration.json (of the folder or its parent)
    std::string configurationPath;  // vio_config.yaml, empty when neither folder has one
    // From simulation.json, when the recording was simulated.
    bool simulated = false;
    double gravity = 0.0;
    std::vector<int> droppedFrames;

    // First to last IMU sample, seconds.
    double imuDuration() const;
    // The frame sets a replay stopped at `stop` seconds plays: the stop time
    // counts from the first frame.
    std::size_t frameSetsBefore(double stop) const;
};

// Reads the folder with the replay's rules: calibration.json and
// vio_config.yaml in the folder or its parent, lines that are not JSON or
// lack what their kind needs warned about and skipped. Throws (engine error
// form) when data.jsonl or calibration.json is missing, or the recording has
// no IMU samples, or no ground truth when that is required.
Recording readRecording(const std::string& folder, bool requireGroundTruth = true);

}  // namespace bench

#endif
