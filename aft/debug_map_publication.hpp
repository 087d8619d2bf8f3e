#ifndef TAVIREL_AFT_DEBUG_MAP_PUBLICATION_HPP
#define TAVIREL_AFT_DEBUG_MAP_PUBLICATION_HPP

// The optimisation path's drivers (the VIO driver and the SLAM side) show
// their map to the host's debug publisher after every step: the key frames
// with their links, clouds and velocity/bias states, the map points with what
// the last adjustment and the key-frame creator did with them, and, on the
// SLAM side, what the loop-closure search found. Nothing is published when
// the map has no camera 0 (no frame has been seen yet). Called on the
// driver's thread; the caller checks that it has a publisher.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/debug_publisher.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "slam/mapping/re_recognition.hpp"

namespace aft {
class KeyFrameCreator;
class SlamMapCulling;
}  // namespace aft
namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class BundleAdjuster;
class Map;
struct KeyFrame;
struct LoopClosureResult;

class MapSearch;

// What both paths show around one published key frame, in this order: its
// co-visibility neighbours of smaller id, its cloud, its loop-closure links
// and its absolute pose samples (drawn at `pose`, the key frame's published
// pose).
void publishKeyFrameSurroundings(DebugPublisher& publisher, const Map& map, MapSearch& mapSearch,
                                 const KeyFrame& keyFrame, const Eigen::Matrix4d& pose);

// The map-point flags both paths set alike: few observers, the last slice's
// set and fixed points (with `bundleAdjuster`), descriptors, seen by
// `keyFrame`, and among `secondNeighbours`.
std::uint32_t commonMapPointFlags(const Map& map, const KeyFrame& keyFrame, int mapPointId,
                                  const BundleAdjuster* bundleAdjuster,
                                  const absl::flat_hash_set<int>& secondNeighbours);

// `keyFrame` is the driver's newest key frame. Every pointer may be null:
// `slamMapCulling` then publishes nothing of its own, without
// `bundleAdjuster`, `keyFrameCreator`, `sharedVariables` or `reRecognition`
// their flags stay clear, and the loop-closure statistics and the
// re-recognition link need both `loopClosure` and `reRecognitionResult`.
// Only `loopClosure->found` is read.
void publishDebugMap(DebugPublisher& publisher, const Map& map, const KeyFrame& keyFrame,
                     const std::vector<MapOptimizer::DebugObservation>& debugObservations,
                     const aft::SlamMapCulling* slamMapCulling,
                     const aft::KeyFrameCreator* keyFrameCreator,
                     const BundleAdjuster* bundleAdjuster,
                     const odometry::ParametersSlam& parameters,
                     const VariableIdSet* sharedVariables, const ReRecognition* reRecognition,
                     const LoopClosureResult* loopClosure,
                     const ReRecognition::Result* reRecognitionResult,
                     const tracker::FrameSet* frameSet);

}  // namespace slam

#endif
