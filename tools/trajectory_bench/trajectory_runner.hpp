#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_RUNNER_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_RUNNER_HPP

// The run step of the benchmark: one recording through the engine, giving its
// outputs and how long it took. The benchmark does not care how a runner
// reaches the engine: the filter's inertial propagation, the filter odometry on
// simulated tracks, or the replay of the recording folder through the engine a
// user builds.
//
// A runner is used from one thread; the benchmark pins that thread to one CPU
// core before calling run, and threads the runner starts inherit the pinning.

#include <memory>
#include <string>
#include <vector>

#include "tavirel/tracking_status.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace bench {

struct RunOutput {
    TimedPose pose;  // device to world, at the output's time (IMU clock)
    tavirel::TrackingStatus status = tavirel::TrackingStatus::INIT;
};

struct RunResult {
    std::vector<RunOutput> outputs;
    // Processing time of each frame set (with the IMU samples up to it), seconds.
    std::vector<double> frameSetSeconds;
    double processingSeconds = 0.0;  // all the work of the run
    std::string note;                // what the runner did, one line for the report
};

class TrajectoryRunner {
public:
    virtual ~TrajectoryRunner() = default;
    virtual std::string name() const = 0;
    // Runs the whole recording; throws (engine error form) when it cannot.
    virtual RunResult run(const Recording& recording) = 0;
};

// The filter's IMU propagation, as tools/inertial runs it: the filter starts at
// rest at the first ground-truth pose, is told it is stationary while the
// ground truth rests at the start, and gives one output (status INIT: there is
// no visual tracking) at each frame time. Configuration: the recording's
// vio_config.yaml when present, and its calibration.json.
std::unique_ptr<TrajectoryRunner> createInertialRunner();

struct SimulatedTracksOptions {
    int landmarks = 4000;
    double pixelNoise = 0.5;
    int outlierTracks = 6;
    int maxTracks = 150;
};

// The whole filter odometry (Control with the filter session) on a benchmark
// sequence, with simulated feature tracks in place of the image tracker: the
// simulator's ground-truth projections of the sequence's scene with pixel
// noise, outlier tracks, lost tracks and wrong matches. It regenerates the
// sequence by its name (the recording's name) with feature truth and uses the
// IMU samples, frame times and dropped frames of the sequence itself, with the
// configuration its vio_config.yaml holds. The timing leaves the tracks' own
// making out, so it is the back end's alone.
std::unique_ptr<TrajectoryRunner> createSimulatedTracksRunner(
    const SimulatedTracksOptions& options = {});

struct ReplayRunnerOptions {
    double speed = -1.0;  // playback speed; 0 or less as fast as the engine goes
    bool ignoreFolderConfiguration = false;
    double stopTime = -1.0;  // data time to stop at; 0 or less plays to the end
};

// The recording folder played by tavirel::Replay into the engine that
// tavirel::Vio::builder() builds (the folder's and its parent's
// vio_config.yaml, its calibration.json, videos and data.jsonl): what a user
// gets. The outputs are the engine's, at their own times; the time of a frame
// set is the wall time between consecutive outputs, and the processing time
// includes opening the videos.
std::unique_ptr<TrajectoryRunner> createReplayRunner(const ReplayRunnerOptions& options = {});

struct BenchmarkSequence;
// The benchmark sequence as a recording held in memory (ground truth and IMU
// times only), for runners that need no folder.
Recording simulatedRecording(const BenchmarkSequence& sequence);

// "inertial", "simulated-tracks" or "replay"; throws for other names.
std::unique_ptr<TrajectoryRunner> createRunner(const std::string& name);

}  // namespace bench

#endif
