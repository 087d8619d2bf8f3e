#ifndef TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_HPP

// The filter session's hand-over of key frames to SLAM and of SLAM results
// back to the odometry. Each frame step may make its frame a key-frame
// candidate; the best candidate of a window is held back for a number of
// frames, completed with the pose trail, its uncertainties, the lidar cloud
// and an absolute pose sample, and handed to the SLAM runner. The result
// comes back through a future and is applied a fixed number of frames later:
// it corrects the outputs through the session's coordinate transformer and
// gives the session the map points (in odometry coordinates), the track
// lookup, the mesh and the localisation verdict.
//
// Without a SLAM runner (SLAM switched off, or no runner handed down) the handler
// hands nothing over and the session runs its own point-cloud step.
//
// Owned by the filter session; called on its processing thread only. An
// error that comes back through a future stops the hand-over for good: it is
// rethrown from that step and from every later one.

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/track_ordering.hpp"
#include "odometry/filter/visual_update.hpp"
#include "odometry/point_feature.hpp"
#include "slam/slam.hpp"
#include "tracker/tracker_control.hpp"
#include "util/allocator.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class Frame;
}

namespace odometry {

class CameraTrail;
class CoordinateTransformer;
class DebugAPI;
class EKF;
class EKFVioAdapter;
class ExternalPoseState;
class GnssState;
class LidarBuffer;
class PointCloudHandler;
class VioAdapter;
struct Parameters;
struct SyncedSample;

using SlamFactory = std::function<std::unique_ptr<slam::Slam>(const Parameters& parameters,
                                                              api::OutputProcessor* processor)>;
using SlamInputPool = util::Allocator<slam::Slam::Input>;

class SlamHandler {
public:
    // What one frame step hands over.
    struct Step {
        Eigen::Vector3d gyroscope;
        EKF& ekf;
        CameraTrail& trail;
        EKFVioAdapter& adapter;
        std::vector<PointFeature>& pointFeatures;
        ExternalPoseState* externalPoses;  // null for none
        GnssState* gnss;                   // null for none
        VisualUpdate& visualUpdate;
        // The tracking-quality label (0, 2 or 3).
        int trackingLabel;
        const SyncedSample& sample;
        const std::vector<tracker::Frame*>& trackerFrames;
        TrackerControl::Output& trackerOutput;
        // The session's lidar sweeps.
        LidarBuffer& lidar;
        // The step's frame stays in the camera trail.
        bool appended;
    };

    // Builds the SLAM runner by `factory` when the SLAM switch is set; no
    // factory, or one that gives none, leaves SLAM off with a warning. With a runner, refuses a
    // camera trail not longer than delayFrames + waitForResultsFrames + 1, and the incompatible
    // legacy tracker (internal check). A candidate window of 0 is refused too.
    static std::unique_ptr<SlamHandler> create(const Parameters& parameters,
                                               api::OutputProcessor* outputProcessor,
                                               SlamInputPool& inputs,
                                               CoordinateTransformer& transformer,
                                               PointCloudHandler& pointClouds,
                                               const SlamFactory& factory = {});

    virtual ~SlamHandler() = default;
    // A SLAM runner exists: the handler runs the step's point clouds itself
    // (without one, `process` does nothing and the session runs them).
    virtual bool active() const = 0;
    // One frame step after the trail append. `forceUpdate` asks for a visual
    // update of the next frame; `trackingLost` asks the session to mark
    // tracking lost. True when a SLAM result was applied in this step.
    virtual bool process(const Step& step, bool& forceUpdate, bool& trackingLost) = 0;
    // Odometry coordinates; valid until the next applied result.
    virtual const std::vector<SlamPoint>& getMapPoints() const = 0;
    virtual const SlamPointIndex& getMapPointLookup() const = 0;
    virtual std::shared_ptr<const reconstruction::Mesh> getMesh() const = 0;
    virtual bool providesGlobalReference() const = 0;
    virtual bool isLocalized() const = 0;
    virtual void connectDebugAPI(DebugAPI** holder) = 0;

    // The slowest apparent image motion wins a window: −50 × the mean
    // normalised image-plane speed of the features with a known distance;
    // −1e6 when none counts.
    static float scoreCandidate(const slam::Slam::Input& input);
    // Angular then linear velocity of the camera of `imuToCamera`, camera
    // axes.
    static Eigen::Matrix<double, 6, 1> cameraVelocity(const Eigen::Matrix4d& imuToCamera,
                                                      const Eigen::Vector3d& gyroscope,
                                                      const EKF& ekf);
    // Uncertainty of trail pose b = a + 1 given pose a: the norm of the
    // conditional quaternion block on the diagonal of columns 0-2, the
    // conditional position covariance rotated by `rotation` in columns 3-5.
    // With `flatten` and both frames upright the vertical variance is scaled
    // by 1e-4.
    static Eigen::Matrix<double, 3, 6> poseUncertainty(const EKF& ekf, const CameraTrail& trail,
                                                       int a, int b,
                                                       const Eigen::Matrix3d& rotation,
                                                       bool flatten);
};

}  // namespace odometry

#endif
