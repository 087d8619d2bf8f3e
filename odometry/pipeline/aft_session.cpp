/*
 * Drives the optimisation back end one synchronised sample at a time: pose and GNSS measurements
 * are queued, the inertial sample goes to the driver, and a sample with frames then passes through
 * tracking, depths, a pose prior and the lidar cloud before the driver is asked for an output. An
 * accepted output is copied into the adapter, where the tracker and lidar code find their poses on
 * the next frame. It also feeds the quality estimate, which can replace the tracking label and
 * decides whether the stored start pose moves along.
 */
#include "odometry/pipeline/aft_session.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "aft/sync_vio.hpp"
#include "odometry/camera_trail.hpp"
#include "odometry/pipeline/aft_vio_adapter.hpp"
#include "odometry/pipeline/external_measurements.hpp"
#include "odometry/pipeline/external_pose_state.hpp"
#include "odometry/pipeline/gnss_state.hpp"
#include "odometry/pipeline/tracking_quality.hpp"
#include "odometry/point_clouds/lidar_buffer.hpp"
#include "odometry/point_clouds/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

constexpr int kLabelTracking = 2;
constexpr double kQuaternionEpsilon = 1e-12;
constexpr double kDefaultFrameRate = 30.0;

bool isSet(const Eigen::Vector4d& q) {
    return (q.array().abs() > kQuaternionEpsilon).any();
}

// What survives a rebuild of the optimisation back end.
struct AftSessionState {
    AftSessionState(const Parameters& parameters, api::OutputProcessor* outputProcessor,
                    TrackerControlFactory trackerControlFactory, const SessionOptions& options)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          trackerControlFactory(std::move(trackerControlFactory)),
          options(options),
          lidar(parameters) {}

    const Parameters& parameters;
    api::OutputProcessor* const outputProcessor;
    const TrackerControlFactory trackerControlFactory;
    const SessionOptions options;
    DebugAPI** debugHolder = nullptr;
    EnuOrigin enu;
    Eigen::Vector3d startPosition = Eigen::Vector3d::Zero();
    // w first; all zero: no start pose.
    Eigen::Vector4d startOrientation = Eigen::Vector4d::Zero();
    slam::SlamAft::FrameInput frameInput;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    std::vector<tracker::Frame*> trackerFrames;
    LidarBuffer lidar;

    DebugAPI* debugAPI() const { return debugHolder ? *debugHolder : nullptr; }
};

class AftSession : public BackEnd {
public:
    explicit AftSession(std::unique_ptr<AftSessionState> sessionState)
        : state(std::move(sessionState)),
          parameters(state->parameters),
          trackerControl(state->trackerControlFactory(parameters)),
          adapter(AftVioAdapter::create()),
          pointClouds(PointCloudHandler::create(parameters)),
          externalPoses(parameters.odometry.useExternalPose
                            ? ExternalPoseState::create(parameters, false)
                            : nullptr),
          gnss(parameters.odometry.useGnss ? GnssState::create(parameters) : nullptr),
          trackingQuality(TrackingQualityEstimator::create(parameters)),
          emptyTrail(parameters) {
        util::check(trackerControl != nullptr, util::kCheckSessionStateMissing);
        // A session made around an existing state block finds the hook there and needs no new
        // connectDebugAPI call; in a first session the holder is still null.
        if (DebugAPI* hook = state->debugAPI()) {
            pointClouds->connectDebugAPI(hook);
            trackerControl->connectDebugAPI(hook);
        }
    }

    void lockBiases() override { util::check(false, util::kCheckAftLockBiases); }
    void conditionOnLastPose() override { util::check(false, util::kCheckAftConditionOnLastPose); }

    void connectDebugAPI(DebugAPI** holder) override {
        state->debugHolder = holder;
        DebugAPI* hook = state->debugAPI();
        pointClouds->connectDebugAPI(hook);
        trackerControl->connectDebugAPI(hook);
    }

