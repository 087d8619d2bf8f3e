#ifndef TAVIREL_SLAM_SLAM_HPP
#define TAVIREL_SLAM_SLAM_HPP

// The SLAM runner as the odometry sees it: the record in which the odometry
// hands one key frame to SLAM, the result that comes back through a future,
// and the runner interface. The runner processes inputs on a thread of its
// own or, without one, inside addInput; on its thread the result (or the
// error that stopped it) arrives through the future. The engine's runner and
// its factory sit above the SLAM step (slam_runner.hpp) and reach the odometry
// through SessionOptions::slamFactory.
//
// Owned by the filter session's SLAM hand-over and called from its
// processing thread only; the runner's destructor stops and joins its thread.

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/tracker_control.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

// A map point of a result.
struct SlamMapPoint {
    // Where one key frame of the same result sees the point.
    struct Observation {
        // Into the result's keyFrames.
        std::uint64_t keyFrameIndex = 0;
        // Into that key frame's observations.
        std::uint64_t observationIndex = 0;
    };

    std::int32_t id = -1;
    // The odometry track the point matches, or -1.
    std::int32_t trackId = -1;
    // SLAM map coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    std::vector<Observation> observations;
};

// A key frame of a result.
struct SlamKeyFramePose {
    // One map point as this key frame sees it.
    struct Observation {
        // Into the result's mapPoints.
        std::uint64_t mapPointIndex = 0;
        // Normalised image coordinates: the camera ray (x, y, 1).
        float x = 0;
        float y = 0;
    };

    double time = 0;
    std::int32_t frameNumber = -1;
    // World-to-camera matrix of the key frame's first camera, in SLAM map
    // coordinates (the same kind of pose as SlamPoseTrailEntry's).
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    std::vector<Observation> observations;
};

// One odometry pose handed over with a key frame, newest first.
struct SlamPoseTrailEntry {
    // World-to-camera matrix of the first camera, odometry coordinates.
    Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Identity();
    // Uncertainty of the pose relative to the next older one: columns 0-2
    // orientation, 3-5 position (camera axes). All zero for the oldest entry.
    Eigen::Matrix<double, 3, 6> uncertainty = Eigen::Matrix<double, 3, 6>::Zero();
    double time = 0;
    std::int32_t frameNumber = -1;
};

// An absolute pose (or position) measurement at a key frame, referenced to
// an odometry pose time.
struct SlamPoseSample {
    bool valid = false;
    // Time of the odometry pose the sample is referenced to.
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    // x, y, z, w.
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

class Slam {
public:
    // One key frame for SLAM. Pooled by the odometry; the runner keeps a shared
    // owner while it works on it and the odometry does not touch it after
    // handing it over.
    struct Input {
        std::shared_ptr<tracker::FrameSet> frameSet;
        // The tracker output of the key frame; each track's stereoDistance is
        // the distance of its 3-D point from its camera, or -1 when the
        // odometry knows no point.
        odometry::TrackerControl::Output trackerOutput;
        std::int32_t frameNumber = -1;
        util::PointCloud lidarCloud;
        std::vector<SlamPoseTrailEntry> poseTrail;
        SlamPoseSample poseSample;
        // The external-pose state had anchored the odometry to its frame.
        bool externalPoseAnchored = false;
        // Angular then linear velocity, camera coordinates.
        Eigen::Matrix<double, 6, 1> cameraVelocity = Eigen::Matrix<double, 6, 1>::Zero();
    };

    struct Result {
        // SLAM is localised in its map: only then does its result correct the
        // odometry.
        bool localized = false;
        // SLAM asks the odometry to treat tracking as lost.
        bool trackingLost = false;
        // This step's map optimisation failed numerically.
        bool numericalError = false;
        std::vector<SlamMapPoint> mapPoints;
        // The input's own key frame is among them.
        std::vector<SlamKeyFramePose> keyFrames;
        // The latest dense mesh; null without dense reconstruction.
        std::shared_ptr<const reconstruction::Mesh> mesh;
        // The odometry link ending at this result's key frame was refined, so
        // the two newest key frames give a trustworthy relative pose.
        bool vioLinkRefined = false;
    };

    // The pending result of one input, pooled by the runner. The future holds
    // the result or the error that stopped its processing; `promise` is the
    // runner's side of it, replaced by a fresh one at every use.
    struct AsyncResult {
        std::promise<std::shared_ptr<const Result>> promise;
        std::future<std::shared_ptr<const Result>> future = promise.get_future();
    };

    virtual ~Slam() = default;
    virtual std::shared_ptr<AsyncResult> addInput(std::shared_ptr<const Input> input) = 0;
    // Not owned; null for none. Reaches SLAM only when the first input builds
    // the step: a publisher set later is not used.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;
};

}  // namespace slam

#endif
