#ifndef TAVIREL_AFT_VIO_MAP_CULLING_HPP
#define TAVIREL_AFT_VIO_MAP_CULLING_HPP

// Keeps the VIO map of the optimisation path short. The VIO map gains a key
// frame with every camera frame; after each step VioMapCulling picks the key
// frame that leaves a window of odometry.cameraTrailLength key frames (a
// stationary duplicate of the newest, a key frame of the thinned stretch, or
// one of the older key frames in a rotation that thins them out
// geometrically), and the KeyFrameRemover decides how it leaves: plainly,
// by merging the factors around it, or by marginalisation into a prior.
//
// Key frames are counted by index from the newest (0) towards the oldest. A
// key frame is shared when {kind 1, id} is in the set of variables the back
// end shares with the SLAM side; without a back end nothing is shared.
//
// Owned by the VIO driver (or the SLAM side, for its own remover) and used on
// its thread.

#include <memory>

#include "slam/map.hpp"
#include "slam/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class KeyFrameRemover {
public:
    // Removes `keyFrameId`, whose next key frame is `nextId` (−1: it is the
    // newest); `anchorId` bounds what the full marginaliser may move (−1:
    // none). False when a merge or marginalisation failed; the map is then
    // unchanged.
    virtual bool removeKeyFrame(slam::Map& map, int keyFrameId, int nextId, int anchorId) = 0;
    // After a SLAM response changed the map: the full marginaliser's refresh.
    virtual void refresh(slam::Map& map) = 0;
    virtual ~KeyFrameRemover();
};

// `marginalization`: the first key frame of the chain is marginalised into a
// prior (with slam.fullMarginalization through the full marginaliser, which
// then takes every removal up to the anchor) rather than dropped.
// `parameters` must outlive the remover.
std::unique_ptr<KeyFrameRemover> createKeyFrameRemover(bool marginalization,
                                                       const odometry::Parameters& parameters);

}  // namespace mapCullingHelpers

class VioMapCulling {
public:
    virtual ~VioMapCulling();
    // Removes at most one key frame when the window is over its length; false
    // when that removal failed.
    virtual bool cull(slam::Map& map) = 0;
    virtual void refreshAfterResponse(slam::Map& map) = 0;
};

// `shared` (the back end's, may be null) must outlive the culling; old key
// frames are marginalised with and without it. `remover` replaces the one
// the parameters call for when given (tests).
std::unique_ptr<VioMapCulling> createVioMapCulling(
    const odometry::Parameters& parameters, const slam::VariableIdSet* shared,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover = nullptr);

// The id of the key frame at `index` from the newest; −1 past the oldest.
int keyFrameIdAt(const slam::Map& map, int index);

// Whether `keyFrame` adds a view of its own: it has loop-closure links, it is
// the first of an absolute-pose stretch, or no older key frame (with an id of
// at least `minimumId`) lies within `maxDistance` metres and views within
// `maxAngleDegrees` the same way.
bool isDistinctKeyFrame(const slam::Map& map, const slam::KeyFrame& keyFrame, double maxDistance,
                        double maxAngleDegrees, int minimumId);

}  // namespace aft

#endif
