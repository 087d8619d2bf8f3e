#ifndef TAVIREL_SLAM_SYNC_SLAM_DEBUG_HPP
#define TAVIREL_SLAM_SYNC_SLAM_DEBUG_HPP

// The filter path's SLAM step shows its map to the host's debug publisher
// after every step: every key frame with its links, cloud, pose samples and
// landmark sightings, every map point with flags that say what the last
// bundle adjustment, the key-frame creator, re-recognition and the pose
// optimiser did with it and how the step's key frame sees it, the odometry
// pose of a key frame the creator marked, where re-recognition placed the
// candidate, and the ICP results of the step. Called on the step's thread,
// only when a publisher is connected.

#include <cstdint>
#include <vector>

#include "slam/bundle_adjuster.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/pose_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "slam/sync_slam_tracking.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

// What the step's publication reads; the step owns all of it. Null
// components leave their flags clear.
struct DebugMapSources {
    Map* map = nullptr;
    MapSearch* mapSearch = nullptr;
    const BundleAdjuster* bundleAdjuster = nullptr;
    const KeyFrameCreator* keyFrameCreator = nullptr;
    const ReRecognition* reRecognition = nullptr;
    const PoseOptimizer* poseOptimizer = nullptr;
    // The step's re-recognition result.
    const ReRecognition::Result* reRecognitionResult = nullptr;
    const std::vector<MapOptimizer::DebugObservation>* debugObservations = nullptr;
    // Published, then reset.
    DebugPublisher::CurrentLoopClosureStats* loopClosureStats = nullptr;
};

// `k` is the step's key frame (committed, or the candidate when the step
// drops it); `odometryIcp` the ICP refinement of its odometry link, null when
// none was tried. Key frames that `loop` and the re-recognition result point
// at are read only while the map still holds them.
void publishDebugMap(DebugPublisher& publisher, const DebugMapSources& sources, const KeyFrame& k,
                     const ICP::Result* odometryIcp, const LoopClosureResult& loop,
                     const tracker::FrameSet& frameSet);

// Key frame `k` with `flags`, then its odometry link, its co-visibility links
// to older neighbours, its cloud, its loop-closure links, its absolute pose
// samples and its landmark sightings.
void publishDebugKeyFrame(DebugPublisher& publisher, const Map& map, MapSearch& mapSearch,
                          const KeyFrame& k, std::uint32_t flags);

// Whether `keyFrame` is one of the map's key frames (compared by address, so
// that a pointer to a removed key frame is never read).
bool isKeyFrameOf(const Map& map, const KeyFrame* keyFrame);

}  // namespace slam

#endif
