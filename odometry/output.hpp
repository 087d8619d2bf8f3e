#ifndef TAVIREL_ODOMETRY_OUTPUT_HPP
#define TAVIREL_ODOMETRY_OUTPUT_HPP

// The estimator's result for one step: time, tracking state, the device pose
// with velocity, covariances and IMU biases, a trail of recent camera poses,
// point features and, with GNSS input, a globally referenced pose.
//
// Filled by its producer (the odometry session through `setFromEkf`, or the
// optimisation back end), re-timed by the trigger-output stage and turned into
// the public output by the API. A plain value type: copies share the three
// shared members (point features, SLAM reference, pose trail) and copy the rest.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "odometry/point_feature.hpp"
#include "tavirel/tracking_status.hpp"
#include "util/geodesy.hpp"

namespace odometry {

class CameraTrail;
class EkfOutputSource;

struct Output {
    // One pose of the trail; also the type of the current pose.
    struct PoseTrailPose {
        double time = 0;
        // Number of the camera frame the pose belongs to.
        std::int32_t frameNumber = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // w, x, y, z.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };
    using PoseTrail = std::vector<PoseTrailPose, Eigen::aligned_allocator<PoseTrailPose>>;

    // GNSS-fused pose of the device.
    struct GlobalPose {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    };

    double time = 0;
    // Tag of the trigger this output answers; 0 for all other outputs.
    std::int32_t tag = 0;
    // Focal length of the first camera with the last frame; −1 when unknown.
    float focalLength = -1;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // Internal tracking label, see toTrackingStatus.
    std::int32_t statusLabel = 0;
    float trackingQuality = 0;
    bool zeroVerticalVelocityApplied = false;
    bool hasGlobalPose = false;
    GlobalPose globalPose;
    bool hasEnuFrame = false;
    // East-north-up frame at the first GNSS fix, at altitude 0.
    util::EnuFrame enuFrame;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    bool initializedThisStep = false;
    bool initialized = false;
    std::shared_ptr<std::vector<PointFeature>> pointCloud;
    // Carried from the SLAM hand-over to the API output, not read here.
    std::shared_ptr<const void> slamShared;
    // Recent camera poses, newest first.
    std::shared_ptr<PoseTrail> poseTrail;
    // A map point of the optimisation path's driver.
    struct MapPoint {
        // The odometry track it belongs to; negative for none.
        std::int32_t trackId = -1;
        std::int32_t mapPointId = -1;
        std::int32_t observationCount = 0;
        std::int32_t status = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
    };
    // The optimisation path's map points; null for none (the filter path).
    std::shared_ptr<const std::vector<MapPoint>> mapPoints;
    PoseTrailPose pose = {-1.0, -1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()};
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gyroscopeBiasMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();

    // Back to the constructor's values, except `tag`, `globalPose`,
    // `hasEnuFrame`, `enuFrame`, `initialized` and the three shared members.
    void clear();

    Eigen::Vector3d getPosition() const { return pose.position; }
    void setPosition(const Eigen::Vector3d& position) { pose.position = position; }
    Eigen::Vector4d getOrientation() const { return pose.orientation; }
    void setOrientation(const Eigen::Vector4d& orientation) { pose.orientation = orientation; }
    PoseTrailPose getPose() const { return pose; }
    int getFrameNumber() const { return pose.frameNumber; }
    Eigen::Vector3d getVelocity() const { return velocity; }
    void setVelocity(const Eigen::Vector3d& v) { velocity = v; }
    Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
    Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
    void setVelocityCovariance(const Eigen::Matrix3d& c) { velocityCovariance = c; }
    Eigen::Vector3d getGyroscopeBias() const { return gyroscopeBiasMean; }
    Eigen::Vector3d getAccelerometerBias() const { return accelerometerBiasMean; }
    Eigen::Vector3d getAccelerometerTransform() const { return accelerometerTransformMean; }
    Eigen::Vector3d getGyroscopeBiasVariance() const { return gyroscopeBiasVariance; }
    Eigen::Vector3d getAccelerometerBiasVariance() const { return accelerometerBiasVariance; }
    Eigen::Vector3d getAccelerometerTransformVariance() const {
        return accelerometerTransformVariance;
    }
    // (mean, variance diagonal) of one bias block.
    void setGyroscopeBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
    void setAccelerometerBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
    void setAccelerometerTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);

    // Number of trail entries; 0 without a trail.
    int getPoseTrailSize() const;
    // One member of trail entry i; out-of-range error ("invalid vector
    // subscript") for i at or above the size, and for every i without a trail.
    double getPoseTrailTime(int i) const;
    int getPoseTrailFrameNumber(int i) const;
    Eigen::Vector3d getPoseTrailPosition(int i) const;
    Eigen::Vector4d getPoseTrailOrientation(int i) const;
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // Writes time, position and orientation into trail entry i, growing the
    // trail with zero entries up to i + 1 when it is shorter; the frame number
    // is kept. Nothing without a trail.
    void setPoseTrailPose(int i, double time, const Eigen::Vector3d& position,
                          const Eigen::Vector4d& orientation);
    // Overwrites time, position and orientation of entry i when it exists.
    void updatePoseTrailPose(int i, double time, const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation);

    // Fills velocity, covariances, biases and the current position and
    // orientation from the filter and, when `trail` is given, the pose trail:
    // one entry per filter trail pose k ≥ 1 whose camera-trail frame k + 1
    // exists, with that frame's time and number (trail pose 0 duplicates the
    // newest frame and is left out). `trail` (emptied first; may be null)
    // replaces `poseTrail`. The angular velocity is that from trail pose 0 to
    // the current orientation over the time between frames 1 and 0.
    void setFromEkf(const EkfOutputSource& ekf, const CameraTrail& cameraTrail,
                    std::shared_ptr<PoseTrail> trail);
};

// 0 and 1 → INIT, 2 → TRACKING, 3 → LOST_TRACKING; other labels fail with
// "invalid label".
tavirel::TrackingStatus toTrackingStatus(int label);

}  // namespace odometry

#endif
