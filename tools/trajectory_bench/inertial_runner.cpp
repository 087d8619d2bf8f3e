/*
 * Runs the filter on a recording's gyroscope and accelerometer alone, from the first ground-truth
 * pose, which shows how far pure IMU propagation drifts. The two sensor streams are merged by
 * time, fed to a synchroniser and taken out as combined samples, each of which advances the
 * filter. Whenever the filter passes a frame time, its pose is stored as that frame's output. The
 * factory that maps a runner's name to its implementation is here as well.
 */
#include <chrono>
#include <fstream>

#include "odometry/filter/ekf.hpp"
#include "odometry/pipeline/imu_sample_sync.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"
#include "util/error.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engine's w-first world-to-device quaternion of a device-to-world rotation, and back.
Eigen::Vector4d engineOrientation(const Eigen::Quaterniond& deviceToWorld) {
    // For a unit quaternion the conjugate is the inverse. The components are listed one by one
    // because Eigen stores them with w last.
    const Eigen::Quaterniond q = deviceToWorld.conjugate();
    return {q.w(), q.x(), q.y(), q.z()};
}

Eigen::Quaterniond deviceToWorld(const Eigen::Vector4d& engine) {
    return Eigen::Quaterniond(engine(0), engine(1), engine(2), engine(3)).conjugate().normalized();
}

// End of the rest at the start: the last ground-truth time before it moves.
double restEnd(const std::vector<TimedPose>& truth) {
    double end = truth.front().time;
    for (const TimedPose& p : truth) {
        if ((p.position - truth.front().position).norm() > 1e-4)
            break;
        end = p.time;
    }
    return end;
}

// Holds no state between runs: filter, synchroniser and counters are local to run().
class InertialRunnerImpl : public TrajectoryRunner {
public:
    std::string name() const override { return "inertial"; }

    RunResult run(const Recording& recording) override {
        CommandLineParameters bundle;
        if (!recording.configurationPath.empty()) {
            std::ifstream configuration(recording.configurationPath);
            odometry::parseParametersYaml(bundle.parameters, configuration);
        }
        std::ifstream calibration(recording.calibrationPath);
        CommandLineParameters::parseCalibration(bundle, calibration);

        RunResult result;
        result.note =
            "filter IMU propagation from the first ground-truth pose, stationary "
            "updates during the resting start; no visual updates";
        const TimedPose& first = recording.groundTruth.front();
        const double rest = restEnd(recording.groundTruth);

        // Started after the files are parsed, so processingSeconds covers creating and running the
        // filter but not reading its configuration.
        const Clock::time_point runStart = Clock::now();
        auto merger = odometry::ImuSampleSync::create(bundle.parameters);
        auto ekf = odometry::EKF::create(bundle.parameters);
        ekf->initializeAtRest(first.position, engineOrientation(first.orientation), false);

        const auto& gyro = recording.gyroscope;
        const auto& acc = recording.accelerometer;
        std::size_t g = 0, a = 0, frame = 0;
        Clock::time_point frameStart = Clock::now();
        odometry::ImuSample sample;
        // One sample can complete several frames: with frames at 0.00 and 0.05 s, a first sample
        // at 0.052 s emits both, with the same pose. The second then gets almost no processing
        // time, as the clock restarts at each output. Frames later than the last sample get no
        // output.
        auto emitFramesUpTo = [&](double time) {
            // Frames whose time the propagation has reached get their output.
            while (frame < recording.frameTimes.size() && recording.frameTimes[frame] <= time) {
                RunOutput output;
                double filterTime = time;
                ekf->getTime(filterTime);
                // The filter's time rather than the frame's, so that the pose is compared with the
                // truth at the moment it describes.
                output.pose.time = filterTime;
                output.pose.position = ekf->getPosition();
                output.pose.orientation = deviceToWorld(ekf->getOrientation());
                result.outputs.push_back(output);
                result.frameSetSeconds.push_back(secondsSince(frameStart));
                frameStart = Clock::now();
                ++frame;
            }
        };
        while (g < gyro.size() || a < acc.size()) {
            // Takes the earlier reading, and the gyroscope's when both times are equal. The bounds
            // are tested first, so an exhausted stream is never indexed and the other one is
            // drained.
            const bool takeGyro =
                a >= acc.size() || (g < gyro.size() && gyro[g].time <= acc[a].time);
            if (takeGyro) {
                merger->addLeader(gyro[g].time, gyro[g].value);
                ++g;
            } else {
                merger->addFollower(acc[a].time, acc[a].value);
                ++a;
            }
            // One added reading may release no sample or several, hence a loop.
            while (merger->popSample(sample)) {
                // Set before predict so that the flag matches the sample being processed; a sample
                // exactly at the end of the rest still counts as stationary.
                ekf->setStationary(sample.time <= rest);
                ekf->predict(sample.time, sample.angularRate, sample.acceleration);
                emitFramesUpTo(sample.time);
            }
        }
        result.processingSeconds = secondsSince(runStart);
        return result;
    }
};

}  // namespace

std::unique_ptr<TrajectoryRunner> createInertialRunner() {
    return std::make_unique<InertialRunnerImpl>();
}

// Names must match exactly; an unknown one raises an error that lists the choices, so a new runner
// belongs in that text too.
std::unique_ptr<TrajectoryRunner> createRunner(const std::string& name) {
    if (name == "inertial")
        return createInertialRunner();
    if (name == "simulated-tracks")
        return createSimulatedTracksRunner();
    if (name == "images")
        return createImageRunner();
    if (name == "replay")
        return createReplayRunner();
    util::throwError("unknown runner `%s` (inertial, simulated-tracks, images, replay)",
                     name.c_str());
}

}  // namespace bench