    std::string statusString() const override {
        std::ostringstream text;
        const Output& last = state->lastOutput;
        if (last.statusLabel == 0) {
            text << "UNINITIALIZED";
        } else {
            // Without a map point list the count shows as the largest 64-bit value, which keeps it
            // apart from an empty list, shown as 0.
            const std::uint64_t mapPoints =
                last.mapPoints ? last.mapPoints->size() : std::numeric_limits<std::uint64_t>::max();
            // The trail leaves out the current pose, hence the + 1: nine trail entries give KFs
            // 10.
            text << "KFs " << last.getPoseTrailSize() + 1 << ", MPs " << mapPoints << ", t "
                 << last.time << ", quality " << trackingQuality->statusText();
        }
        // These two come from the latest frame input, so they move on even when the driver gave no
        // output.
        text << ", frame " << state->frameInput.frameSetIndex << ", KPs "
             << state->frameInput.trackerOutput.tracks.size();
        return text.str();
    }

    int process(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                Output& output) override {
        // Queued before the frame is handled, so a pose arriving with this sample can already
        // serve as its prior.
        for (const slam::ExternalPoseSample& pose : poses) {
            ExternalPoseMeasurement measurement;
            convertExternalPose(measurement, state->enu, parameters.imuToOutput, pose);
            if (externalPoses)
                externalPoses->addPose(measurement, nullptr, emptyTrail);
        }
        lastSampleTime = sample.imu.time;
        // Made at the first sample, not in the constructor, so a debug hook connected in between
        // still reaches it. A rebuilt session starts without a driver and comes through here
        // again.
        if (!driver) {
            const AftDriverFactory& factory = state->options.aftDriverFactory;
            driver =
                factory ? factory(parameters, state->outputProcessor, state->debugAPI())
                        : aft::createSyncVio(parameters, state->outputProcessor, state->debugAPI());
            if (!driver)
                throw std::runtime_error("unsupported in the build");
        }
        if (gnss && sample.hasGnss) {
            GnssEnuSample fix;
            convertGnssSample(fix, state->enu, sample.gnss);
            gnss->addSample(fix, nullptr);
        }
        Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
        Eigen::Vector4d predictedOrientation(1, 0, 0, 0);
        // Samples without frames go to the driver too. If it turns a sample down, the step ends
        // here and any frames in it are not tracked.
        if (!driver->addVioSample(vioSample(sample), predictedPosition, predictedOrientation))
            return 0;
        if (!sample.frames)
            return 0;
        return frameStep(sample, predictedPosition, predictedOrientation, output);
    }

    // Triggers are not served on this path. The output Control emits for one
    // carries the last accepted output, never the empty record of a step that
    // produced none.
    void buildOutput(double time, Output& output, bool) override {
        util::warn("ignoring trigger %g", time);
        // The flag belongs to the session, not to the state block: after a rebuild lastOutput
        // still holds the former session's result, but it is not handed out until the new driver
        // has produced one.
        if (producedOutput)
            output = state->lastOutput;
    }

    void setInitialPose(const Eigen::Vector3d& position,
                        const Eigen::Vector4d& orientation) override {
        // A zero quaternion drops the whole call, position included, so a start position cannot be
        // set without an orientation.
        if (!isSet(orientation))
            return;
        state->startPosition = position;
        state->startOrientation = orientation;
    }

    bool getTime(double& time) const override {
        // This is the time of the last inertial sample, not of the last output, and it is written
        // even when the result is false.
        time = lastSampleTime;
        return producedOutput;
    }
    double getTimeShift() const override { return 0; }
    // Not fixed at what setInitialPose gave: frameStep overwrites the start pose while tracking is
    // good, so both getters then return a recent tracked pose.
    Eigen::Vector3d getInitialPosition() const override { return state->startPosition; }
    Eigen::Vector4d getOrientation() const override { return state->startOrientation; }
    bool hasGlobalReference() const override { return false; }

    // Leaves `state` null, and the processing methods read it without a test, so only destruction
    // may follow.
    std::unique_ptr<AftSessionState> takeState() { return std::move(state); }

private:
    slam::SlamAft::VioSample vioSample(const SyncedSample& sample) const {
        slam::SlamAft::VioSample v;
        v.time = sample.imu.time;
        v.hasFrame = sample.frames != nullptr;
        for (int i = 0; i < 3; ++i) {
            v.imu[i] = static_cast<float>(sample.imu.angularRate(i));
            v.imu[3 + i] = static_cast<float>(sample.imu.acceleration(i));
        }
        v.startPosition = state->startPosition;
        const Eigen::Vector4d& q = state->startOrientation;
        // The stored quaternion has w first; the driver's record gets x, y, z, w with the vector
        // part negated, which inverts a unit quaternion. So (0.8, 0.6, 0, 0) becomes (−0.6, 0, 0,
        // 0.8), and an unset start pose becomes the identity.
        if (isSet(q))
            v.startOrientation =
                Eigen::Vector4f(-static_cast<float>(q(1)), -static_cast<float>(q(2)),
                                -static_cast<float>(q(3)), static_cast<float>(q(0)));
        else
            v.startOrientation = Eigen::Vector4f(0, 0, 0, 1);
        return v;
    }

