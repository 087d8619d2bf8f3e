#ifndef TAVIREL_ODOMETRY_DEBUG_API_HPP
#define TAVIREL_ODOMETRY_DEBUG_API_HPP

// The optional debug hook of the odometry. The engine ships no implementation:
// a developer tool that wants the odometry's inner notifications supplies one
// and connects it through Control::connectDebugAPI. Components keep a
// non-owning pointer (null by default) and call it, on the thread that produces
// the notification, only when it is set; nothing they do depends on what the
// hooks do. Each hook has an empty default so that a sink overrides only what
// it watches.

#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "tracker/frames/feature.hpp"
#include "util/point_cloud.hpp"

namespace slam {
class DebugPublisher;
}

namespace odometry {

class VioAdapter;

class DebugPublisher {
public:
    virtual ~DebugPublisher() = default;
    // The tracking label that Control reports for a processed output.
    virtual void publishTrackingLabel(int label) = 0;
    // The pose of a delivered output (w-first world-to-device orientation).
    virtual void publishPose(double time, const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation) = 0;
    virtual void publishMotion(const Eigen::Vector3f& angularVelocity,
                               const Eigen::Vector3f& acceleration) = 0;
};

class DebugAPI {
public:
    virtual ~DebugAPI() = default;

    // A track the visual update reached point handling with: its selected
    // entries and their normalised coordinates. `adapter` may be null.
    virtual void reportSelectedTrack(const VioAdapter* /*adapter*/,
                                     const std::vector<TrackFrameRef>& /*frames*/,
                                     const std::vector<Eigen::Vector2d>& /*coordinates*/) {}
    // An intermediate point of a triangulation, world coordinates.
    virtual void addTriangulationCandidate(float /*x*/, float /*y*/, float /*z*/) {}
    // The final point of a triangulation, world coordinates.
    virtual void addTriangulatedPoint(float /*x*/, float /*y*/, float /*z*/) {}
    // A track whose update the visual update applied on its own (not batched).
    virtual void reportUpdatedTrack(const VioAdapter* /*adapter*/,
                                    const std::vector<TrackFrameRef>& /*frames*/,
                                    const std::vector<Eigen::Vector2d>& /*coordinates*/) {}
    // One key-frame pose of a SLAM pose list: its camera-to-world matrix.
    virtual void reportSlamPose(const Eigen::Matrix4f& /*cameraToWorld*/) {}
    // A SLAM pose list starts; its poses follow through reportSlamPose.
    virtual void beginSlamPoses() {}
    // A track list of the tracker: its tracked list after the tracking stage
    // and its detections after admission.
    virtual void publishTracks(const std::vector<tracker::Feature>& /*tracks*/) {}
    // A magnetometer update: the sample time, the filter's three diagnostic
    // values and the world field given with the sample.
    virtual void reportMagnetometer(double /*time*/, const Eigen::Vector3f& /*diagnostics*/,
                                    const Eigen::Vector3f& /*worldField*/) {}
    // The stereo initialiser's anchored map (world points) and each pose it
    // found against it (world-to-camera).
    virtual void reportAnchorPoints(const std::vector<Eigen::Vector3f>& /*points*/) {}
    virtual void reportStereoInitPose(const Eigen::Matrix4f& /*pose*/) {}
    // A point cloud of a frame: `colors` is null for none; `rawLidar` marks the
    // unfiltered lidar sweep (in world coordinates), every other cloud is in
    // the coordinates of the frame's camera.
    virtual void publishPointCloud(int /*frameNumber*/, const util::PointCloud& /*cloud*/,
                                   const util::ColorBuffer* /*colors*/, bool /*rawLidar*/) {}

    // Receives Control's notifications; null for none. Not owned.
    DebugPublisher* publisher = nullptr;
    // The SLAM components' debug sinks; null for none. Not owned. The first
    // serves the filter path's SLAM runner and the optimisation path's VIO
    // driver, the second the optimisation back end's SLAM side.
    slam::DebugPublisher* slamPublisher = nullptr;
    slam::DebugPublisher* backEndSlamPublisher = nullptr;
};

}  // namespace odometry

#endif
