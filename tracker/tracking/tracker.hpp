#ifndef TAVIREL_TRACKER_TRACKER_HPP
#define TAVIREL_TRACKER_TRACKER_HPP

// The optical-flow feature tracker of the front end. Fed one synchronised
// frame set at a time, it continues the previous tracks into the new images,
// drops observations outside the usable image area or in masked regions,
// rejects geometric outliers by RANSAC, merges near duplicates, caps the
// tracks seen by one camera only, hands the surviving tracks out and then
// detects new features up to the configured maximum. The image work is done by
// one variant tracker, chosen from the configuration of the first complete
// frame set; this driver owns the track list, the track ids (from 1, never
// reused), the per-camera history and the order of the stages.
//
// Owned by the tracker control and called by one thread at a time; it takes
// no locks and starts no threads. The same seed and the same input give the
// same tracks, ids and order.

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"

namespace odometry {
class DebugAPI;
}

namespace tracker {

class Tracker {
public:
    virtual ~Tracker();
    // Processes one frame set; `output` (cleared by the caller) receives the
    // tracks continued into it, not its new detections. Tracks first appear
    // from the third frame set that reaches tracking.
    virtual void process(const TrackerInput& input, std::vector<Feature>& output) = 0;
    // Drops the track with this id before the next frame set is tracked.
    virtual void removeTrack(std::int32_t id) = 0;
    // Drops every track first seen in this camera (its own track list); the
    // camera's next picture starts with detections only.
    virtual void clearCameraTracks(int camera) = 0;
    // Not owned; null for none.
    virtual void setDebugAPI(odometry::DebugAPI* debugApi) = 0;

    // `parameters` must outlive the tracker.
    static std::unique_ptr<Tracker> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
