#ifndef TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_HPP

// The filter session's hand-over of key frames to SLAM and of SLAM results
// back to the odometry: the map points matched to current tracks, the
// localisation verdict and the latest mesh. This build holds the switched-off
// form only (no SLAM side): it hands nothing over, knows no map points and
// never localises; `useSlam` is refused with a warning and runs without SLAM.
//
// Owned by the filter session; called on its processing thread only.

#include <memory>
#include <vector>

#include "odometry/filter/track_ordering.hpp"
#include "odometry/filter/visual_update.hpp"

namespace odometry {

class CameraTrail;
class DebugAPI;
class EKF;
class VioAdapter;
struct Parameters;

class SlamHandler {
public:
    static std::unique_ptr<SlamHandler> create(const Parameters& parameters);

    virtual ~SlamHandler() = default;
    // One frame step after the trail append. `forceUpdate` may be set for the
    // next frame; `trackingLost` asks the session to mark tracking lost. True
    // when SLAM produced a result this step.
    virtual bool step(EKF& ekf, CameraTrail& trail, const VioAdapter& adapter, bool appended,
                      bool& forceUpdate, bool& trackingLost) = 0;
    virtual bool isLocalized() const = 0;
    virtual bool providesGlobalReference() const = 0;
    virtual const std::vector<SlamPoint>& getMapPoints() const = 0;
    virtual const SlamPointIndex& getMapPointLookup() const = 0;
    virtual std::shared_ptr<const void> getMesh() const = 0;
    virtual void connectDebugAPI(DebugAPI** holder) = 0;
};

}  // namespace odometry

#endif