    int frameStep(SyncedSample& sample, const Eigen::Vector3d& predictedPosition,
                  const Eigen::Vector4d& predictedOrientation, Output& output) {
        tracker::FrameSet& frameSet = *sample.frames;
        // Must come before apply, which is handed the adapter for its poses. Without a prediction
        // the adapter still offers the last accepted output.
        if (parameters.tracker.usePosePrediction)
            adapter->setPrediction(sample.imu.time, predictedPosition, predictedOrientation);
        trackerControl->apply(*adapter, sample.frames, state->trackerOutput);
        frameSet.getTrackerFrames(state->trackerFrames);
        // Depths go into the tracker output before it is copied into the driver's input; after the
        // copy the driver would not see them.
        pointClouds->assignFeatureDepths(frameSet, state->trackerFrames, state->trackerOutput);

        slam::SlamAft::FrameInput& input = state->frameInput;
        input.trackerOutput = state->trackerOutput;
        input.frameSet = sample.frames;
        input.frameSetIndex = frameSet.tag;
        // The input record outlives the frame, so the former prior is wiped first; otherwise a
        // frame without a measurement would carry it again.
        input.hasPosePrior = false;
        input.posePrior = slam::SlamAft::PosePrior();
        frameSet.getTrackerFrames(state->trackerFrames);
        takePosePrior(frameSet.time, input);
        lidarCloud(sample, input);

        if (!driver->processFrame(input, output))
            return 0;
        producedOutput = true;
        // Must precede the score, because trackingScore looks up this output's map points through
        // the adapter. It also precedes the label change, so the adapter decides whether there is
        // a pose by the driver's own label.
        adapter->update(output);
        output.time = sample.imu.time;
        output.pose.frameNumber = frameSet.frameNumber;
        output.tag = frameSet.tag;
        const double rate = parameters.tracker.targetFrameRate > 0
                                ? parameters.tracker.targetFrameRate
                                : kDefaultFrameRate;
        trackingQuality->update(trackingScore(output), output.time, rate);
        // Only a driver label of tracking is replaced by the estimator's verdict; other labels
        // pass through.
        if (output.statusLabel == kLabelTracking) {
            output.statusLabel = trackingQuality->getTrackingLabel();
            output.trackingQuality = trackingQuality->getQuality();
            // The start pose follows good tracking only, so a rebuilt driver is given the last
            // well-tracked pose.
            if (trackingQuality->isTrackingGood()) {
                state->startPosition = output.getPosition();
                state->startOrientation = output.getOrientation();
            }
        }
        state->lastOutput = output;
        return 1;
    }

    // An external pose first; a GNSS fix only without one.
    void takePosePrior(double time, slam::SlamAft::FrameInput& input) {
        if (externalPoses) {
            if (std::optional<ExternalPoseMeasurement> m = externalPoses->popPoseUpTo(time)) {
                input.hasPosePrior = true;
                input.posePrior.time = m->time;
                input.posePrior.position = m->position;
                input.posePrior.orientation = m->orientation;
                input.posePrior.covariance = m->positionCovariance;
                input.posePrior.orientationVariance = m->orientationVariance;
                input.posePrior.fromGnss = false;
                return;
            }
        }
        if (!gnss)
            return;
        if (std::optional<GnssEnuSample> fix = gnss->takeSampleAt(time)) {
            input.hasPosePrior = true;
            input.posePrior.time = fix->time;
            input.posePrior.position = fix->position;
            // Only the position of a fix is used: the all-zero quaternion is no valid rotation,
            // and fromGnss marks the prior as this kind.
            input.posePrior.orientation = Eigen::Vector4d::Zero();
            input.posePrior.covariance = fix->covariance;
            input.posePrior.orientationVariance = 0;
            input.posePrior.fromGnss = true;
        }
    }

