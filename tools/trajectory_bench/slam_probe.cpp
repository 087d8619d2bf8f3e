/*
 * Watches the engine's SLAM from outside by wrapping each step object it makes, and reads the key
 * frames of a debug map file. The factory counts a runner and gives createSlam a maker whose steps
 * forward to the engine's own and then append a record to a shared, locked state. record() copies
 * that state, so it can be called while steps still run.
 */
#include "tools/trajectory_bench/slam_probe.hpp"

#include <time.h>

#include <fstream>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "slam/slam_runner_internal.hpp"
#include "slam/sync_slam.hpp"
#include "util/error.hpp"

namespace bench {

namespace {

// Processor time of the calling thread only, so waiting and work done on other threads do not
// count; a difference makes sense only between two calls on the same thread.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Shared by the probe and the steps it made, which may outlive a probe
// whose owner let go first (a session destroyed after the probe).
struct ProbeState {
    mutable std::mutex mutex;
    SlamRun run;
};

// A step that records what each call of the engine's own step cost and
// answered; the rest is the engine's step unchanged.
class WatchedSyncSlam : public slam::SyncSlam {
public:
    WatchedSyncSlam(std::unique_ptr<slam::SyncSlam> inner, std::shared_ptr<ProbeState> state,
                    double timeOffset)
        : inner(std::move(inner)), state(std::move(state)), timeOffset(timeOffset) {}

    bool process(const slam::Slam::Input& input, slam::Slam::Result& result) override {
        const double start = threadSeconds();
        const bool answer = inner->process(input, result);
        SlamStep step;
        // Taken right after the engine's step and before the lock below, so waiting for the lock
        // is not charged to SLAM.
        step.cpuSeconds = threadSeconds() - start;
        const StepTimings& timings = inner->lastStepTimings();
        step.wallSeconds = timings.total;
        step.trackingSeconds = timings.tracking;
        step.localized = result.localized;
        // A result with a single key frame and no map points counts as not kept.
        step.kept = result.keyFrames.size() > 1 || !result.mapPoints.empty();
        // The first key frame supplies the time and the pose, which is inverted to get camera to
        // world. Without one the time falls back to the first pose of the input trail, and with
        // neither it keeps its default.
        if (!result.keyFrames.empty()) {
            const slam::SlamKeyFramePose& own = result.keyFrames.front();
            step.time = own.time - timeOffset;
            step.cameraToWorld = Eigen::Isometry3d(own.pose).inverse();
        } else if (!input.poseTrail.empty()) {
            step.time = input.poseTrail.front().time - timeOffset;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->run.steps.push_back(step);
        return answer;
    }

    const StepTimings& lastStepTimings() const override { return inner->lastStepTimings(); }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    std::shared_ptr<ProbeState> state;
    double timeOffset;
};

class SlamProbeImpl : public SlamProbe {
public:
    odometry::SlamFactory factory(double timeOffset) override {
        // The lambdas copy this shared pointer rather than `this`, which keeps the state alive for
        // as long as anything holds the factory or a step.
        std::shared_ptr<ProbeState> shared = state;
        return [shared, timeOffset](const odometry::Parameters& parameters,
                                    api::OutputProcessor* processor) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                ++shared->run.runners;
            }
            return slam::createSlam(
                parameters, processor,
                [shared, timeOffset](const odometry::Parameters& p, const slam::Slam::Input& first,
                                     api::OutputProcessor* outputs,
                                     slam::DebugPublisher* publisher) {
                    return std::unique_ptr<slam::SyncSlam>(std::make_unique<WatchedSyncSlam>(
                        slam::createSyncSlam(p, first, outputs, publisher), shared, timeOffset));
                });
        };
    }

    SlamRun record() const override {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->run;
    }

private:
    std::shared_ptr<ProbeState> state = std::make_shared<ProbeState>();
};

}  // namespace

std::unique_ptr<SlamProbe> createSlamProbe() {
    return std::make_unique<SlamProbeImpl>();
}

std::vector<TimedPose> readDebugMapJson(const std::string& path, double timeOffset) {
    std::vector<TimedPose> poses;
    std::ifstream in(path);
    if (!in)
        return poses;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank lines are counted too, so the number in an error message matches the line in the
        // file.
        ++number;
        if (line.empty())
            continue;
        // With exceptions switched off, broken text gives a discarded value, which the next check
        // rejects together with absent keys.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time") || !j.contains("position") ||
            !j.contains("orientation"))
            util::throwError("%s:%d is not a debug map key frame", path.c_str(), number);
        // The three keys exist by now, but a member inside them may be absent or of the wrong
        // type; at() and get() then throw, and the line is reported with the same message.
        try {
            TimedPose p;
            p.time = j.at("time").get<double>() - timeOffset;
            const nlohmann::json& x = j.at("position");
            p.position = {x.at("x").get<double>(), x.at("y").get<double>(),
                          x.at("z").get<double>()};
            const nlohmann::json& q = j.at("orientation");
            p.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                               q.at("y").get<double>(), q.at("z").get<double>())
                                .normalized();
            poses.push_back(p);
        } catch (const nlohmann::json::exception&) {
            util::throwError("%s:%d is not a debug map key frame", path.c_str(), number);
        }
    }
    return poses;
}

}  // namespace bench
