#ifndef TAVIREL_AFT_MAP_CULLING_HELPERS_HPP
#define TAVIREL_AFT_MAP_CULLING_HELPERS_HPP

// What keeps the information of a key frame that the map culling takes out
// of a map of the optimisation path:
// - FactorMerger removes a key frame K between its previous key frame P and
//   the next one N, replacing the links P→K and K→N by one link P→N: the two
//   IMU factors merged (kind 3), or, when either link is already a VIO factor,
//   a VIO factor recovered from the visual and inertial constraints around K
//   (kind 4).
// - SimpleMarginalizer marginalises the first key frame of the chain into a
//   dense prior on the next one, which replaces the map's prior.
// - FullMarginalizer marginalises in a first-estimate map of its own, which
//   keeps the prior's variables at the values they had when they first
//   entered it, so that the prior is always linearised there; the prior is
//   then copied into the working map.
// Every helper changes the map only when it succeeds: a failure prints its
// warning, returns false and leaves the map as it was.
//
// mergeVioMapUpdate merges the map update of a VIO-to-SLAM message into the
// SLAM side's map.
//
// Each helper is owned by one key-frame remover and used on its thread.

#include <memory>

#include "slam/map.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class FactorMerger {
public:
    // Removes `keyFrameId` (K), whose next key frame is `nextId`. A key frame
    // without a link on one side is removed plainly. The internal check
    // kCheckMiddleLinkKind for a middle key frame whose links are neither
    // both IMU factors nor include a VIO factor.
    virtual bool removeKeyFrame(slam::Map& map, int keyFrameId, int nextId, int anchorId) = 0;
    virtual ~FactorMerger();
};

class SimpleMarginalizer {
public:
    // Marginalises K, the first key frame of the chain, into a prior on
    // `nextId`.
    virtual bool marginalize(slam::Map& map, int keyFrameId, int nextId, int anchorId) = 0;
    virtual ~SimpleMarginalizer();
};

class FullMarginalizer {
public:
    // Moves K with its adjacent key frames (up to `anchorId`), links and map
    // points into the first-estimate map, marginalises K there and copies
    // the prior into `map`.
    virtual bool marginalize(slam::Map& map, int keyFrameId, int nextId, int anchorId) = 0;
    // After something else changed `map` (a SLAM response): rebuilds the
    // first-estimate map from the map's prior and drops the key frames and
    // links that the prior stands for.
    virtual void refresh(slam::Map& map) = 0;
    // The first-estimate map (for inspection).
    virtual const slam::Map& firstEstimateMap() const = 0;
    virtual ~FullMarginalizer();
};

// `parameters` must outlive the helper.
std::unique_ptr<FactorMerger> createFactorMerger(const odometry::Parameters& parameters);
std::unique_ptr<SimpleMarginalizer> createSimpleMarginalizer(
    const odometry::Parameters& parameters);
std::unique_ptr<FullMarginalizer> createFullMarginalizer(const odometry::Parameters& parameters);

// Copies into `copy` (which must not be `source`) the key frame `id` of
// `source`, its previous pointer cleared, with its velocity/bias state.
void copyKeyFrame(const slam::Map& source, int id, slam::Map& copy);

}  // namespace mapCullingHelpers

// Adds to `slamMap` what `update` holds and it lacks: cameras, map points with
// their descriptors, and key frames (ascending) with their link to the
// previous key frame, velocity/bias state, pose samples and observations.
// What the SLAM map already holds stays as it is, so merging the same update
// twice changes nothing the second time.
void mergeVioMapUpdate(slam::Map& slamMap, const slam::Map& update);

}  // namespace aft

#endif
