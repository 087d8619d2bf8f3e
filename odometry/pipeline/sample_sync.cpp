/*
 * Gathers frames, IMU samples and other sensor inputs in queues and turns them into a sequence of
 * steps, each built around one IMU sample and handed to a single callback. The add methods queue
 * under one mutex; isReady decides when the earliest IMU sample may go, step attaches the inputs
 * that fit its time, and processOne runs posted tasks and the callback with that mutex released.
 * This loop runs on a worker thread or, without one, on the calling thread. A failure on the
 * worker is stored and rethrown to callers that check for it.
 */
#include "odometry/pipeline/sample_sync.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "odometry/pipeline/time_ordered_heap.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/repeated_warning.hpp"
#include "util/ring_buffer.hpp"
#include "util/string_utils.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace {

// Matching windows, seconds: a sample of time s belongs to a step of
// reference time r when s <= r <= s + window.
constexpr double kAltitudeWindow = 1.0;
constexpr double kSpeedWindow = 1.0;
constexpr double kVpsWindow = 5.0;
constexpr double kVelocityWindow = 5.0;
constexpr double kGnssWindow = 1.0;
// Magnetometer samples farther than this from the IMU time are not attached.
constexpr double kMagnetometerWindow = 1.0;
// Lidar samples older than this relative to the frame step are dropped.
constexpr double kLidarMaxAge = 3.0;
// Frame/IMU time difference that names the likely cause of frame drops.
constexpr double kFrameImuLagThreshold = 0.05;
// Data time per wall-clock time above which input counts as too fast.
constexpr double kTooFastRatio = 2.0;
constexpr std::uint64_t kTooFastCheckPeriod = 5;
constexpr std::uint64_t kRateRingCapacity = 15;
constexpr float kRateLimiterMargin = 1.1f;
constexpr std::size_t kDuplicateImuWarningFactor = 50;
const auto kPollInterval = std::chrono::milliseconds(1);
// Frames ahead of the newest IMU sample, seconds: the least lead that counts
// as a glitch, and the lead allowed when the IMU buffer has no limit.
constexpr double kMinFrameLead = 60.0;
constexpr double kUnlimitedFrameLead = 3600.0;
// Weight of the running IMU interval against each new gap.
constexpr double kImuIntervalSmoothing = 0.99;

struct FrameEntry {
    double time;  // unshifted frame time
    std::shared_ptr<tracker::FrameSet> frames;
};

