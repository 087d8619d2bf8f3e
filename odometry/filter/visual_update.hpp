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
// The same component corrects the filter with SLAM results (map points,
// state points or key-frame poses of the SLAM map, matched to trail frames)
// and with VPS samples (camera rays matched with known world points), through
// the same reprojection rows and gates and the same random engine.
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
#include "odometry/pipeline/synced_sample.hpp"
#include "odometry/point_feature.hpp"
#include "odometry/tracker_feature.hpp"
#include "parameters/parameters.hpp"
#include "slam/slam.hpp"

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

// A key frame of a SLAM result that is still in the camera trail.
struct SlamMatchedFrame {
    // Camera-trail frame (its filter pose is trailIndex - 1).
    std::int32_t trailIndex = 0;
    // Into the result's keyFrames.
    std::uint64_t keyFrameIndex = 0;
    std::int32_t frameNumber = -1;
};

// Results of updateVps.
enum VpsStatus : std::int32_t {
    // At least one match was applied.
    kVpsApplied = 0,
    // No match was applied.
    kVpsNothingApplied = 1,
    // The sample is more than 0.2 s from every trail frame.
    kVpsTooFar = 2,
    // No frame of the frame set is there.
    kVpsNoFrames = 3,
    // The sample has no matches.
    kVpsNoMatches = 4,
};

// What became of one VPS match (VpsDebugEntry::status).
enum VpsMatchStatus : std::int32_t {
    kVpsMatchApplied = 0,
    // Its rows could not be built (the point behind the camera, say).
    kVpsMatchNoRows = 1,
    kVpsMatchRejected = 2,
};

class VisualUpdate {
public:
    // Refuses a configuration whose SLAM-result update could never apply a
    // map point (a limit below 1 with SLAM updates configured). With
    // `weightByTexture` a track's measurement noise grows where the image
    // around its newest view holds little texture against the image's noise
    // (feature_texture.hpp); false, the default, measures every track alike.
    static std::unique_ptr<VisualUpdate> create(const Parameters& parameters,
                                                bool weightByTexture = false);
    virtual ~VisualUpdate() = default;

    // Not owned; null for none. The triangulator reports to it as well.
    virtual void setDebugAPI(DebugAPI* debugAPI) = 0;

    // One VPS sample: each match (ray in camera coordinates, world point,
    // camera index) is a reprojection of the fixed point into the trail frame
    // nearest in time, gated and applied on its own, in a seeded random order;
    // each gate rejection widens the gate for the rest of the sample. A
    // VpsStatus. `debug`, when given, receives one entry per usable match.
    virtual std::int32_t updateVps(EKF& ekf, CameraTrail& trail,
                                   const std::vector<tracker::Frame*>& frames,
                                   const VpsSample& sample, FrameDebugData* debug) = 0;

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

    // One localised SLAM result whose key frames `matched` lists in the
    // result's order, by slamOdometryUpdateMode: map points reprojected into
    // the matched key frames (1) or with their own key-frame observations (2),
    // each falling back to setting the newest matched pose from SLAM (keeping
    // the filter's tilt) when no point was applied; state points reset to the
    // map points of their tracks (4); a pose-list update of the matched key
    // frames (5) or of the first two (6). Other modes do nothing here.
    // `frames` must hold the frame set's first camera.
    virtual void updateWithSlamResult(EKF& ekf, CameraTrail& trail,
                                      const std::vector<tracker::Frame*>& frames,
                                      const slam::Slam::Result& result,
                                      const std::vector<SlamMatchedFrame>& matched) = 0;

    // The outcome counters (empty unless visualUpdateStatistics is set).
    virtual const VisualUpdateStatistics& getStatistics() const = 0;
};

}  // namespace odometry

#endif
