#ifndef TAVIREL_AFT_SLAM_MAP_CULLING_HPP
#define TAVIREL_AFT_SLAM_MAP_CULLING_HPP

// The SLAM side of the optimisation path receives every VIO key frame, linked
// by IMU factors. SlamMapCulling turns that dense chain into a sparse one:
// runs of older key frames are replaced by single VIO factors (kind-4 links)
// one merge interval apart, key frames that an older one covers may go, and
// the map is kept below slam.maxKeyFrames. It also culls the weakly observed
// map points of the newest key frame and of the one about to be merged.
//
// Key frames are counted by index from the newest (0) towards the oldest; a
// key frame is shared when {kind 1, id} is in the SLAM side's copy of the
// key frames it shares with the VIO side. Shared key frames are never merged
// away, and the oldest shared key frame stops the trimming to
// slam.maxKeyFrames.
//
// Owned by the SLAM side and used on its thread (the channel's worker when the
// channel is asynchronous).

#include <memory>

#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class SlamMapCulling {
public:
    virtual ~SlamMapCulling();
    // Merges the key frames older than slam.delayFrames frames into one per
    // slam.vioMergeFrameInterval frames, drops the key-frame descriptors of
    // all but the newest key frame, optionally removes stationary key frames,
    // then trims the map to slam.maxKeyFrames. False when a VIO factor
    // recovery or a key-frame removal failed.
    virtual bool cull(slam::Map& map) = 0;
    // Removes the map points with descriptors that too few key frames observe:
    // those of the newest key frame (with `includeNewest`, fewer than 2) and
    // those of the key frame at index slam.delayFrames +
    // slam.vioMergeFrameInterval (fewer than slam.cullingMinObservations).
    virtual void cullMapPoints(slam::Map& map, bool includeNewest) = 0;
    // Draws the sub-map of the last VIO factor recovery.
    virtual void publishDebug(slam::DebugPublisher& publisher) const = 0;
};

// `parameters` and `shared` (the SLAM side's shared key frames; null or
// empty: nothing is merged) must outlive the culling.
std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters& parameters,
                                                     const slam::VariableIdSet* shared);

}  // namespace aft

#endif
