#ifndef TAVIREL_TESTS_ODOMETRY_PIPELINE_PIPELINE_FIXTURES_HPP
#define TAVIREL_TESTS_ODOMETRY_PIPELINE_PIPELINE_FIXTURES_HPP

// Shared helpers of the pipeline tests: sample makers, a recorder of
// synchronisation steps that threaded tests can wait on, and stderr capture.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/pipeline/sample_sync.hpp"
#include "odometry/pipeline/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace pipeline_test {

// Generous: threaded tests wait for conditions, never for fixed times.
constexpr auto kWaitTimeout = std::chrono::seconds(60);

// The tests step IMU time coarsely: gaps are not reported unless a test asks.
inline odometry::Parameters parameters(bool vioThread) {
    odometry::Parameters p;
    p.odometry.vioThread = vioThread;
    p.odometry.imuGapWarningThreshold = 100;
    return p;
}

inline odometry::ImuSample imu(double time) {
    odometry::ImuSample s;
    s.time = time;
    s.accelerometerTime = time;
    s.angularRate = Eigen::Vector3d(time, 0, 0);
    s.acceleration = Eigen::Vector3d(0, 0, 9.819);
    return s;
}

inline std::shared_ptr<tracker::FrameSet> frameSet(double time, int frameNumber) {
    auto frames = std::make_shared<tracker::FrameSet>();
    frames->time = time;
    frames->frameTime = time;
    frames->frameNumber = frameNumber;
    return frames;
}

// One callback of the synchroniser, copied when it was made.
struct Step {
    odometry::SyncedSample sample;
    double frameTime = std::numeric_limits<double>::quiet_NaN();  // shifted
    double unshiftedFrameTime = std::numeric_limits<double>::quiet_NaN();
    int frameNumber = -1;
    int frameTag = -1;
    odometry::SampleSync::PoseList poses;
    odometry::SampleSync::TriggerList triggers;
    std::thread::id thread;

    bool hasFrames() const { return frameNumber >= 0; }
};

// Records every step; the callback result is `startedResult`. An optional
// hook runs before recording (it may throw).
class Recorder {
public:
    std::atomic<bool> startedResult{true};
    std::function<void(const odometry::SyncedSample&)> hook;

    odometry::SampleSync::Callback callback() {
        return [this](odometry::SyncedSample& sample, const odometry::SampleSync::PoseList& poses,
                      const odometry::SampleSync::TriggerList& triggers) {
            if (hook)
                hook(sample);
            Step step;
            step.sample = sample;
            if (sample.frames) {
                step.frameTime = sample.frames->time;
                step.unshiftedFrameTime = sample.frames->frameTime;
                step.frameNumber = sample.frames->frameNumber;
                step.frameTag = sample.frames->tag;
            }
            step.poses = poses;
            step.triggers = triggers;
            step.thread = std::this_thread::get_id();
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back(std::move(step));
            changed.notify_all();
            return startedResult.load();
        };
    }

    std::vector<Step> taken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }

    bool waitForSteps(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWaitTimeout, [&] { return steps.size() >= count; });
    }

    // The step of IMU time `time`, or null.
    static const Step* at(const std::vector<Step>& steps, double time) {
        for (const Step& s : steps) {
            if (s.sample.imu.time == time)
                return &s;
        }
        return nullptr;
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Step> steps;
};

// Waits until `condition` holds, polling; false on timeout.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lines of `text` that contain `part`.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace pipeline_test

#endif
