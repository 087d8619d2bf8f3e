#ifndef TAVIREL_VIO_OUTPUT_HPP
#define TAVIREL_VIO_OUTPUT_HPP

// The outputs the engine hands to the host: shared, immutable objects, read
// from any thread.

#include <memory>
#include <string>
#include <vector>

#include "tavirel/camera.hpp"
#include "tavirel/tracking_status.hpp"
#include "tavirel/types.hpp"

namespace tavirel {

// The globally referenced (GNSS-fused) pose of an output.
class GnssVioOutput {
public:
    virtual ~GnssVioOutput() = default;

    // The pose of camera `cameraId` in an east-north-up frame whose origin is
    // `origin`. Needs the output it belongs to: once every holder has let go
    // of that output it fails with an engine error. A camera index outside
    // the output's cameras throws std::out_of_range.
    virtual CameraPose getEnuCameraPose(int cameraId, const WgsCoordinates& origin) const = 0;

    WgsCoordinates coordinates;
    Quaternion orientation;  // local-to-ENU
    Vector3d velocity;       // ENU, m/s
    Vector3d angularVelocity;
    Matrix3x3 enuPositionCovariance{};
    Matrix3x3 velocityCovariance{};
};

// One output of the engine: the pose of the output frame with its velocities,
// covariances and trail, the tracking status and an optional global pose.
class VioOutput {
public:
    virtual ~VioOutput() = default;

    // The pose of camera `cameraId` (0 is the primary camera) at this output;
    // an index outside the cameras throws std::out_of_range.
    virtual CameraPose getCameraPose(int cameraId) const = 0;
    // The output as one compact JSON object; empty here, the engine's own
    // outputs write their document.
    virtual std::string asJson() const { return {}; }

    TrackingStatus status = TrackingStatus::INIT;
    Pose pose;
    Vector3d velocity;
    Vector3d angularVelocity;
    Vector3d acceleration;
    Matrix3x3 positionCovariance{};
    Matrix3x3 velocityCovariance{};
    // Recent poses of the output frame, newest first.
    std::vector<Pose> poseTrail;
    std::vector<FeaturePoint> featurePoints;
    // Tag of the trigger this output answers, 0 otherwise.
    int tag = 0;
    std::shared_ptr<const GnssVioOutput> globalPose;  // empty without a global pose
};

}  // namespace tavirel

#endif
