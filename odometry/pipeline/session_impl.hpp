#ifndef TAVIREL_ODOMETRY_PIPELINE_SESSION_IMPL_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SESSION_IMPL_HPP

// The filter session's own declarations, shared by its construction
// (session.cpp), its processing step (session_step.cpp) and its outputs
// (session_output.cpp). Not for use outside the session.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/visual_update.hpp"
#include "odometry/output.hpp"
#include "odometry/pipeline/altitude_estimator.hpp"
#include "odometry/pipeline/divergence_detector.hpp"
#include "odometry/pipeline/duplicate_frame_check.hpp"
#include "odometry/pipeline/ekf_init.hpp"
#include "odometry/pipeline/ekf_vio_adapter.hpp"
#include "odometry/pipeline/external_measurements.hpp"
#include "odometry/pipeline/external_pose_state.hpp"
#include "odometry/pipeline/gnss_state.hpp"
#include "odometry/pipeline/magnetometer_state.hpp"
#include "odometry/pipeline/session.hpp"
#include "odometry/pipeline/slam_handler.hpp"
#include "odometry/pipeline/stationarity_detector.hpp"
#include "odometry/pipeline/tracking_quality.hpp"
#include "odometry/pipeline/vio_init.hpp"
#include "odometry/point_clouds/lidar_buffer.hpp"
#include "odometry/point_clouds/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracker_control.hpp"
#include "util/allocator.hpp"
#include "util/fps_estimator.hpp"
#include "util/warning.hpp"

namespace tracker {
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

struct FrameDebugData;

// The motion of the last healthy step of a back end that was given up.
struct MotionHint {
    bool moving = false;
    double speed = 0;  // m/s
    // Given up over an IMU gap while it tracked: its inertial state (pose,
    // velocity, biases) and covariance, which the gap does not make wrong.
    bool carriesState = false;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
};

// What survives a rebuild of the filter back end.
struct SessionState {
    SessionState(const Parameters& parameters, api::OutputProcessor* outputProcessor,
                 TrackerControlFactory trackerControlFactory)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          trackerControlFactory(std::move(trackerControlFactory)) {}

    const Parameters& parameters;
    api::OutputProcessor* const outputProcessor;
    const TrackerControlFactory trackerControlFactory;
    SessionOptions options;
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoses;
    EnuOrigin enu;
    DebugAPI** debugHolder = nullptr;
    util::Allocator<std::vector<PointFeature>> pointCloudPool{"session point cloud"};
    SlamInputPool slamInputs{"SLAM input store"};
    // Frames skipped because they lay too far from their IMU sample.
    util::RepeatedWarning farFrameWarning;
    // Sensor samples dropped for values that are not finite.
    util::RepeatedWarning nonFiniteWarning;
    // How many rebuilds followed an unbridgeable IMU gap or an unusable state.
    int forcedRebuilds = 0;
    // Left by a back end given up while the device moved, for the one that
    // replaces it.
    MotionHint motionHint;

    DebugAPI* debugAPI() const { return debugHolder ? *debugHolder : nullptr; }
};

// Expresses the filter state in the output frame: C·P⁻¹ corrected by the SLAM
// correction A (identity until SLAM corrects the odometry).
class CoordinateTransformer {
public:
    explicit CoordinateTransformer(const Parameters& parameters);

    // The main filter's inertial state, corrected, into the own filter.
    void syncFromFilter(const EKF& ekf);
    Eigen::Matrix4d applyCorrection(const Eigen::Matrix4d& m) const { return m * worldCorrection; }
    // (position, orientation) of a pose of the main filter, corrected.
    void correctPose(const Eigen::Vector3d& p, const Eigen::Vector4d& q, Eigen::Vector3d& outP,
                     Eigen::Vector4d& outQ) const;
    const EKF& filter() const { return *ekf; }
    bool isIdentity() const { return identity; }
    // A SLAM key frame's camera pose `slam` for the odometry's `odometry`
    // (both world to camera): the correction becomes odometry⁻¹·slam when it
    // moves the camera by more than `threshold` metres from where the current
    // one puts it.
    void updateCorrection(const Eigen::Matrix4d& odometry, const Eigen::Matrix4d& slam,
                          double threshold);

    Eigen::Matrix4d worldCorrection = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d cameraMatrix = Eigen::Matrix4d::Identity();
    bool cameraMatrixKnown = false;
    util::Allocator<Output::PoseTrail> poseTrailPool{"coordinate transformer pose trail"};

private:
    Parameters ownParameters;
    std::unique_ptr<EKF> ekf;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    bool identity = true;
};

class Session : public BackEnd {
public:
    explicit Session(std::unique_ptr<SessionState> state);
    ~Session() override;

    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(DebugAPI** holder) override;
    std::string statusString() const override;
    int process(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                Output& output) override;
    void buildOutput(double time, Output& output, bool interpolate) override;
    void setInitialPose(const Eigen::Vector3d& position,
                        const Eigen::Vector4d& orientation) override;
    bool getTime(double& time) const override;
    double getTimeShift() const override;
    Eigen::Vector3d getInitialPosition() const override;
    Eigen::Vector4d getOrientation() const override;
    bool hasGlobalReference() const override { return globalReference; }
    bool rebuildRequested() const override { return rebuild; }

