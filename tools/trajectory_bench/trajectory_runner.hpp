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

#include <cstdint>
#include <limits>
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
    // The estimate's own position covariance (world axes, in m^2 once divided
    // by RunResult::covarianceScale); zero when the runner has none.
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
};

// One SLAM step of the run, as the step itself saw it.
struct SlamStep {
    double time = 0.0;  // of the key frame, IMU clock
    // Processor time of the step on the thread that ran it, and the step's
    // own wall-clock total and its tracking (or relocalisation) part.
    double cpuSeconds = 0.0;
    double wallSeconds = 0.0;
    double trackingSeconds = 0.0;
    // The result's verdict: SLAM has been localised in its map.
    bool localized = false;
    // The key frame joined the map: it was tracked or relocalised (a result
    // of a dropped candidate holds that candidate alone, without map points).
    bool kept = false;
    Eigen::Isometry3d cameraToWorld = Eigen::Isometry3d::Identity();  // SLAM map coordinates
};

struct SlamRun {
    std::vector<SlamStep> steps;
    // The final map's key frames (device to SLAM world, IMU clock), from the
    // debug map JSON written at shut-down; empty without SLAM and with a
    // loaded map (whose key frames are another recording's).
    std::vector<TimedPose> keyFrames;
    int runners = 0;  // SLAM runners built (one per back end that used SLAM)
};

struct RunResult {
    std::vector<RunOutput> outputs;
    // Empty unless the run had SLAM switched on and the runner can watch it
    // (the image and simulated-tracks runners, filter path).
    SlamRun slam;
    // Processing time of each frame set (with the IMU samples up to it), seconds.
    std::vector<double> frameSetSeconds;
    double processingSeconds = 0.0;  // all the work of the run
    std::string note;                // what the runner did, one line for the report
    // The filter states its covariances times the square of its noise scale
    // (parameter noiseScale); the outputs' covariances over this are in m^2.
    double covarianceScale = 1.0;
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
    // The engine's IMU noise: the sequence's datasheet figures, or the defaults.
    bool defaultNoise = false;
    // Added to the seeds of the IMU noise, the tracks and the camera effects
    // (the path stays the sequence's): another draw of the same sequence.
    std::uint64_t seedOffset = 0;
    // Configuration text applied after the sequence's own (empty: none).
    std::string extraConfiguration;
    // The session's IMU rest check (odometry::SessionOptions::imuRestCheck).
    bool imuRestCheck = false;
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

// The whole engine odometry (Control with its own back end and the image
// tracker control) on a benchmark sequence regenerated by its name: the
// simulator renders each frame set (distortion, noise, exposure changes,
// blur, rolling shutter) as it goes in, with the sequence's IMU samples and
// dropped frames. Rendering is left out of the timing.
//
// With a render cache folder, the frame sets are rendered once into it (see
// render_cache.hpp) and read back on every run, with the same images and so
// the same trajectory as rendering them live.
struct ImageRunnerOptions {
    std::string renderCache;  // empty: render every frame set as it goes in
    int renderThreads = 0;    // for filling the cache; 0: all
    // Widen the visual noise of tracks on weak texture (off by default in
    // the engine, see odometry::SessionOptions::weightTracksByTexture).
    bool textureWeighting = false;
    bool defaultNoise = false;       // as SimulatedTracksOptions::defaultNoise
    std::string extraConfiguration;  // as SimulatedTracksOptions::extraConfiguration
    bool imuRestCheck = false;       // as SimulatedTracksOptions::imuRestCheck
};
std::unique_ptr<TrajectoryRunner> createImageRunner(const ImageRunnerOptions& options = {});

struct ReplayRunnerOptions {
    double speed = -1.0;  // playback speed; 0 or less as fast as the engine goes
    bool ignoreFolderConfiguration = false;
    double stopTime = -1.0;  // data time to stop at; 0 or less plays to the end
    // Configuration text applied after the folder's (empty: none).
    std::string extraConfiguration;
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
// times only), for runners that need no folder; at most its first `seconds`.
Recording simulatedRecording(const BenchmarkSequence& sequence,
                             double seconds = std::numeric_limits<double>::infinity());

// "inertial", "simulated-tracks", "images" or "replay"; throws for other names.
std::unique_ptr<TrajectoryRunner> createRunner(const std::string& name);

}  // namespace bench

#endif