    void lidarCloud(const SyncedSample& sample, slam::SlamAft::FrameInput& input) {
        LidarBuffer& lidar = state->lidar;
        lidar.add(sample.lidar);
        const int trailLength = adapter->getTrailLength();
        // The trail runs newest first, so its last entry is the oldest pose, and its time is the
        // limit handed to the buffer. Without a tracked pose the length is 0 and nothing is pruned
        // here.
        if (trailLength > 0)
            lidar.prune(adapter->getTrailPoseTime(trailLength - 1));
        if (lidar.samples().empty())
            return;
        const tracker::FrameSet& frameSet = *sample.frames;
        input.pointCloud.positions.clear();
        input.pointCloud.normals.clear();
        input.pointCloud.colors.clear();
        Eigen::Matrix4d cameraPose;
        // Despite its name, cameraPose receives the inverse pose, world to camera, of the first
        // camera; it is the identity while there is no tracked pose.
        adapter->getCurrentInverseCameraPose(cameraPose, frameImuToCamera(*frameSet.frames.at(0)));
        pointClouds->computeLidarCloud(*adapter, lidar.samples(), input.pointCloud, frameSet.tag,
                                       frameSet.time, cameraPose);
    }

    // 1 at rest, or with enough map points among the tracks; else 0.
    float trackingScore(const Output& output) const {
        const TrackerControl::Output& tracks = state->trackerOutput;
        if (tracks.stationary)
            return 1.0f;
        const ParametersOdometry& o = parameters.odometry;
        const float mapPoints = output.mapPoints ? static_cast<float>(output.mapPoints->size()) : 0;
        int onMap = 0;
        Eigen::Vector3d point;
        for (const tracker::Feature& track : tracks.tracks) {
            if (adapter->getTrackPoint(track.id, false, 0, 0, 0, point))
                ++onMap;
        }
        const float total = static_cast<float>(tracks.tracks.size());
        const float notOnMap = total - static_cast<float>(onMap);
        // Both conditions must hold. With a target of 20 and a fraction of 0.5, at least 10 map
        // points are needed. With 100 tracks and a ratio of 0.75, 26 on the map leave 74 off it
        // and pass, while 25 leave 75 and fail. Having no tracks also fails, since 0 is not above
        // 0.
        const bool good = mapPoints >= static_cast<float>(o.trackingScoreUpdateTarget) *
                                           o.trackingScoreUpdateFraction &&
                          total * o.trackingScoreAttemptRatio > notOnMap;
        return good ? 1.0f : 0.0f;
    }

    // Declared first because members are initialised in this order and the constructor reads the
    // parameters and the tracker factory through it.
    std::unique_ptr<AftSessionState> state;
    const Parameters& parameters;
    std::unique_ptr<slam::SlamAft> driver;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<AftVioAdapter> adapter;
    std::unique_ptr<PointCloudHandler> pointClouds;
    std::unique_ptr<ExternalPoseState> externalPoses;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    // External poses are only queued on this path; the state's interface
    // takes a trail all the same.
    CameraTrail emptyTrail;
    bool producedOutput = false;
    double lastSampleTime = 0;
};

}  // namespace

std::unique_ptr<BackEnd> createAftSession(const Parameters& parameters,
                                          api::OutputProcessor* outputProcessor,
                                          TrackerControlFactory trackerControlFactory,
                                          const SessionOptions& options) {
    if (!trackerControlFactory)
        util::throwError("The optimisation back end needs a tracker control.");
    return std::make_unique<AftSession>(std::make_unique<AftSessionState>(
        parameters, outputProcessor, std::move(trackerControlFactory), options));
}

std::unique_ptr<BackEnd> createAftSessionFrom(std::unique_ptr<BackEnd>& previous) {
    AftSession* old = dynamic_cast<AftSession*>(previous.get());
    if (!old)
        return nullptr;
    std::unique_ptr<AftSessionState> state = old->takeState();
    util::check(state != nullptr, util::kCheckSessionStateMissing);
    auto replacement = std::make_unique<AftSession>(std::move(state));
    // The old session is destroyed only after the new one stands, and `previous` ends up empty, so
    // the caller has to store the returned session.
    previous.reset();
    return replacement;
}

}  // namespace odometry