    std::unique_ptr<SessionState> takeState() { return std::move(state); }
    // For tests: the optional components (null when switched off).
    const GnssState* gnssState() const { return gnss.get(); }
    const EkfInit* stereoInit() const { return ekfInit.get(); }
    const CameraTrail& cameraTrail() const { return trail; }
    void setStartPosition(const Eigen::Vector3d& p) { startPosition = p; }
    void setGlobalReference(bool value) { globalReference = value; }

private:
    void connectHook(DebugAPI* hook);
    void condition(bool throttled);
    // Step parts (session_step.cpp).
    bool initializeStep(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                        Output& output);
    void auxiliaryUpdates(const SyncedSample& sample,
                          const std::vector<slam::ExternalPoseSample>& poses, Output& output);
    // Absolute inputs (session_sensors.cpp).
    // Drops the sensor samples with values that are not finite; the usable
    // external poses go to `usablePoses`.
    void dropNonFinite(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses);
    void routeAbsoluteInputs(const SyncedSample& sample);
    void addAltitude(const SyncedSample& sample,
                     const std::vector<slam::ExternalPoseSample>& poses);
    int frameStep(SyncedSample& sample, Output& output);
    // The trail intake and the visual update; false when the frame is not to
    // be appended to the trail.
    bool visualPart(bool key, bool update, const tracker::FrameSet& frameSet);
    // Fills the frame record's SLAM map-point pixels and track indices.
    void recordMapPoints(FrameDebugData& debug);
    float trackingScore() const;
    // Null while the state is believable, else why not.
    const char* divergenceReason();
    // The filter's velocity is consistent with rest under a zero-velocity
    // update of that variance.
    bool atRestByFilter(double variance) const;
    double zeroVelocityVariance(double timeDelta) const;
    // Ends a step whose state cannot be used: the last good output, LOST.
    // With `keepMotion` the replacement starts in motion when the last
    // healthy step was moving.
    int abandon(double time, Output& output, const char* reason, bool keepMotion);
    // Starts a replacement back end in motion (wide velocity prior).
    void startInMotion();
    // Before giving up over an IMU gap: leaves the tracking state for the
    // replacement.
    void handOverAcrossGap();
    // Starts a replacement back end from the state handed over across a gap.
    void resumeAcrossGap();
    // Zero-velocity updates fit only a device that rests: a back end started
    // in motion takes none until the accelerometer says it rests.
    bool mayAssumeRest(const SyncedSample& sample);
    void fillPointFeatures(std::vector<PointFeature>& list) const;
    // The frame's depth cloud and the lidar cloud (session_point_clouds.cpp).
    void pointCloudStep(const SyncedSample& sample);

    std::unique_ptr<SessionState> state;
    const Parameters& parameters;
    std::unique_ptr<EKF> ekf;
    CameraTrail trail;
    std::unique_ptr<util::FpsEstimator> fps;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<AltitudeEstimator> altitude;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<MagnetometerState> magnetometer;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    std::unique_ptr<DivergenceDetector> divergence;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> adapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateCheck;
    StationarityDetector stationarity;
    ImuRestCheck restCheck;
    CoordinateTransformer transformer;
    std::unique_ptr<PointCloudHandler> pointClouds;
    LidarBuffer lidar;
    util::PointCloud lidarCloud;
    // After what it borrows (the transformer, the point-cloud handler), so
    // that it is destroyed first: its runner stops before they go.
    std::unique_ptr<SlamHandler> slam;

    // Step state.
    Eigen::Vector3d startPosition = Eigen::Vector3d::Zero();
    bool globalReference = false;
    bool uprightTimerStarted = false;
    double uprightStart = 0;
    bool hasPreviousFrame = false;
    double previousFrameTime = 0;
    double previousConditioning = 0;
    bool forceUpdate = false;
    // The update decision of the frame behind the front of the trail.
    bool previousUpdate = true;
    bool rebuild = false;
    std::vector<PointFeature> pointFeatures;
    std::vector<slam::ExternalPoseSample> usablePoses;
    TrackerControl::Output trackerOutput;
    VisualUpdateResult updateResult;
    std::vector<tracker::Frame*> trackerFrames;
    std::vector<std::uint64_t> candidates;
    Output intakeRecord;
    // The last output with a finite pose, and the orientation it had.
    Output lastGoodOutput;
    bool hasLastGoodOutput = false;
    // The filter's speed at the last good output.
    MotionHint healthyMotion;
    // Given by the back end this one replaces; `moving` until rest is seen.
    MotionHint motionStart;
};

}  // namespace odometry

#endif