// A steady clock is used because only differences matter here, and adjustments of the system time
// must not distort them.
double wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Queues, counters and flags are shared between threads and guarded by `mutex`; methods whose
// names end in Locked expect it to be held. Where both mutexes are needed, `processingMutex` is
// taken first. Tasks and the callback run without `mutex`, so they can call the add methods, but
// they must not wait for a task or for the queues to be processed.
class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Parameters& parameters, Callback callback)
        : odometry(parameters.odometry),
          callback(std::move(callback)),
          cpuList(parameters.odometry.slamCpuCores),
          duplicateImu(kDuplicateImuWarningFactor),
          inputFrameRates(kRateRingCapacity),
          processedFrameRates(kRateRingCapacity),
          hasWorker(parameters.odometry.vioThread) {
        // The thread is started in the constructor body, when all members are initialised, because
        // it uses them at once.
        if (hasWorker)
            worker = std::thread([this] { runWorker(); });
    }

    ~SampleSyncImplementation() override {
        // The worker ends the pass it is in before it sees `stop`; steps and tasks still queued
        // after that are not run. Without a worker the thread is not joinable and there is nothing
        // to wait for.
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
                tasksChanged.notify_all();
            }
            worker.join();
        }
    }

    // Returns false when the frame set is discarded for its timestamp, and true once it is queued.
    // The order matters: room is awaited first, the timestamp is checked next since other callers
    // may have added frames during the wait, and only an accepted frame changes the counters.
    bool addFrames(std::shared_ptr<tracker::FrameSet> frames,
                   const std::function<void()>& onAccepted) override {
        std::unique_lock<std::mutex> lock(mutex);
        throwIfFailedLocked();
        if (!frames)
            util::throwError("A frame input needs a frame set.");
        const double t = frames->time;
        const std::size_t capacity = odometry.frameQueueSize;

        if (odometry.blockingReplay && odometry.vioThread) {
            while (!stop && frameQueue.size() >= capacity) {
                // The worker can free a slot only by making a step. If none is ready, this blocked
                // caller may be the very one that would deliver the missing IMU samples, so the
                // oldest frame set gives way.
                if (!isReady()) {
                    // Without IMU samples this repeats for every frame set.
                    util::warnRepeated(blockedFrameDrops,
                                       "dropping frame instead of blocking to avoid deadlock");
                    frameQueue.pop_front();
                }
                // Woken as soon as the worker takes a frame.
                frameTaken.wait_for(lock, kPollInterval);
                throwIfFailedLocked();
            }
        }

        // Written as a negation so that a NaN timestamp is refused as well.
        if (!(t > newestFrameTime)) {
            if (unorderedFrames.tick()) {
                util::warn("Duplicate or unordered frame timestamps, discarded frame count %zu",
                           unorderedFrames.count);
            }
            return false;
        }
        // The newest frame time is left alone here. If one wild timestamp were stored, the normal
        // frames after it would all be refused as unordered.
        if (imuSeen && (t - timeOffset) - newestImuTime > maxFrameLead()) {
            if (farAheadFrames.tick()) {
                util::warn(
                    "Frame timestamp %f is %g s ahead of the newest IMU sample, discarded frame "
                    "count %zu",
                    t, (t - timeOffset) - newestImuTime, farAheadFrames.count);
            }
            return false;
        }
        newestFrameTime = t;

        if (frameQueue.size() >= capacity)
            thinFrameQueue(t);

        // Must come before the count is raised, because a count of 0 tells it that this is the
        // first frame and starts its clocks.
        warnIfInputTooFast(t);
        // Tags number the accepted frames from 0, so refused ones leave no holes, while frames
        // dropped from the queue later do.
        frames->tag = static_cast<std::int32_t>(acceptedFrames);
        ++acceptedFrames;

        if (odometry.frameRateLimiter) {
            inputFrameRates.push(t);
            if (frameQueue.size() > 2)
                limitFrameRate(static_cast<std::uint64_t>(frames->tag));
        }
        // Runs with the mutex held and before the worker can see the frame. It must not call
        // methods of this object that lock the mutex, or it would deadlock.
        if (onAccepted)
            onAccepted();
        frameQueue.push_back({t, std::move(frames)});
        return true;
    }

    // Without a worker, the steps that this sample makes ready run here, so the callback runs on
    // the caller's thread and its exceptions reach the caller. Use queueImu to add samples without
    // running steps.
    void addImu(const ImuSample& sample) override {
        queueImu(sample);
        processReadySteps();
    }

    void processReadySteps() override {
        if (!hasWorker)
            processPending();
    }

    void queueImu(const ImuSample& sample) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            throwIfFailedLocked();
            // The heap sorts late samples, so only one earlier than the last sample taken by a
            // step is too late. An equal time is still let through.
            if (imuTaken && sample.time < lastTakenImuTime) {
                if (unorderedImu.tick()) {
                    util::warn("Unordered IMU timestamps, discarded sample count %zu",
                               unorderedImu.count);
                }
                return;
            }
            // Duplicates are only counted and reported; the sample is queued all the same.
            if (imuSeen && sample.time == newestImuTime && duplicateImu.tick())
                util::warn("Duplicate IMU timestamps, count %zu", duplicateImu.count);
            // A step needs two queued samples and takes one, so the heap is empty only before the
            // very first sample, when there is no gap to measure.
            if (imuHeap.empty()) {
                imuSeen = true;
                newestImuTime = sample.time;
            } else {
                const double gap = sample.time - newestImuTime;
                if (gap > odometry.imuGapWarningThreshold && acceptedFrames > 0) {
                    util::warnRepeated(imuGaps, "Large time gap between IMU samples: %.4fs", gap);
                    if (imuGaps.count == 1)
                        util::warn(
                            "  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
                }
                // Long gaps are left out so that a pause does not distort the mean, and the first
                // usable gap starts it. A mean of 0.005 and a gap of 0.010 give 0.00505.
                if (gap > 0 && gap <= odometry.imuGapWarningThreshold)
                    imuInterval = imuInterval > 0 ? kImuIntervalSmoothing * imuInterval +
                                                        (1 - kImuIntervalSmoothing) * gap
                                                  : gap;
                // A late sample gives a negative gap and must not move the newest time back.
                newestImuTime = std::max(newestImuTime, sample.time);
            }
            imuHeap.push(sample);
        }
    }

    void addMagnetometer(double time, const Eigen::Vector3d& field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        // The world field is stored with the sample on arrival, so a later setWorldMagneticField
        // affects only samples added after it.
        magnetometerQueue.push_back({time, field, worldMagneticField});
        limitDeque(magnetometerQueue, odometry.imuQueueLimit, magnetometerDrops,
                   "dropping magnetometerSamples");
    }

    void setWorldMagneticField(const Eigen::Vector3d& field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        worldMagneticField = field;
    }

    void addGnss(double time, const Eigen::Vector3d& wgs,
                 const Eigen::Matrix3d& covariance) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        gnssQueue.push_back({time, wgs, covariance});
        limitDeque(gnssQueue, odometry.sampleQueueLimit, gnssDrops, "dropping gnssSamples");
    }

    void addLidar(std::shared_ptr<const util::LidarSample> sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        if (!sample)
            util::throwError("A lidar input needs a lidar sample.");
        lidarQueue.push_back(std::move(sample));
        limitDeque(lidarQueue, odometry.lidarQueueLimit, lidarDrops, "dropping lidarSamples");
    }

    void addAltitude(double time, float altitude) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        altitudeQueue.push_back({time, altitude});
        limitDeque(altitudeQueue, odometry.imuQueueLimit, altitudeDrops,
                   "dropping altitudeSamples");
    }

    void addVps(double time, const VpsPairs& points, const VpsPairs& wgsPoints,
                int cameraIndex) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        // A negative index selects the configured default camera for all points of the sample.
        if (cameraIndex < 0)
            cameraIndex = odometry.vpsDefaultCameraIndex;
        VpsSample sample;
        sample.time = time;
        for (const auto& pair : points)
            sample.points.push_back({pair.first, pair.second, cameraIndex});
        for (const auto& pair : wgsPoints)
            sample.wgsPoints.push_back({pair.first, pair.second, cameraIndex});
        vpsQueue.push_back(std::move(sample));
        limitDeque(vpsQueue, odometry.sampleQueueLimit, vpsDrops, "dropping vpsSamples");
    }

    void addTrigger(double time, int tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        triggerHeap.push({time, time, tag});
        limitHeap(triggerHeap, odometry.triggerQueueLimit, triggerDrops, "dropping triggers");
    }

    void addPose(const slam::ExternalPoseSample& pose) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        poseHeap.push(pose);
        limitHeap(poseHeap, odometry.sampleQueueLimit, poseDrops, "dropping poseSamples");
    }

    void addVelocity(double time, const Eigen::Vector3d& velocity,
                     const Eigen::Matrix3d& covariance) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        velocityQueue.push_back({time, velocity, covariance});
        limitDeque(velocityQueue, odometry.sampleQueueLimit, velocityDrops,
                   "dropping velocitySamples");
    }

    void addSpeed(double time, double speed, double variance) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
        speedQueue.push_back({time, speed, variance});
        limitDeque(speedQueue, odometry.sampleQueueLimit, speedDrops, "dropping speedSamples");
    }

    void setTimeOffset(double seconds) override {
        std::lock_guard<std::mutex> lock(mutex);
        timeOffset = seconds;
    }

    // Without a worker, the task runs inside this call together with the steps that are ready,
    // unless the call comes from within a step; then the running loop takes it up on its next
    // pass.
    void enqueueTask(std::function<void()> task, bool wait) override {
        std::uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            throwIfFailedLocked();
            // The processing thread would wait for itself.
            util::check(!wait || !onProcessingThread(), util::kCheckTaskWaitOnProcessingThread);
            pendingTasks.push_back(std::move(task));
            // Tasks run in posting order, so the ticket is compared with a plain count: the third
            // task posted has ticket 3 and is done once three have finished.
            ticket = ++postedTasks;
        }
        if (!hasWorker)
            processPending();
        if (!wait)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        // A stop also ends the wait, in which case the task may not have run.
        tasksChanged.wait(lock, [&] { return failure || stop || finishedTasks >= ticket; });
        throwIfFailedLocked();
    }

    void throwIfFailed() override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailedLocked();
    }

    bool hasFailed() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(failure);
    }

    // Returns when the steps made ready by earlier input have run. With a worker this is seen from
    // its idle passes: if 7 have been counted, the call waits for the ninth. Called from inside a
    // step it would wait for itself, hence the check.
    void processQueued() override {
        util::check(!onProcessingThread(), util::kCheckTaskWaitOnProcessingThread);
        if (!hasWorker) {
            processPending();
            throwIfFailed();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        throwIfFailedLocked();
        // The first idle pass counted after this point may have looked at
        // the queues before the caller's last input; the second one started
        // after it.
        const std::uint64_t target = idlePasses + 2;
        tasksChanged.wait(lock, [&] { return failure || stop || idlePasses >= target; });
        throwIfFailedLocked();
    }

private:
    // The stored failure is never cleared, so once the worker has failed each later check throws
    // the same exception again. The mutex must be held.
    void throwIfFailedLocked() const {
        if (failure)
            std::rethrow_exception(failure);
    }

    // A limit of 0 means unlimited. Each add puts in one entry, so removing the oldest arrival
    // restores the limit. With a limit of 100 the warning comes on the 1st, 101st and 201st drop.
    template <class Queue>
    static void limitDeque(Queue& queue, unsigned limit, std::uint32_t& drops,
                           const char* message) {
        if (limit == 0 || queue.size() <= limit)
            return;
        if (drops % limit == 0)
            util::warn("%s", message);
        ++drops;
        queue.pop_front();
    }

    template <class Heap>
    static void limitHeap(Heap& heap, unsigned limit, std::uint32_t& drops, const char* message) {
        if (limit == 0 || heap.size() <= limit)
            return;
        if (drops % limit == 0)
            util::warn("%s", message);
        ++drops;
        heap.pop();  // the earliest
    }

    // With the mutex held. How far a frame may lead the IMU: the time the
    // IMU buffer spans at the IMU's rate (no limit: an hour), never less than
    // a minute.
    double maxFrameLead() const {
        // With a limit of 20000 samples and a mean interval of 0.005 s, a frame may lead by 100 s;
        // a limit of 1000 would give 5 s and is raised to 60. Before the first gap the interval is
        // 0, so the minimum applies.
        const double limit = odometry.imuQueueLimit;
        const double span = limit > 0 ? limit * imuInterval : kUnlimitedFrameLead;
        return std::max(span, kMinFrameLead);
    }

    // Keeps the 1st, 3rd, 5th, ... queued frame set.
    void thinFrameQueue(double t) {
        // Dropping every second entry spreads the loss over the queued time instead of leaving one
        // long hole: of 8 frame sets, 4 stay, the oldest among them.
        std::deque<FrameEntry> kept;
        for (std::size_t i = 0; i < frameQueue.size(); i += 2)
            kept.push_back(std::move(frameQueue[i]));
        const int removed = static_cast<int>(frameQueue.size() - kept.size());
        frameQueue.swap(kept);

        std::string reason;
        const std::string slowText = util::stringFormat(
            "VIO may be running too slow, data is being input too fast, or IMU samples are "
            "missing / time-offset from frames. (buffer size %zu)",
            frameQueue.size());
        if (!imuSeen) {
            reason = slowText;
        } else {
            // The sign of the difference names the stream that leads. A frame at 10.00 with offset
            // 0.02 and the newest IMU sample at 9.90 gives 0.08, over the threshold, so the frames
            // are reported as ahead.
            const double d = (t - timeOffset) - newestImuTime;
            if (d > kFrameImuLagThreshold)
                reason = util::stringFormat("Likely cause: Frames are ahead of IMU by %.4fs", d);
            else if (-d > kFrameImuLagThreshold)
                reason = util::stringFormat("Likely cause: IMU is ahead of frames by %.4fs", -d);
            else
                reason = slowText;
        }
        util::warnRepeated(thinnedFrames, "Dropping %d frames! %s", removed, reason.c_str());
        ++frameDropEvents;
    }

    void warnIfInputTooFast(double t) {
        const double now = wallClockSeconds();
        if (acceptedFrames == 0) {
            firstFrameTime = t;
            firstFrameWallTime = now;
            return;
        }
        // The check is made only after the queue has been thinned at least once, on every fifth
        // accepted frame, and stops after one warning.
        if (frameDropEvents == 0 || warnedTooFast || acceptedFrames % kTooFastCheckPeriod != 0)
            return;
        const double elapsed = now - firstFrameWallTime;
        if (elapsed <= 0)
            return;
        // Frames spanning 10 s that arrive within 4 s give a ratio of 2.5 and trigger the warning.
        const double ratio = (t - firstFrameTime) / elapsed;
        if (ratio > kTooFastRatio) {
            util::warn(
                "Data is likely being input too fast to VIO (ratio %.2f), causing frames to be "
                "dropped.",
                ratio);
            util::warn(
                "  If you are playing back data from the disk, please add delay between inputs, "
                "or set the parameter `blockingReplay: True` or `vioThread: False` to make VIO "
                "API calls blocking.");
            warnedTooFast = true;
        }
    }

    void limitFrameRate(std::uint64_t tag) {
        const float inputRate = inputFrameRates.rate();
        const float processedRate = processedFrameRates.rate();
        if (!(inputRate > 0) || !(processedRate > 0))
            return;
        // The share of frames to drop, raised by a tenth so that the queue can shrink. Input at 30
        // and processing at 20 frames per second give about 0.37, hence a period of 3: each third
        // accepted frame removes the oldest queued one. If processing keeps up, the share is not
        // positive and nothing is dropped.
        const float share = (1.0f - processedRate / inputRate) * kRateLimiterMargin;
        if (!(share > 0))
            return;
        // The share is at most 1.1, so rounding up gives a period of at least 1 and the modulo
        // below never divides by zero.
        const float period = std::ceil(1.0f / share);
        // A vanishing share gives a period no frame count reaches.
        if (!(period < 1e18f) || tag % static_cast<std::uint64_t>(period) != 0)
            return;
        frameQueue.pop_front();
        util::warnRepeated(
            rateLimitedFrames,
            "Dropping frames! VIO is running too slow or data is being input too fast. (warning "
            "from frame rate limiter)");
    }

    // With the mutex held.
    bool isReady() const {
        // Two samples are needed because step compares a frame with the IMU sample after the one
        // it takes. The earliest must also lie `imuDelay` behind the newest, which leaves time for
        // late samples to be sorted in.
        const std::size_t n = imuHeap.size();
        if (n < 2 || imuHeap.top().time > newestImuTime - odometry.imuDelay)
            return false;
        if (!odometry.waitForFrames)
            return true;
        const int preFrameLimit = odometry.imuSamplesBeforeFirstFrame;
        // Before the first frame, samples beyond the configured number are let through so that
        // step can remove them; a negative limit turns this off.
        if (acceptedFrames == 0 && preFrameLimit >= 0 &&
            static_cast<std::size_t>(preFrameLimit) < n)
            return true;
        // A full IMU buffer overrides the wait for frames, since otherwise the heap would keep
        // growing when frames stop.
        if (odometry.imuQueueLimit != 0 && n >= odometry.imuQueueLimit)
            return true;
        // The next frame can be placed only when the IMU samples have reached its shifted time.
        return !frameQueue.empty() && frameQueue.front().time - timeOffset <= newestImuTime;
    }

    // Attaches the last queued sample (in arrival order) whose time s has
    // s <= reference <= s + window. Once one matches, every queued sample not
    // newer than the reference goes; newer ones stay for later steps.
    template <class Queue, class Sample>
    static bool matchWindow(Queue& queue, double reference, double window, Sample& out) {
        // With a window of 1 and reference 10.0, samples at 8.5, 9.2, 9.8 and 10.3 attach 9.8 and
        // leave only 10.3 queued. Without a match the queue stays as it is, old entries included,
        // until a later match or the queue limit removes them.
        const Sample* match = nullptr;
        for (const Sample& s : queue) {
            if (s.time <= reference && reference <= s.time + window)
                match = &s;
        }
        if (!match)
            return false;
        out = *match;
        Queue newer;
        for (Sample& s : queue) {
            if (s.time > reference)
                newer.push_back(std::move(s));
        }
        queue.swap(newer);
        return true;
    }

    void attachMagnetometer(SyncedSample& sample, double t, double nextImuTime) {
        // Moves on while the next sample is at least as near to the IMU time and the front one
        // lies before it. At 1.00 with samples 0.95, 0.99 and 1.04, the first is dropped and 0.99
        // stays. Skipped samples are normal at a high magnetometer rate, so only those over a
        // second old count as lagging.
        while (magnetometerQueue.size() >= 2) {
            const double m0 = magnetometerQueue[0].time;
            const double m1 = magnetometerQueue[1].time;
            if (std::abs(m0 - t) < std::abs(m1 - t) || m0 >= t)
                break;
            magnetometerQueue.pop_front();
            if (t - m0 > kMagnetometerWindow && discardedMagnetometer.tick()) {
                util::warn(
                    "Discarded magnetometer sample count is %zu. Magnetometer is lagging over "
                    "%.2fs behind IMU.",
                    discardedMagnetometer.count, kMagnetometerWindow);
            }
        }
        if (magnetometerQueue.empty())
            return;
        const double m0 = magnetometerQueue.front().time;
        // A front sample outside the window is left queued: one from the future may fit a later
        // step.
        if (!(std::abs(m0 - t) < kMagnetometerWindow))
            return;
        // On a tie the current IMU sample takes it.
        if (std::abs(m0 - nextImuTime) < std::abs(m0 - t))
            return;
        sample.hasMagnetometer = true;
        sample.magnetometer = magnetometerQueue.front();
        magnetometerQueue.pop_front();
    }

    // The parts that only a frame step carries. `t` is the IMU time, `f` the
    // shifted and `frameTime` the unshifted frame time.
    void attachFrameStepParts(SyncedSample& sample, double t, double f, double frameTime) {
        // Several lidar samples can go with one frame. At IMU time 10, samples at 7.5 and 9 are
        // attached, one at 6.9 is dropped and one at 10.2 waits for a later frame step.
        std::deque<std::shared_ptr<const util::LidarSample>> waiting;
        for (auto& lidar : lidarQueue) {
            if (lidar->time > t) {
                waiting.push_back(std::move(lidar));
            } else if (lidar->time + kLidarMaxAge >= t) {
                sample.lidar.push_back(std::move(lidar));
            } else {
                util::warnRepeated(discardedLidar, "discarding lidar sample at %f", lidar->time);
            }
        }
        lidarQueue.swap(waiting);

        // VPS samples are matched against the unshifted frame time, so the matched one is then
        // moved by the offset to the time base of the step. Velocity and GNSS samples are matched
        // against the shifted time and stay unchanged.
        if (matchWindow(vpsQueue, frameTime, kVpsWindow, sample.vps)) {
            sample.hasVps = true;
            sample.vps.time -= timeOffset;
        }
        sample.hasVelocity = matchWindow(velocityQueue, f, kVelocityWindow, sample.velocity);
        sample.hasGnss = matchWindow(gnssQueue, f, kGnssWindow, sample.gnss);

        // External poses have no age limit: those up to the frame time are released in time order,
        // however old they are.
        while (!poseHeap.empty() && poseHeap.top().time <= f) {
            releasedPoses.push_back(poseHeap.top());
            poseHeap.pop();
        }
    }

    // One synchronisation step under the mutex; false when no sample was made.
    bool step(SyncedSample& sample, bool& startedAtStep) {
        std::lock_guard<std::mutex> lock(mutex);
        // These lists are members reused by each step, so the results of the previous one must go
        // first, even if no step follows.
        releasedPoses.clear();
        releasedTriggers.clear();
        startedAtStep = started;
        if (!isReady())
            return false;

        const std::size_t n = imuHeap.size();
        const unsigned bufferLimit = odometry.imuQueueLimit;
        if (bufferLimit != 0 && n >= bufferLimit) {
            if (imuBufferWarnings % bufferLimit == 0)
                util::warn("IMU buffer max size exceeded, not waiting for more frames");
            ++imuBufferWarnings;
        }

        sample.imu = imuHeap.top();
        imuHeap.pop();
        const double t = sample.imu.time;
        imuTaken = true;
        lastTakenImuTime = t;

        const int preFrameLimit = odometry.imuSamplesBeforeFirstFrame;
        // Before the first frame, surplus samples are consumed without reaching the callback: with
        // a limit of 50, the oldest of 51 is removed and 50 remain for when frames begin.
        if (acceptedFrames == 0 && preFrameLimit >= 0 &&
            imuHeap.size() >= static_cast<std::size_t>(preFrameLimit)) {
            return false;
        }
        // The readiness check saw at least two samples, so one is left after the pop.
        const double nextImuTime = imuHeap.top().time;

        sample.hasAltitude = matchWindow(altitudeQueue, t, kAltitudeWindow, sample.altitude);
        sample.hasSpeed = matchWindow(speedQueue, t, kSpeedWindow, sample.speed);
        attachMagnetometer(sample, t, nextImuTime);

        if (!frameQueue.empty()) {
            const double frameTime = frameQueue.front().time;
            // A frame goes with the IMU sample nearest to it. For IMU times 1.000 and 1.005, a
            // frame at 1.002 is attached now and one at 1.003 waits. A step takes at most one
            // frame.
            const double f = frameTime - timeOffset;
            // On a tie the frame set waits for the later IMU sample.
            if (std::abs(f - nextImuTime) > std::abs(f - t)) {
                sample.frames = std::move(frameQueue.front().frames);
                frameQueue.pop_front();
                frameTaken.notify_all();
                // From here on the set carries the shifted time as its main time and keeps the
                // original beside it.
                sample.frames->time = f;
                sample.frames->frameTime = frameTime;
                attachFrameStepParts(sample, t, f, frameTime);
                if (odometry.frameRateLimiter)
                    processedFrameRates.push(t);
            }
        }

        // Triggers are held back until a callback has returned true; the next step then releases
        // the due ones together, earliest first.
        while (started && !triggerHeap.empty() && triggerHeap.top().time <= t) {
            releasedTriggers.push_back(triggerHeap.top());
            triggerHeap.pop();
        }
        return true;
    }

    // Runs the tasks posted before this call, in posting order, with the mutex
    // released; tasks they post run at the following step.
    void runPendingTasks() {
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Other threads may append while the mutex is free, but only the processing thread
            // removes tasks, so the counted ones are still there.
            count = pendingTasks.size();
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex);
                task = std::move(pendingTasks.front());
                pendingTasks.pop_front();
            }
            // Counted as finished also when it throws: its waiter must not hang.
            struct Finish {
                SampleSyncImplementation& sync;
                ~Finish() {
                    std::lock_guard<std::mutex> lock(sync.mutex);
                    ++sync.finishedTasks;
                    sync.tasksChanged.notify_all();
                }
            } finish{*this};
            task();
        }
    }

    bool onProcessingThread() const {
        return processingThread.load() == std::this_thread::get_id();
    }

    // The pending tasks, then one step and its callback; false when no step
    // was made.
    bool processOne() {
        runPendingTasks();
        SyncedSample sample;
        bool startedAtStep = false;
        if (!step(sample, startedAtStep))
            return false;
        // The mutex is free during the callback, so inputs can keep arriving and the callback
        // itself may add some. The released lists are touched only by the processing thread and
        // need no lock.
        const bool nowStarted = callback(sample, releasedPoses, releasedTriggers);
        // Once set, `started` stays set, whatever later callbacks return.
        if (!startedAtStep && nowStarted) {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        return true;
    }

    // Without the worker: every ready step, on the calling thread, one caller
    // at a time. A call from inside a step (a callback posting a task) leaves
    // the work to the loop already running.
    void processPending() {
        // Checked before locking, because taking `processingMutex` a second time on the same
        // thread would deadlock.
        if (processingThread.load() == std::this_thread::get_id())
            return;
        std::lock_guard<std::mutex> processing(processingMutex);
        processingThread = std::this_thread::get_id();
        try {
            while (processOne()) {
            }
        } catch (...) {
            // If the id stayed set after an exception, later calls from this thread would return
            // at the check above and no step would run. It is cleared while `processingMutex` is
            // still held, so it cannot overwrite the id of the next caller.
            processingThread = std::thread::id();
            throw;
        }
        processingThread = std::thread::id();
    }

    void runWorker() {
        processingThread = std::this_thread::get_id();
        try {
            util::setThreadName("vio");
            if (!cpuList.empty())
                util::setCpuAffinity(cpuList);
            while (true) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stop)
                        return;
                }
                if (!processOne()) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // Counted only after a pass without a step, which is what processQueued
                        // waits for.
                        ++idlePasses;
                        tasksChanged.notify_all();
                    }
                    // New input does not signal the worker; it finds it by looking again after
                    // each short sleep.
                    std::this_thread::sleep_for(kPollInterval);
                }
            }
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (a host interpreter shutting down ends
            // threads that wait for it in an output callback): producers learn
            // of it, and the unwind goes on.
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::make_exception_ptr(
                std::runtime_error("The odometry thread was ended during processing."));
            tasksChanged.notify_all();
            // A forced unwind must be rethrown: the C++ runtime aborts the process if a handler
            // swallows it. This handler therefore also has to stand before the general one.
            throw;
        } catch (...) {
            // The worker ends here and no further steps run. Waiting callers are woken and get the
            // stored exception.
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
            tasksChanged.notify_all();
        }
    }

    // Held by reference, so the parameters must outlive this object.
    const ParametersOdometry& odometry;
    const Callback callback;
    const std::string cpuList;

    bool stop = false;
    bool started = false;
    // Posted tasks in posting order; a task's ticket is its posting count.
    std::deque<std::function<void()>> pendingTasks;
    std::uint64_t postedTasks = 0;
    std::uint64_t finishedTasks = 0;
    // Worker passes that found no ready step.
    std::uint64_t idlePasses = 0;
    std::condition_variable tasksChanged;
    // Signalled when a step takes a frame from the queue.
    std::condition_variable frameTaken;
    std::exception_ptr failure;
    // Subtracted from frame times to reach IMU time: with an offset of 0.02, a frame at 5.00
    // belongs at 4.98.
    double timeOffset = 0;

    std::uint64_t acceptedFrames = 0;
    // The newest IMU time has a meaning only once this is set.
    bool imuSeen = false;
    double newestImuTime = 0;
    // Running mean of the gaps between IMU samples; 0 until the first gap.
    double imuInterval = 0;
    bool imuTaken = false;
    double lastTakenImuTime = 0;
    // Starts at minus infinity so that a first frame with any finite time, negative ones too, is
    // accepted.
    double newestFrameTime = -std::numeric_limits<double>::infinity();

    double firstFrameTime = -1;
    double firstFrameWallTime = -1;
    std::uint64_t frameDropEvents = 0;
    bool warnedTooFast = false;

    std::uint32_t lidarDrops = 0;
    std::uint32_t poseDrops = 0;
    std::uint32_t magnetometerDrops = 0;
    std::uint32_t gnssDrops = 0;
    std::uint32_t altitudeDrops = 0;
    std::uint32_t speedDrops = 0;
    std::uint32_t vpsDrops = 0;
    std::uint32_t triggerDrops = 0;
    std::uint32_t velocityDrops = 0;
    std::uint32_t imuBufferWarnings = 0;

    util::RepeatedWarning unorderedFrames;
    util::RepeatedWarning farAheadFrames;
    util::RepeatedWarning duplicateImu;
    util::RepeatedWarning discardedMagnetometer;
    util::RepeatedWarning unorderedImu;
    util::RepeatedWarning blockedFrameDrops;
    util::RepeatedWarning imuGaps;
    util::RepeatedWarning thinnedFrames;
    util::RepeatedWarning rateLimitedFrames;
    util::RepeatedWarning discardedLidar;

    std::deque<MagnetometerSample> magnetometerQueue;
    std::deque<GnssSample> gnssQueue;
    std::deque<std::shared_ptr<const util::LidarSample>> lidarQueue;
    std::deque<AltitudeSample> altitudeQueue;
    std::deque<SpeedSample> speedQueue;
    std::deque<VpsSample> vpsQueue;
    std::deque<VelocitySample> velocityQueue;
    std::deque<FrameEntry> frameQueue;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();

    TimeOrderedHeap<ImuSample> imuHeap;
    TimeOrderedHeap<Trigger> triggerHeap;
    TimeOrderedHeap<slam::ExternalPoseSample> poseHeap;

    mutable std::mutex mutex;
    // Serialises steps on the callers' threads when there is no worker.
    std::mutex processingMutex;
    // The thread running steps: the worker, or the caller inside processPending.
    std::atomic<std::thread::id> processingThread{};

    util::RingBuffer inputFrameRates;
    util::RingBuffer processedFrameRates;

    // Owned by the processing thread.
    PoseList releasedPoses;
    TriggerList releasedTriggers;

    // Set before the worker starts; read on every thread, the worker's too.
    const bool hasWorker;
    std::thread worker;
};

}  // namespace

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::create(const Parameters& parameters, Callback callback) {
    // With a capacity of 0 the queue would count as full even when empty, and the blocking wait in
    // addFrames would remove entries that do not exist.
    if (parameters.odometry.frameQueueSize < 1)
        util::throwError("frameQueueSize must be at least 1.");
    if (!callback)
        util::throwError("Sample synchronisation needs a callback.");
    // A CPU list that does not parse is refused here, not on the worker.
    if (parameters.odometry.vioThread)
        util::parseCpuList(parameters.odometry.slamCpuCores);
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

}  // namespace odometry
