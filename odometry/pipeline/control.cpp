/*
 * Gyroscope and accelerometer samples pass their optional anomaly filters and the merger, then
 * enter the synchroniser, which the other sensors feed directly. For a synchronised step it calls
 * onSyncedSample, which runs the back end under the mutex, feeds the time shift back, decides on a
 * rebuild and serves triggers. With a front end, produced results go into it and processOutputs
 * delivers them; without one, the step itself delivers them. Calls that need the back end are
 * posted as tasks to the processing thread, except resetBackEnd and statusString, which take the
 * mutex themselves.
 */
#include "odometry/pipeline/control.hpp"
#include "util/check_ids.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "odometry/pipeline/front_end.hpp"
#include "odometry/pipeline/imu_anomaly_filter.hpp"
#include "odometry/pipeline/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/timer_stats.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace {

constexpr int kLabelTracking = 2;
constexpr int kLabelLost = 3;
// Tag of the triggers of IMU-rate outputs.
constexpr int kImuRateTriggerTag = -1;

// Returns null when the filter is off, and addImuStreamSample then passes samples straight to the
// merger. `name` only serves the error message.
std::unique_ptr<ImuAnomalyFilter> createAnomalyFilter(bool enabled, double threshold,
                                                      unsigned window, const char* name) {
    if (!enabled)
        return nullptr;
    // Checked before the cast: a window above INT_MAX, such as 3000000000 with a 32-bit int, would
    // turn negative.
    if (window > static_cast<unsigned>(INT_MAX))
        util::throwError("%s is too large: %u.", name, window);
    return ImuAnomalyFilter::create(threshold, static_cast<int>(window));
}

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters& parameters, OutputFunction outputFunction,
                          api::OutputProcessor* outputProcessor, BackEndFactory backEndFactory)
        : parameters(parameters),
          odometry(parameters.odometry),
          outputFunction(std::move(outputFunction)),
          backEndFactory(std::move(backEndFactory)) {
        gyroFilter = createAnomalyFilter(odometry.gyroAnomalyFilter, odometry.gyroAnomalyThreshold,
                                         odometry.gyroAnomalyWindow, "gyroAnomalyWindow");
        accFilter = createAnomalyFilter(odometry.accAnomalyFilter, odometry.accAnomalyThreshold,
                                        odometry.accAnomalyWindow, "accAnomalyWindow");
        imuMerger = ImuSampleSync::create(parameters);
        // The callback captures `this` and is the way steps reach the back end; it checks
        // `closing` first, so that steps during destruction do nothing.
        sampleSync = SampleSync::create(
            parameters, [this](SyncedSample& sample, const SampleSync::PoseList& poses,
                               const SampleSync::TriggerList& triggers) {
                return onSyncedSample(sample, poses, triggers);
            });
        // Without waitForFrames the steps report a started engine from the beginning; with it,
        // only once the back end has produced its first output.
        started = !odometry.waitForFrames;
        // `this->` picks the member: the parameter of the same name was moved from in the
        // initialiser list.
        backEnd = this->backEndFactory.create(parameters, outputProcessor);
        if (odometry.useOutputFrontEnd)
            frontEnd = FrontEnd::create(parameters);
    }

    ~ControlImplementation() override {
        {
            // Taking the mutex lets a running step finish first; later steps and posted tasks see
            // `closing` and leave the back end alone.
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        // Goes first and without the mutex: its thread may be waiting for that mutex in
        // onSyncedSample, so joining it with the mutex held would deadlock. The objects its
        // callbacks use are freed only afterwards.
        sampleSync.reset();
        backEnd.reset();
        frontEnd.reset();
        imuMerger.reset();
        accFilter.reset();
        gyroFilter.reset();
        // Nobody is left to rethrow it to.
        if (outputError) {
            try {
                std::rethrow_exception(outputError);
            } catch (const std::exception& e) {
                util::warn("An output callback failed: %s", e.what());
            } catch (...) {
                util::warn("An output callback failed.");
            }
        }
    }

    void lockBiases() override {
        postToBackEnd([](BackEnd& backEnd) { backEnd.lockBiases(); }, false);
    }

    void conditionOnLastPose() override {
        postToBackEnd([](BackEnd& backEnd) { backEnd.conditionOnLastPose(); }, false);
    }

    void connectDebugAPI(DebugAPI** holder) override {
        postToBackEnd(
            [this, holder](BackEnd& backEnd) {
                // The holder is read when the task runs, not when it is posted. A null hook or
                // publisher leaves an earlier publisher in place, while the back end gets the
                // holder either way.
                const DebugAPI* debugApi = holder ? *holder : nullptr;
                if (debugApi && debugApi->publisher)
                    debugPublisher = debugApi->publisher;
                backEnd.connectDebugAPI(holder);
            },
            false);
    }

    std::string statusString() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return backEnd ? backEnd->statusString() : std::string();
    }

    void resetBackEnd(bool keepPose) override {
        std::lock_guard<std::mutex> lock(mutex);
        rebuildBackEnd(keepPose);
    }

    void addGyro(double time, const Eigen::Vector3d& angularRate) override {
        // Comes first so that an error which stopped processing is reported before the sample
        // enters the filter or the merger.
        sampleSync->throwIfFailed();
        addImuStreamSample(gyroFilter.get(), true, time, angularRate);
        handOverOutputError();
    }

    void addAcc(double time, const Eigen::Vector3d& acceleration) override {
        sampleSync->throwIfFailed();
        addImuStreamSample(accFilter.get(), false, time, acceleration);
        handOverOutputError();
    }

    void addMagnetometer(double time, const Eigen::Vector3d& field) override {
        sampleSync->addMagnetometer(time, field);
    }

    void addWorldMagneticField(const Eigen::Vector3d& field) override {
        sampleSync->setWorldMagneticField(field);
    }

    void addGnss(double time, const Eigen::Vector3d& wgs,
                 const Eigen::Matrix3d& covariance) override {
        sampleSync->addGnss(time, wgs, covariance);
    }

    void addVelocity(double time, const Eigen::Vector3d& velocity,
                     const Eigen::Matrix3d& covariance) override {
        sampleSync->addVelocity(time, velocity, covariance);
    }

    void addSpeed(double time, double speed, double variance) override {
        sampleSync->addSpeed(time, speed, variance);
    }

    void addLidar(std::shared_ptr<const util::LidarSample> sample) override {
        sampleSync->addLidar(std::move(sample));
    }

    void addAltitude(double time, float altitude) override {
        sampleSync->addAltitude(time, altitude + odometry.altitudeOffset);
    }

    void addVps(double time, const SampleSync::VpsPairs& points,
                const SampleSync::VpsPairs& wgsPoints, int cameraIndex) override {
        sampleSync->addVps(time, points, wgsPoints, cameraIndex);
    }

    void addExternalPose(const slam::ExternalPoseSample& pose) override {
        sampleSync->addPose(pose);
    }

    void processOutputs() override {
        // Without a front end there is nothing to collect, since processSample has already
        // delivered its outputs within the step.
        if (!frontEnd)
            return;
        Output output;
        while (frontEnd->popOutput(output)) {
            if (DebugPublisher* publisher = debugPublisher.load()) {
                publisher->publishPose(output.time, output.getPosition(), output.getOrientation());
                publisher->publishMotion(output.angularVelocity, output.acceleration);
            }
            deliver(output);
        }
        handOverOutputError();
    }

    void addFrames(std::shared_ptr<tracker::FrameSet> frames) override {
        sampleSync->throwIfFailed();
        if (!frames)
            util::throwError("A frame input needs a frame set.");
        // Only a frame that the synchroniser keeps gets its output: a
        // discarded one (duplicate, unordered, far ahead) would be served
        // anyway, back in time. The front end is a leaf under the
        // synchroniser's mutex.
        std::function<void()> trigger;
        if (frontEnd && odometry.frameOutputs) {
            // Time and frame number are copied into the trigger because `frames` is moved into the
            // synchroniser below.
            trigger = [this, time = frames->time, frameNumber = frames->frameNumber] {
                frontEnd->addTriggerWithOffset(time, frameNumber);
            };
        }
        sampleSync->addFrames(std::move(frames), trigger);
        handOverOutputError();
    }

    void processQueued() override {
        // The steps must run before the outputs are collected, as they are what fills the front
        // end.
        sampleSync->processQueued();
        processOutputs();
    }

    void addTrigger(double time, int tag) override {
        // With a front end the trigger is answered from there; otherwise it travels through the
        // synchroniser and comes back with a step, where processSample answers it from the back
        // end's pose trail.
        if (frontEnd) {
            sampleSync->throwIfFailed();
            frontEnd->addTrigger(time, tag);
        } else {
            sampleSync->addTrigger(time, tag);
        }
        handOverOutputError();
    }

    bool hasFailed() const override { return sampleSync->hasFailed(); }

    void enqueueAndWaitVisualizationHelper(std::function<void(const BackEnd&)> function) override {
        // Capturing `function` by reference holds only because the call waits; without waiting, it
        // could be gone when the task runs.
        postToBackEnd([&function](BackEnd& backEnd) { function(backEnd); }, true);
    }

