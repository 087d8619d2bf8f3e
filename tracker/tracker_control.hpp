#ifndef TAVIREL_TRACKER_TRACKER_CONTROL_HPP
#define TAVIREL_TRACKER_TRACKER_CONTROL_HPP

// The front end's entry point for the odometry: each back end owns one and
// calls `apply` once per frame set, after the pose propagation and before the
// trail intake and the visual update. It runs the feature tracker on the frame
// set with the odometry's poses as predictions and returns the tracks with a
// visual stationarity verdict. Frame sets with descriptor features go to the
// descriptor tracker, all others to the optical-flow tracker; each is created
// at its first use and kept, with its own history.
//
// Owned by the odometry back end; called on its processing thread only. The
// parameter record must outlive it.

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/descriptors/descriptor_store.hpp"
#include "tracker/frames/feature.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
class VioAdapter;
struct Parameters;

class TrackerControl {
public:
    // Filled by `apply`; the caller owns it and reuses it.
    struct Output {
        // The frame set's tracks, one per track id.
        std::vector<tracker::Feature> tracks;
        // From the descriptor tracker only: one descriptor observation per
        // track, in the same order; empty on the optical-flow path.
        slam::DescriptorStore observations;
        // The view differs from the reference view: the update may use it.
        bool viewChanged = false;
        // The view has stayed unchanged for at least the stationarity time.
        bool stationary = false;
        // Frame time difference to the previous call (s); 0 on the first.
        double timeDelta = 0;
    };

    static std::unique_ptr<TrackerControl> create(const Parameters& parameters);

    virtual ~TrackerControl() = default;
    virtual void apply(const VioAdapter& adapter, std::shared_ptr<tracker::FrameSet> frameSet,
                       Output& output) = 0;
    // The odometry refuses the track; the tracker stops following it.
    virtual void removeTrack(std::int32_t id) = 0;
    // The next `apply` reports a changed view.
    virtual void resetReferenceView() = 0;
    // Forgets the tracks the camera follows on its own (those first seen in
    // it): the camera stopped delivering new pictures and the odometry
    // withdrew its observations, so they must not come back from the tracker.
    virtual void clearCameraTracks(int camera) = 0;
    // Not owned; null for none.
    virtual void connectDebugAPI(DebugAPI* debugAPI) = 0;
};

}  // namespace odometry

#endif
