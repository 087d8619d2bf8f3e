#ifndef TAVIREL_TESTS_ODOMETRY_PIPELINE_SCRIPTED_BACK_END_HPP
#define TAVIREL_TESTS_ODOMETRY_PIPELINE_SCRIPTED_BACK_END_HPP

// A back end for Control's tests: it reports what a script says and logs
// every call, so that tests see what Control asked of it.
//
// Each processed frame step produces an output whose label the script gives;
// the pose is (frame time, back-end index, 0) with the script's velocity and
// the identity orientation. Steps without frames produce nothing. The back
// end has a time from its first processed step whose IMU time is at least
// `timeFrom`; that time is the IMU time of its latest step.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odometry/pipeline/back_end.hpp"
#include "tracker/frames/frame_set.hpp"

namespace pipeline_test {

struct BackEndScript {
    // Label of the n-th frame output (counted over all back ends); 2 when
    // not given.
    std::vector<int> labels;
    double timeShift = 0;
    double timeFrom = -1e100;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Throws from `process` at this IMU time.
    double failAt = -1e100;
};

// What every back end of one test did, in call order.
struct BackEndLog {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<odometry::SyncedSample> samples;
    std::vector<std::vector<slam::ExternalPoseSample>> poses;
    std::vector<std::string> events;
    int backEnds = 0;
    int frameOutputs = 0;
    // Calls inside a back end right now, and the calls that found another
    // call already inside one (Control must let one thread in at a time).
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    // The frame sets the back ends processed, in order.
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<tracker::FrameSet>> frames;
        for (const odometry::SyncedSample& sample : samples)
            if (sample.frames)
                frames.push_back(sample.frames);
        return frames;
    }

    void event(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(text);
        changed.notify_all();
    }

    bool waitForSamples(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return samples.size() >= count; });
    }

    std::vector<std::string> eventsCopy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// Counts a call as inside the back ends for its lifetime.
class CallGuard {
public:
    explicit CallGuard(BackEndLog& log) : log(log) {
        if (log.inside.fetch_add(1) != 0)
            ++log.overlaps;
    }
    ~CallGuard() { --log.inside; }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    BackEndLog& log;
};

class ScriptedBackEnd : public odometry::BackEnd {
public:
    ScriptedBackEnd(std::shared_ptr<BackEndLog> log, const BackEndScript& script)
        : log(std::move(log)), script(script) {
        std::lock_guard<std::mutex> lock(this->log->mutex);
        index = this->log->backEnds++;
    }

    // `changes` is plain state that posted tasks write and statusString reads,
    // unguarded, so that the thread-sanitizer build sees calls that Control
    // lets overlap.
    void lockBiases() override {
        CallGuard guard(*log);
        ++changes;
        log->event("lockBiases " + std::to_string(index));
    }
    void conditionOnLastPose() override {
        CallGuard guard(*log);
        ++changes;
        log->event("conditionOnLastPose " + std::to_string(index));
    }
    void connectDebugAPI(odometry::DebugAPI** holder) override {
        CallGuard guard(*log);
        log->event("connectDebugAPI " + std::to_string(index) + (holder && *holder ? " hook" : ""));
    }
    std::string statusString() const override {
        CallGuard guard(*log);
        return "scripted " + std::to_string(index) + (changes < 0 ? " broken" : "");
    }

    int process(odometry::SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                odometry::Output& output) override {
        CallGuard guard(*log);
        if (sample.imu.time == script.failAt)
            throw std::runtime_error("scripted failure");
        int label = 2;
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->samples.push_back(sample);
            log->poses.push_back(poses);
            if (sample.frames) {
                const std::size_t n = static_cast<std::size_t>(log->frameOutputs++);
                if (n < script.labels.size())
                    label = script.labels[n];
            }
            log->changed.notify_all();
        }
        if (sample.imu.time >= script.timeFrom) {
            hasTime = true;
            time = sample.imu.time;
        }
        if (!sample.frames)
            return 0;
        output.time = sample.frames->time;
        output.statusLabel = label;
        output.setPosition(Eigen::Vector3d(sample.frames->time, index, 0));
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        output.setVelocity(script.velocity);
        return 1;
    }

    void buildOutput(double t, odometry::Output& output, bool interpolate) override {
        CallGuard guard(*log);
        log->event("buildOutput " + std::to_string(t) + (interpolate ? " interpolated" : ""));
        output.setPosition(Eigen::Vector3d(t, index, 1));
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    }

    void setInitialPose(const Eigen::Vector3d&, const Eigen::Vector4d&) override {
        log->event("setInitialPose");
    }
    bool getTime(double& t) const override {
        t = time;
        return hasTime;
    }
    double getTimeShift() const override { return script.timeShift; }
    Eigen::Vector3d getInitialPosition() const override { return Eigen::Vector3d(index, 0, 0); }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
    bool hasGlobalReference() const override { return false; }

    int index = 0;

private:
    std::shared_ptr<BackEndLog> log;
    BackEndScript script;
    bool hasTime = false;
    double time = 0;
    int changes = 0;
};

inline odometry::BackEndFactory scriptedFactory(std::shared_ptr<BackEndLog> log,
                                                const BackEndScript& script) {
    odometry::BackEndFactory factory;
    factory.create = [log, script](const odometry::Parameters&, api::OutputProcessor*) {
        log->event("create");
        return std::make_unique<ScriptedBackEnd>(log, script);
    };
    factory.createFrom = [log, script](const odometry::Parameters&,
                                       std::unique_ptr<odometry::BackEnd> previous, bool keepPose) {
        double t = 0;
        previous->getTime(t);
        log->event("createFrom " + std::to_string(t) + (keepPose ? " keepPose" : ""));
        return std::make_unique<ScriptedBackEnd>(log, script);
    };
    return factory;
}

}  // namespace pipeline_test

#endif
