#ifndef TAVIREL_TRACKER_CONSENSUS_RANSAC_PIPELINE_HPP
#define TAVIREL_TRACKER_CONSENSUS_RANSAC_PIPELINE_HPP

// Geometric verification of feature tracks. After a tracker has carried its
// tracks from the reference (previous) frame set into the current one, the
// pipeline groups them by camera, fits a motion model to each group by sample
// consensus and marks every track the model rejects with status 4:
//   - tracks seen by both cameras of an overlap pair (a, b), a < b: the
//     absolute pose of the current camera a against points triangulated from
//     the reference pair, or the upright two-point pose from the predicted
//     orientations, or else the single-camera method on camera a;
//   - the other tracks, per first camera: a rotation-only model, compared
//     with a two-view relative pose when the rotation does not explain the
//     tracks.
// A group that no model applies to (every model switched off) is left as it
// is; a group whose model fails is rejected whole. Only statuses change: no
// pose is returned. Each tracker owns one pipeline, made on first use, and
// calls it on its thread; its random sequences continue from call to call,
// so the same inputs from the same start give the same statuses.

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/consensus/ransac_result.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/overlap_rect.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class RansacPipeline {
public:
    using Result = RansacResult;

    virtual ~RansacPipeline();

    // `referenceToCurrent[i]` is the position in `currentTracks` of reference
    // track i; the frame lists are indexed by camera (null: no frame this
    // time, and the groups of that camera stay unverified); of the overlap
    // pairs only the source and target indices are read; `poseHints` is the
    // pose prediction or null.
    virtual void run(const std::vector<Feature>& referenceTracks,
                     std::vector<Feature>& currentTracks,
                     const std::vector<std::uint64_t>& referenceToCurrent,
                     const std::vector<Frame*>& referenceFrames,
                     const std::vector<Frame*>& currentFrames,
                     const std::vector<OverlapRect>& overlapPairs, const PoseHints* poseHints) = 0;

    // The chosen model of the last group estimated.
    virtual const Result& lastResult() const = 0;

    // `parameters` is read for the pipeline's life (switches on every call).
    static std::unique_ptr<RansacPipeline> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