private:
    // An error of the output road (the host's callback, rethrown by the output
    // processor, or a full output pool) belongs to the host, not to the
    // processing: it would otherwise end the "vio" thread, or cut the step
    // short on the caller's. The first one since the host last heard waits
    // for the host's next input call, which rethrows it after its input was
    // taken; the outputs after it keep coming.
    void deliver(const Output& output) {
        // When called from processSample this runs with Control's mutex held, so the output
        // function must not call resetBackEnd or statusString from there: the mutex is not
        // recursive.
        try {
            outputFunction(output);
        } catch (...) {
            std::lock_guard<std::mutex> lock(outputErrorMutex);
            if (!outputError)
                outputError = std::current_exception();
        }
    }

    void handOverOutputError() {
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(outputErrorMutex);
            // The swap empties the slot under the lock, so an error is rethrown once and the next
            // failure can be stored; the throw itself happens after the lock is released.
            error.swap(outputError);
        }
        if (error)
            std::rethrow_exception(error);
    }

    // Runs `task` on the processing thread at the next step, under Control's
    // mutex like every other use of the back end; nothing once closing or
    // without a back end.
    void postToBackEnd(std::function<void(BackEnd&)> task, bool wait) {
        sampleSync->enqueueTask(
            [this, task = std::move(task)] {
                // The back end is looked up when the task runs, so after a rebuild in the meantime
                // the task reaches the replacement.
                std::lock_guard<std::mutex> lock(mutex);
                if (!closing && backEnd)
                    task(*backEnd);
            },
            wait);
    }

    // Filters, merges and queues one gyroscope or accelerometer sample. The
    // merged samples are queued under the IMU input mutex, so that with the
    // two streams fed from two threads they still reach the synchroniser and
    // the front end in time order; the steps run after it is released.
    void addImuStreamSample(ImuAnomalyFilter* filter, bool leader, double time,
                            const Eigen::Vector3d& value) {
        {
            std::lock_guard<std::mutex> lock(imuMutex);
            bool merged = false;
            // The gyroscope is the merger's leader stream and the accelerometer its follower.
            const auto toMerger = [&](double t, const Eigen::Vector3d& v) {
                if (leader)
                    imuMerger->addLeader(t, v);
                else
                    imuMerger->addFollower(t, v);
                merged = true;
            };
            if (filter) {
                // One added sample may release none, one or several, hence the loop; if none comes
                // out, `merged` stays false and the call ends without touching the merger.
                filter->add(time, value);
                double t = 0;
                Eigen::Vector3d v;
                while (filter->pop(t, v))
                    toMerger(t, v);
            } else {
                toMerger(time, value);
            }
            if (!merged)
                return;
            ImuSample sample;
            while (imuMerger->popSample(sample)) {
                sampleSync->queueImu(sample);
                if (frontEnd) {
                    // The sample goes in before the trigger at its own time, so the front end
                    // already holds the IMU data for that moment.
                    frontEnd->addImu(sample);
                    if (odometry.imuRateOutputs)
                        frontEnd->addTrigger(sample.time, kImuRateTriggerTag);
                }
            }
        }
        sampleSync->processReadySteps();
    }

    bool onSyncedSample(SyncedSample& sample, const SampleSync::PoseList& poses,
                        const SampleSync::TriggerList& triggers) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return false;
        processSample(sample, poses, triggers);
        return started;
    }

    // Runs one step with the mutex held: back end, time-shift feedback, label and rebuild
    // decision, output, then triggers. The order matters, because a rebuild replaces the back end
    // that the later parts ask.
    void processSample(SyncedSample& sample, const SampleSync::PoseList& poses,
                       const SampleSync::TriggerList& triggers) {
        util::check(backEnd != nullptr, util::kCheckControlBackEnd);
        Output output;
        // Only samples with frames advance the timer statistics, so IMU-only steps do not count as
        // frames.
        if (sample.frames) {
            for (util::TimerArea area :
                 {util::TimerArea::VioFunctions, util::TimerArea::VioTotal}) {
                if (auto stats = util::globalTimerStats(area))
                    stats->nextFrame();
            }
        }

        // Both 1 and 2 count as produced. `started` is never cleared, so a rebuild does not bring
        // back the wait for a first output.
        const bool produced = backEnd->process(sample, poses, output) != 0;
        if (produced)
            started = true;

        // A back end whose state went bad must not take the pairing with it.
        if (odometry.timeShiftFeedback && std::isfinite(backEnd->getTimeShift())) {
            // The synchroniser and the front end get the same value: an estimated shift of 0.004 s
            // with a timeShiftOffset of 0.001 s gives 0.005 s to both.
            const double offset = backEnd->getTimeShift() + odometry.timeShiftOffset;
            sampleSync->setTimeOffset(offset);
            if (frontEnd)
                frontEnd->setTimeOffset(offset);
        }

        double backEndTime = 0;
        // Before the estimator has started there is no clock for the rebuild timeout and no pose
        // for the triggers, so the step ends here.
        if (!backEnd->getTime(backEndTime))
            return;

        DebugPublisher* publisher = debugPublisher.load();
        if (produced) {
            if (sample.frames)
                output.time = sample.frames->frameTime;
            const int reported = output.statusLabel;
            const int previousSticky = stickyLabel;
            // Once a nonzero label was reported, a 0 no longer replaces it: reports of 0, 2, 0, 3
            // give 0, 2, 2, 3. Rebuilds do not clear it either, so the "never tracking" case below
            // ends with the first nonzero label.
            if (stickyLabel == 0 || reported != 0)
                stickyLabel = reported;
            // A negative value means no reset yet; the timeout then counts from the first produced
            // output.
            if (lastResetTime < 0)
                lastResetTime = backEndTime;
            // With a reset at 10 s and a timeout of 5 s, a back end at 15.0 s is still in time and
            // one at 15.1 s is not.
            const bool timedOut = backEndTime > lastResetTime + odometry.rebuildTimeout;
            // At most one branch runs, and a request by the back end itself wins. Only the
            // never-tracking case drops the pose; the last case catches a back end that still
            // reports 0 at the timeout although an earlier label was nonzero.
            if (backEnd->rebuildRequested())
                rebuildBackEnd(true, sample.imu.time);
            else if (stickyLabel == 0 && timedOut && odometry.rebuildWhenNeverTracking)
                rebuildBackEnd(false);
            else if (odometry.rebuildWhenLost && reported == kLabelLost)
                rebuildBackEnd(true);
            else if (stickyLabel != 0 && reported == 0 && timedOut)
                rebuildBackEnd(true);

            // The output was filled before any rebuild above, so it still carries the replaced
            // back end's result, but with the sticky label. After reports of 2 and then 0, `shown`
            // comes from the 2 and `reportedStatus` from the 0.
            output.statusLabel = stickyLabel;
            const tavirel::TrackingStatus shown = toTrackingStatus(stickyLabel);
            const tavirel::TrackingStatus reportedStatus = toTrackingStatus(reported);
            if (publisher)
                publisher->publishTrackingLabel(stickyLabel);

            // `good` goes to the front end, which receives every output that gets this far; `emit`
            // matters only without one. They differ for the first lost output after tracking: for
            // reports 2, 3, 3 the first 3 is emitted and the second is not, unless an option lets
            // it through.
            bool good = false;
            bool emit = false;
            if (odometry.emitAllOutputs || shown == tavirel::TrackingStatus::TRACKING ||
                (reportedStatus == tavirel::TrackingStatus::INIT && odometry.emitInitOutputs) ||
                (reportedStatus == tavirel::TrackingStatus::LOST_TRACKING &&
                 odometry.emitLostTrackingOutputs)) {
                good = true;
                emit = true;
            } else {
                // The first lost output after tracking is still delivered.
                emit = reportedStatus == tavirel::TrackingStatus::LOST_TRACKING &&
                       previousSticky == kLabelTracking;
            }
            if (frontEnd)
                frontEnd->addOutput(output, good);
            else if (emit && odometry.frameOutputs)
                deliver(output);
        }

        // The decision above runs only for produced outputs, so a request from a step without one
        // is served here; testing `produced` keeps a step from rebuilding twice.
        if (!produced && backEnd->rebuildRequested())
            rebuildBackEnd(true, sample.imu.time);
        double triggerBase = 0;
        // A back end rebuilt in this step has no pose to serve yet.
        if (!backEnd->getTime(triggerBase))
            return;
        // Served whatever the label or the emit options say. addTrigger sends triggers this way
        // only when there is no front end.
        for (const SampleSync::Trigger& trigger : triggers) {
            util::check(backEnd != nullptr, util::kCheckControlBackEnd);
            backEnd->buildOutput(trigger.time, output, true);
            output.time = trigger.time;
            output.tag = trigger.tag;
            if (publisher)
                publisher->publishPose(output.time, output.getPosition(), output.getOrientation());
            deliver(output);
        }
    }

    // With the mutex held. A back end that asked for its rebuild may have
    // stopped short of the sample time (`now`): the new one's timeout counts
    // from there.
    void rebuildBackEnd(bool keepPose, double now = -1.0) {
        double time = 0;
        // A back end without a time has not started, so it stays in place and the timeout is left
        // as it was.
        if (!backEnd || !backEnd->getTime(time))
            return;
        // If the old back end stopped at 12 s and the sample is at 30 s, the timeout counts from
        // 30 s; counting from 12 s, a 5 s timeout would already be over at the new one's first
        // output.
        lastResetTime = std::max(time, now);
        // Ownership passes into the factory, so `backEnd` is null if createFrom throws; this is
        // why its users test for null.
        backEnd = backEndFactory.createFrom(parameters, std::move(backEnd), keepPose);
    }

    const Parameters& parameters;
    const ParametersOdometry& odometry;
    // Guards the back end, `closing`, the sticky label, the reset time and `started`; mutable so
    // that the const statusString can lock it.
    mutable std::mutex mutex;
    // Orders the IMU streams' way from the filters to the synchroniser.
    std::mutex imuMutex;
    bool closing = false;
    int stickyLabel = 0;
    double lastResetTime = -1.0;
    bool started = false;
    const OutputFunction outputFunction;
    const BackEndFactory backEndFactory;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuMerger;
    std::unique_ptr<FrontEnd> frontEnd;
    std::unique_ptr<BackEnd> backEnd;
    // Atomic because a task on the processing thread sets it while processOutputs reads it on the
    // caller's thread without the mutex. Not owned.
    std::atomic<DebugPublisher*> debugPublisher{nullptr};
    // Leaf lock of the output road's pending error.
    std::mutex outputErrorMutex;
    std::exception_ptr outputError;
    // Declared last: a failed construction joins its thread first.
    std::unique_ptr<SampleSync> sampleSync;
};

}  // namespace

std::unique_ptr<Control> Control::create(const Parameters& parameters,
                                         OutputFunction outputFunction,
                                         api::OutputProcessor* outputProcessor,
                                         BackEndFactory backEndFactory) {
    // Refused here because an empty function would throw on delivery, where deliver would store it
    // as if the host's callback had failed.
    if (!outputFunction)
        util::throwError("Control needs an output function.");
    // Both are required up front; a missing createFrom would otherwise show only at the first
    // rebuild.
    if (!backEndFactory.create || !backEndFactory.createFrom)
        util::throwError("Control needs a back-end factory.");
    return std::make_unique<ControlImplementation>(parameters, std::move(outputFunction),
                                                   outputProcessor, std::move(backEndFactory));
}

}  // namespace odometry
