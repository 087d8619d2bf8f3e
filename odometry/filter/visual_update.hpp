#ifndef TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_HPP
#define TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_HPP

// The visual update: turns the feature tracks of the newest camera frame into
// measurement updates of the filter. For each candidate track, in a seeded
// random order, it selects the trail frames that observe the track, takes a
// 3-D point for it (a state point of the filter, a SLAM point, or a
// triangulation over the trail poses), builds the track's stacked
// reprojection rows, gates them with the filter's RMSE and chi-square tests and
// applies them, alone or in stacked batches. Accepted tracks may become state
// points; rejected tracks are blacklisted for as long as they stay candidates;
// depths are stored back into the trail.
//
// Owned by the odometry session, one per back end; it owns its triangulator,
// its random engine and, when configured, a dynamic gate threshold. Called on
// the session's processing thread only (not re-entrant: it reuses one
// workspace from frame to frame, so that nothing is allocated once the sizes
// have settled). The parameter record must outlive it.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/track_ordering.hpp"
#include "odometry/filter/visual_update_statistics.hpp"
#include "odometry/frame_debug_data.hpp"
#include "odometry/point_feature.hpp"
#include "odometry/tracker_feature.hpp"
#include "parameters/parameters.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class VioAdapter;

// A SLAM map point matched to a current track (kept by the SLAM handler).
struct SlamPoint {
    std::int32_t mapPointId = -1;
    std::int32_t trackId = -1;
    // World position.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct VisualUpdateResult {
    // Tracks that reached point handling (located, or triangulation attempted).
    std::int32_t processedCount = 0;
    // Tracks whose update was accepted (conversions into state points included).
    std::int32_t acceptedCount = 0;
    // Candidate indices of triangulated tracks whose update was accepted.
    std::vector<std::uint64_t> usedTrackIndices;
    // Ids rejected in this frame; the session asks the tracker to drop them.
    std::vector<std::int32_t> rejectedTrackIds;
};

class VisualUpdate {
public:
    static std::unique_ptr<VisualUpdate> create(const Parameters& parameters);
    virtual ~VisualUpdate() = default;

    // Not owned; null for none. The triangulator reports to it as well.
    virtual void setDebugAPI(DebugAPI* debugAPI) = 0;

    // One frame's update. `frames` holds the frame set's frames by camera index
    // (at least one non-null, else the engine error "No frames to compute
    // visual scaling factor.", before the filter changes). `candidates` (from
    // the trail intake) index `features` and are reordered in place.
    // `fullUpdate` false uses only tracks with a known point (state or SLAM
    // points), batched; `allowStatePoints` lets an accepted triangulated track
    // become a state point. `adapter` is only handed on to the debug hooks.
    // `pointFeatures` and `result` are cleared and filled; `debugRecords`, when
    // given, receives one record per processed track.
    virtual void update(EKF& ekf, CameraTrail& trail, const VioAdapter* adapter,
                        const std::vector<tracker::Frame*>& frames,
                        const std::vector<TrackerFeature>& features,
                        const std::vector<SlamPoint>& slamPoints,
                        const SlamPointIndex& slamPointIndex,
                        std::vector<PointFeature>& pointFeatures, bool fullUpdate,
                        bool allowStatePoints, std::vector<std::uint64_t>& candidates,
                        VisualUpdateResult& result,
                        std::vector<VisualUpdateDebugRecord>* debugRecords) = 0;

    // The outcome counters (empty unless visualUpdateStatistics is set).
    virtual const VisualUpdateStatistics& getStatistics() const = 0;
};

}  // namespace odometry

#endif
