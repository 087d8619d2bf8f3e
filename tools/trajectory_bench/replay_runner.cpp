/*
 * Plays a recording folder through an engine built with the public API and returns what came out
 * as a RunResult for the benchmark. run() builds the replay, sends its outputs through a callback
 * into a locked collector, closes the replay and only then takes the collected result. Afterwards
 * it reads the folder's configuration once more for the noise scale and adds the total time and a
 * note.
 */
#include <chrono>
#include <fstream>
#include <mutex>

#include "parameters/parameters.hpp"

#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TimedPose timedPose(const tavirel::Pose& pose) {
    TimedPose p;
    p.time = pose.time;
    p.position = {pose.position.x, pose.position.y, pose.position.z};
    const tavirel::Quaternion& q = pose.orientation;
    p.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z);
    // A quaternion of zero length cannot be normalised without dividing by zero, so it becomes the
    // identity, as does one with a NaN norm, for which the comparison is false.
    if (p.orientation.norm() > 0.0)
        p.orientation.normalize();
    else
        p.orientation.setIdentity();
    return p;
}

// Outputs arrive on the engine's output thread while the replay plays on the
// runner's; one lock guards what the callback writes.
class OutputCollector {
public:
    // The first interval is measured from the start of the run, so it includes building the
    // engine; later ones are the time between two successive outputs.
    explicit OutputCollector(Clock::time_point start) : last(start) {}

    void add(const tavirel::VioOutput& output) {
        std::lock_guard<std::mutex> lock(mutex);
        RunOutput o;
        o.pose = timedPose(output.pose);
        o.status = output.status;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                o.positionCovariance(i, j) = output.positionCovariance[i][j];
        result.outputs.push_back(o);
        const Clock::time_point now = Clock::now();
        result.frameSetSeconds.push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    }

    // Moves the result out, so it is meant to be called once, after the replay has closed and no
    // callback can still add to it.
    RunResult take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(result);
    }

private:
    std::mutex mutex;
    RunResult result;
    Clock::time_point last;
};

class ReplayRunnerImpl : public TrajectoryRunner {
public:
    explicit ReplayRunnerImpl(const ReplayRunnerOptions& options) : options(options) {}

    std::string name() const override { return "replay"; }

    RunResult run(const Recording& recording) override {
        const Clock::time_point start = Clock::now();
        // Declared outside the block below so that it outlives the replay, whose callback holds a
        // reference to it.
        OutputCollector collector(start);
        {
            tavirel::Replay::Builder builder =
                tavirel::Replay::builder(
                    recording.folder,
                    tavirel::Vio::builder().setConfigurationYAML(options.extraConfiguration))
                    .setIgnoreFolderConfiguration(options.ignoreFolderConfiguration);
            // Zero or a negative stop time sets no limit on the replay.
            if (options.stopTime > 0.0)
                builder = builder.setStopTime(options.stopTime);
            std::unique_ptr<tavirel::Replay> replay = builder.build();
            // Set before playback starts, so that the first outputs are collected too.
            replay->setOutputCallback([&collector](std::shared_ptr<const tavirel::VioOutput> o) {
                if (o)
                    collector.add(*o);
            });
            replay->setPlaybackSpeed(options.speed);
            replay->runReplay();
            replay->close();
            // The engine's threads end with the replay, after its last output.
        }
        RunResult result = collector.take();
        {
            // The noise scale the engine ran with: the default unless the
            // folder's configuration sets it.
            odometry::Parameters parameters;
            if (!options.ignoreFolderConfiguration && !recording.configurationPath.empty()) {
                std::ifstream yaml(recording.configurationPath);
                if (yaml)
                    odometry::parseParametersYaml(parameters, yaml);
            }
            result.covarianceScale =
                parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        }
        result.processingSeconds = secondsSince(start);
        result.note =
            "the recording folder replayed through the engine built by the public API "
            "(images, IMU, configuration and calibration of the folder)";
        return result;
    }

private:
    ReplayRunnerOptions options;
};

}  // namespace

std::unique_ptr<TrajectoryRunner> createReplayRunner(const ReplayRunnerOptions& options) {
    return std::make_unique<ReplayRunnerImpl>(options);
}

}  // namespace bench
