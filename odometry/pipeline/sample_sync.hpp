#ifndef TAVIREL_ODOMETRY_PIPELINE_SAMPLE_SYNC_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SAMPLE_SYNC_HPP

// Puts the engine's input streams into one time order. Every sensor sample is
// queued here; each synchronisation step then turns the earliest queued IMU
// sample into a SyncedSample with the frame set nearest in time and the other
// samples that fall into their windows, and hands it, with the external poses
// and triggers released in the same step, to the callback.
//
// Owned by Control. Input operations may come from any thread; all queues sit
// behind one mutex. Steps, the callback and posted tasks run on the worker
// thread "vio" when the parameter vioThread is set, otherwise on the thread
// that calls addImu or enqueueTask. The callback and the tasks run with the
// mutex released.
//
// An exception that leaves a step on the worker thread stops processing; it is
// rethrown from the next input call and from every later one. Without the
// worker it reaches the caller of addImu or enqueueTask directly.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/pipeline/synced_sample.hpp"

namespace odometry {

struct Parameters;

class SampleSync {
public:
    struct Trigger {
        double time = 0;
        double requestedTime = 0;  // the time as given
        int tag = 0;
    };

    using PoseList = std::vector<slam::ExternalPoseSample>;
    using TriggerList = std::vector<Trigger>;
    // Returns whether the odometry has started; from the first true on,
    // triggers are released.
    using Callback = std::function<bool(SyncedSample&, const PoseList&, const TriggerList&)>;
    // (ray, value) pairs of a VPS input.
    using VpsPairs = std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>;

    // Starts the worker thread when configured. Refuses a frame queue
    // capacity of 0 and a CPU list of the worker that does not parse.
    // `parameters` must outlive the synchroniser.
    static std::unique_ptr<SampleSync> create(const Parameters& parameters, Callback callback);

    // Stops and joins the worker; a pending task is discarded unrun.
    virtual ~SampleSync();

    // The frame set's `time` is its unshifted frame time. Frames not newer
    // than the previous one are discarded with a warning; so are frames
    // farther ahead of the newest IMU sample than the IMU buffer spans
    // (imuQueueLimit samples, and never less than a minute): such a time is a
    // glitch, and taken as the newest frame time it would make every later
    // frame look unordered. A full queue is thinned to half (or, with
    // blockingReplay and vioThread, waited on). True when the frame set was
    // queued; `onAccepted` then runs just before, under the synchroniser's
    // mutex (it must not call the synchroniser), so that whatever it
    // registers for the frame is there before a step can take the frame.
    virtual bool addFrames(std::shared_ptr<tracker::FrameSet> frames,
                           const std::function<void()>& onAccepted = nullptr) = 0;
    // IMU samples older than the last one taken by a step are discarded with
    // a rate-limited warning. Runs the ready steps without a worker thread.
    virtual void addImu(const ImuSample& sample) = 0;
    // addImu in two parts, for a caller that queues samples in order under its
    // own lock and runs the steps after releasing it: `queueImu` only queues;
    // `processReadySteps` runs the ready steps without a worker thread and
    // does nothing with one.
    virtual void queueImu(const ImuSample& sample) = 0;
    virtual void processReadySteps() = 0;
    // Returns once every step that the inputs given so far make ready has
    // been processed (the worker found nothing more to do), so that a caller
    // at the end of its data loses no queued frame by destroying the
    // synchroniser. Rethrows the error that stopped processing. Never call it
    // from the processing thread.
    virtual void processQueued() = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d& field) = 0;
    virtual void setWorldMagneticField(const Eigen::Vector3d& field) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d& wgs,
                         const Eigen::Matrix3d& covariance) = 0;
    // Refuses a null sample.
    virtual void addLidar(std::shared_ptr<const util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    // A negative camera index is replaced by vpsDefaultCameraIndex.
    virtual void addVps(double time, const VpsPairs& points, const VpsPairs& wgsPoints,
                        int cameraIndex) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addPose(const slam::ExternalPoseSample& pose) = 0;
    virtual void addVelocity(double time, const Eigen::Vector3d& velocity,
                             const Eigen::Matrix3d& covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    // Seconds subtracted from frame times before they are compared with IMU
    // times.
    virtual void setTimeOffset(double seconds) = 0;
    // Runs `task` on the processing thread at the start of the next step,
    // after the tasks posted before it, with the synchroniser's mutex
    // released. With `wait`, returns once it has run; waiting on the
    // processing thread itself fails an internal check (a task posted there
    // without waiting runs at the following step).
    virtual void enqueueTask(std::function<void()> task, bool wait) = 0;
    // Rethrows the error that stopped processing, if any.
    virtual void throwIfFailed() = 0;
    // Whether an error stopped the processing thread: every later input then
    // fails with it.
    virtual bool hasFailed() const = 0;
};

}  // namespace odometry

#endif
