#ifndef TAVIREL_TESTS_SUPPORT_SCRIPTED_SLAM_HPP
#define TAVIREL_TESTS_SUPPORT_SCRIPTED_SLAM_HPP

// Scripted stand-ins for the SLAM side: a SLAM runner that answers each input
// with a prepared result (or error) through its future, and an optimisation
// VIO driver that accepts frames and fills outputs by script. Both record
// what they were given, for the test to read after the run.
//
// The runner delivers inline (the future is ready when addInput returns), on
// a worker thread of its own (results in input order), or deferred (the
// script runs only when the future is waited for, so a polling consumer
// never sees it ready). An idle tracker control serves back ends that are
// driven without frames.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "odometry/output.hpp"
#include "odometry/pipeline/session.hpp"
#include "slam/slam.hpp"
#include "slam/slam_aft.hpp"
#include "tracker/tracker_control.hpp"

namespace scripted {

// A tracker control that is never asked for tracks.
class IdleTrackerControl : public odometry::TrackerControl {
public:
    void apply(const odometry::VioAdapter&, std::shared_ptr<tracker::FrameSet>, Output&) override {}
    void removeTrack(std::int32_t) override {}
    void resetReferenceView() override {}
    void clearCameraTracks(int) override {}
    void connectDebugAPI(odometry::DebugAPI*) override {}
};

// What the odometry handed to SLAM with one key frame.
struct SeenInput {
    int frameNumber = -1;
    std::vector<slam::SlamPoseTrailEntry> poseTrail;
    slam::SlamPoseSample poseSample;
    Eigen::Matrix<double, 6, 1> cameraVelocity = Eigen::Matrix<double, 6, 1>::Zero();
    std::vector<tracker::Feature> tracks;
};

struct SlamRecord {
    std::mutex mutex;
    std::vector<SeenInput> inputs;
    int runners = 0;

    std::vector<SeenInput> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return inputs;
    }
};

using SlamResultPtr = std::shared_ptr<const slam::Slam::Result>;
// May throw: the error goes into the future.
using SlamScript = std::function<SlamResultPtr(const slam::Slam::Input&)>;

enum class Delivery { kInline, kThread, kDeferred };

class ScriptedSlam : public slam::Slam {
public:
    ScriptedSlam(std::shared_ptr<SlamRecord> record, Delivery delivery, SlamScript script)
        : record(std::move(record)), delivery(delivery), script(std::move(script)) {
        if (delivery == Delivery::kThread)
            worker = std::thread([this] { run(); });
    }

    ~ScriptedSlam() override {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            stop = true;
        }
        queueChanged.notify_all();
        worker.join();
    }

    std::shared_ptr<AsyncResult> addInput(std::shared_ptr<const Input> input) override {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            SeenInput seen;
            seen.frameNumber = input->frameNumber;
            seen.poseTrail = input->poseTrail;
            seen.poseSample = input->poseSample;
            seen.cameraVelocity = input->cameraVelocity;
            seen.tracks = input->trackerOutput.tracks;
            record->inputs.push_back(std::move(seen));
        }
        auto result = std::make_shared<AsyncResult>();
        if (delivery == Delivery::kDeferred) {
            SlamScript s = script;
            result->future = std::async(std::launch::deferred, [s, input] { return s(*input); });
            return result;
        }
        std::promise<SlamResultPtr> promise;
        result->future = promise.get_future();
        if (delivery == Delivery::kInline) {
            fulfil(promise, *input);
            return result;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.emplace_back(std::move(input), std::move(promise));
        }
        queueChanged.notify_all();
        return result;
    }

    void setDebugPublisher(slam::DebugPublisher*) override {}

private:
    void fulfil(std::promise<SlamResultPtr>& promise, const Input& input) {
        try {
            promise.set_value(script(input));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }

    // Inputs still queued at destruction are answered before the worker ends.
    void run() {
        std::unique_lock<std::mutex> lock(queueMutex);
        while (true) {
            queueChanged.wait(lock, [this] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            fulfil(job.second, *job.first);
            lock.lock();
        }
    }

    const std::shared_ptr<SlamRecord> record;
    const Delivery delivery;
    const SlamScript script;
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::pair<std::shared_ptr<const Input>, std::promise<SlamResultPtr>>> queue;
    bool stop = false;
    std::thread worker;
};

inline odometry::SlamFactory scriptedSlamFactory(std::shared_ptr<SlamRecord> record,
                                                 Delivery delivery, SlamScript script) {
    return [record, delivery, script](const odometry::Parameters&, api::OutputProcessor*) {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            ++record->runners;
        }
        return std::make_unique<ScriptedSlam>(record, delivery, script);
    };
}

// What the optimisation-path session gave its driver.
struct DriverRecord {
    std::vector<slam::SlamAft::VioSample> samples;
    struct Frame {
        int frameSetIndex = -1;
        std::size_t tracks = 0;
        bool hasPosePrior = false;
        slam::SlamAft::PosePrior posePrior;
    };
    std::vector<Frame> frames;
    int drivers = 0;
};

// Fills the output for an accepted frame; false: no candidate pending.
using DriverScript =
    std::function<bool(const slam::SlamAft::FrameInput& input, odometry::Output& output)>;

class ScriptedDriver : public slam::SlamAft {
public:
    ScriptedDriver(std::shared_ptr<DriverRecord> record, DriverScript script)
        : record(std::move(record)), script(std::move(script)) {}

    bool addVioSample(const VioSample& sample, Eigen::Vector3d& predictedPosition,
                      Eigen::Vector4d& predictedOrientation) override {
        record->samples.push_back(sample);
        predictedPosition = sample.startPosition;
        predictedOrientation = Eigen::Vector4d(1, 0, 0, 0);
        return sample.hasFrame;
    }

    bool processFrame(const FrameInput& input, odometry::Output& output) override {
        DriverRecord::Frame frame;
        frame.frameSetIndex = input.frameSetIndex;
        frame.tracks = input.trackerOutput.tracks.size();
        frame.hasPosePrior = input.hasPosePrior;
        frame.posePrior = input.posePrior;
        record->frames.push_back(frame);
        return script(input, output);
    }

private:
    const std::shared_ptr<DriverRecord> record;
    const DriverScript script;
};

inline odometry::AftDriverFactory scriptedDriverFactory(std::shared_ptr<DriverRecord> record,
                                                        DriverScript script) {
    return
        [record, script](const odometry::Parameters&, api::OutputProcessor*, odometry::DebugAPI*) {
            ++record->drivers;
            return std::make_unique<ScriptedDriver>(record, script);
        };
}

}  // namespace scripted

#endif
