#ifndef TAVIREL_ODOMETRY_POINT_CLOUDS_POINT_CLOUD_HANDLER_HPP
#define TAVIREL_ODOMETRY_POINT_CLOUDS_POINT_CLOUD_HANDLER_HPP

// The per-frame point data of a back end: depths of tracked features, the
// coloured depth cloud of a frame set, the 3-D points of the current tracks
// and the lidar cloud of a frame. Results go into the frame set's depth frames
// (and from there to SLAM and the mapper), into caller-owned lists and clouds,
// and to the debug hook.
//
// Owned by a back end and called from its step only (one thread); it keeps no
// lock of its own.

#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/visual_update.hpp"
#include "odometry/point_feature.hpp"
#include "tracker/tracker_control.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class CameraTrail;
class DebugAPI;
class VioAdapter;
struct Parameters;

class PointCloudHandler {
public:
    using LidarSamples = std::deque<std::shared_ptr<const util::LidarSample>>;
    using TrackerFrames = std::vector<tracker::Frame*>;

    // Refuses lidar filter settings that cannot work (see LidarFilterSettings).
    static std::unique_ptr<PointCloudHandler> create(const Parameters& parameters);

    virtual ~PointCloudHandler();

    // The lidar cloud of a frame at `time` (negative: the newest sweep) in the
    // coordinates of `cameraPose` (world to camera), into `out`. Picks the
    // oldest buffered sweep that ends at or after `time` (or the newest), drops
    // the older ones, and removes the used sweep. A sweep is kept while it has
    // no points or the adapter has no trail. A sweep whose model has no
    // calibration is removed and is the engine error "Missing `imuToLidar`
    // matrix (kind N). Include it in `calibration.json`.".
    virtual void computeLidarCloud(const VioAdapter& adapter, LidarSamples& buffer,
                                   util::PointCloud& out, int frameNumber, double time,
                                   const Eigen::Matrix4d& cameraPose) = 0;
    // With the depth-cloud switch: colours the frame set's depth cloud from its
    // colour image (grey or RGB) and stores the colours in the depth frame.
    virtual void process(std::vector<PointFeature>& features, const VioAdapter& adapter,
                         tracker::FrameSet& frameSet, const TrackerFrames& trackerFrames) = 0;
    // A key frame's cloud: colours the frame set's depth cloud as `process`
    // does, whatever the depth-cloud switch, so that SLAM keeps it coloured.
    // Reports nothing to the debug hook; does nothing without depth.
    virtual void colourKeyFrameCloud(tracker::FrameSet& frameSet,
                                     const TrackerFrames& trackerFrames) = 0;
    // Gives the frame set depth: stereo depth between its two input images, or
    // the depth-frame factory's stereo depth of the tracker frames.
    virtual void computeDepth(tracker::FrameSet& frameSet, const TrackerFrames& trackerFrames,
                              TrackerControl::Output& trackerOutput) = 0;
    // The world points of the newest trail frame's camera-0 tracks, without
    // triangulation. The adapter's track data must be current for the frames.
    virtual void collectTrackPoints(const VioAdapter& adapter, const CameraTrail& trail,
                                    const tracker::Camera& camera,
                                    const TrackerFrames& trackerFrames,
                                    const tracker::FrameSet& frameSet,
                                    std::vector<PointFeature>& out) = 0;
    // With the feature-depth switch and a stereo-depth switch: writes the depth
    // map's depth at each camera-0 track into its distance.
    virtual void assignFeatureDepths(tracker::FrameSet& frameSet,
                                     const TrackerFrames& trackerFrames,
                                     TrackerControl::Output& trackerOutput) = 0;
    // Not owned; null for none.
    virtual void connectDebugAPI(DebugAPI* hook) = 0;
};

// The IMU-to-camera transform of a frame: its camera entry's, or for a frame
// not bound to a configuration its own.
Eigen::Matrix4d frameImuToCamera(const tracker::Frame& frame);

// Pixels of the SLAM map points in every tracker frame, one list per frame:
// (x, y), or (−1, −1) where a point cannot be projected (behind the camera).
void projectSlamMapPoints(const VioAdapter& adapter, const PointCloudHandler::TrackerFrames& frames,
                          const std::vector<SlamPoint>& mapPoints,
                          std::vector<std::vector<Eigen::Vector2f>>& out);

}  // namespace odometry

#endif
