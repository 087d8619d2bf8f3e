#ifndef TAVIREL_ODOMETRY_PIPELINE_CONTROL_HPP
#define TAVIREL_ODOMETRY_PIPELINE_CONTROL_HPP

// The odometry engine behind the API. Every sensor input of the engine object
// arrives at one of its operations, and every odometry output leaves through
// the output function it was created with. Control owns the IMU anomaly
// filters and merger, the sample synchroniser, the optional output front end
// and the back end; it decides which back-end results become outputs,
// rebuilds the back end when tracking is not established or is lost, feeds
// the estimated camera-IMU time shift back into synchronisation and serves
// trigger times.
//
// Owned by the engine object. Input operations run on the caller's thread;
// the back end runs on the processing thread ("vio", or the caller of IMU
// inputs without it), and every use of it, there or on a caller's thread
// (resetBackEnd, statusString), holds Control's mutex. Lock order: the IMU
// input mutex, then Control's mutex, then the synchroniser's, then the front
// end's (a leaf), never the reverse; the synchroniser releases its mutex before it
// calls back into Control. An error that
// stopped processing on the "vio" thread is rethrown from the next input call.
// An error of the output function (the host's callback) never stops
// processing: the first one since the host last heard is rethrown once from
// the next input call, after that input was taken (or warned about when
// Control closes first).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/sample_sync.hpp"
#include "util/lidar_sample.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

class Control : public BackEndBase {
public:
    using OutputFunction = std::function<void(const Output&)>;

    // `parameters` must outlive Control; `outputFunction` must not be empty.
    // Refuses queue and window parameters that would hang or divide by zero.
    static std::unique_ptr<Control> create(const Parameters& parameters,
                                           OutputFunction outputFunction,
                                           api::OutputProcessor* outputProcessor,
                                           BackEndFactory backEndFactory);

    // Posted to the processing thread; they run at the start of the next step.
    void lockBiases() override = 0;
    void conditionOnLastPose() override = 0;
    void connectDebugAPI(DebugAPI** holder) override = 0;
    // The back end's status text; empty without a back end.
    std::string statusString() const override = 0;

    // Replaces the back end by a rebuilt one (seeded with its pose when
    // `keepPose` is set); nothing happens while the back end has no time.
    virtual void resetBackEnd(bool keepPose) = 0;
    virtual void addGyro(double time, const Eigen::Vector3d& angularRate) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d& acceleration) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d& field) = 0;
    virtual void addWorldMagneticField(const Eigen::Vector3d& field) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d& wgs,
                         const Eigen::Matrix3d& covariance) = 0;
    virtual void addVelocity(double time, const Eigen::Vector3d& velocity,
                             const Eigen::Matrix3d& covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    virtual void addLidar(std::shared_ptr<const util::LidarSample> sample) = 0;
    // The altitude offset parameter is added to the altitude.
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const SampleSync::VpsPairs& points,
                        const SampleSync::VpsPairs& wgsPoints, int cameraIndex) = 0;
    virtual void addExternalPose(const slam::ExternalPoseSample& pose) = 0;
    // Delivers the front end's ready outputs on the calling thread; the engine
    // calls it after every input.
    virtual void processOutputs() = 0;
    virtual void addFrames(std::shared_ptr<tracker::FrameSet> frames) = 0;
    // Returns once the processing thread has processed every step that the
    // inputs given so far make ready, and has delivered their outputs.
    virtual void processQueued() = 0;
    virtual void addTrigger(double time, int tag) = 0;
    // Whether an error stopped the processing thread for good: every later
    // input fails with that same error. A refused input is no such failure.
    virtual bool hasFailed() const = 0;
    // Runs `function` with the back end on the processing thread and returns
    // once it has run. Never call it from the processing thread.
    virtual void enqueueAndWaitVisualizationHelper(
        std::function<void(const BackEnd&)> function) = 0;
};

}  // namespace odometry

#endif
