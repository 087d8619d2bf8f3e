#ifndef TAVIREL_ODOMETRY_PIPELINE_EKF_INIT_HPP
#define TAVIREL_ODOMETRY_PIPELINE_EKF_INIT_HPP

// Steadies the first frames of a stereo session. While it is not done the
// session hands it each frame instead of running the visual update: it first
// anchors a small map of stereo-depth points at one frame, then finds each
// later camera pose against that map by pose finding (PnP) and applies it to
// the filter as position and orientation measurements. After half a camera
// trail of successful updates the visual update takes over; without a stereo
// pair it is done on its first frame.
//
// Owned by the filter session; processing thread only.

#include <memory>
#include <vector>

#include "tracker/tracker_control.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class CameraTrail;
class DebugAPI;
class EKF;
struct Parameters;

class EkfInit {
public:
    // The smallest anchored map.
    static constexpr std::size_t kMinAnchorPoints = 20;

    // Null unless the initialiser is switched on; throws without `useStereo`.
    // `parameters` must outlive it.
    static std::unique_ptr<EkfInit> create(const Parameters& parameters);

    virtual ~EkfInit() = default;
    // Not owned; null for none.
    virtual void setDebugAPI(DebugAPI* debugAPI) = 0;
    virtual bool isDone() const = 0;
    // One frame after its trail intake; true when an update was applied (and
    // for the first frame set without a stereo pair).
    virtual bool process(EKF& ekf, const CameraTrail& trail, const tracker::Camera& camera,
                         const TrackerControl::Output& trackerOutput,
                         const std::vector<tracker::Frame*>& trackerFrames,
                         const tracker::FrameSet& frameSet) = 0;
    // For tests: the anchor is set, and the successful updates so far.
    virtual bool isAnchored() const = 0;
    virtual int updateCount() const = 0;
};

}  // namespace odometry

#endif
