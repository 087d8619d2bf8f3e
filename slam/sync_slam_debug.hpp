#ifndef TAVIREL_SLAM_SYNC_SLAM_DEBUG_HPP
#define TAVIREL_SLAM_SYNC_SLAM_DEBUG_HPP

// The filter path's SLAM step shows its map to the host's debug publisher
// after every step: every key frame and map point with flags that say what
// the last bundle adjustment did with it and how the step's key frame sees
// it, the odometry pose of a key frame the creator marked, and where
// re-recognition placed the candidate. Called on the step's thread, only
// when a publisher is connected.

#include "slam/bundle_adjuster.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/mapping/re_recognition.hpp"

namespace slam {

// Key-frame flags.
constexpr std::uint32_t kDebugKeyFrameInSlice = 0x1;
constexpr std::uint32_t kDebugKeyFrameFixed = 0x2;
constexpr std::uint32_t kDebugKeyFrameCandidate = 0x4;
constexpr std::uint32_t kDebugKeyFrameOdometryPose = 0x10;
constexpr std::uint32_t kDebugKeyFrameAnchor = 0x400;
constexpr std::uint32_t kDebugKeyFrameRecognizedPose = 0x7FF;
// Map-point flags.
constexpr std::uint32_t kDebugMapPointFewObservers = 0x1;
constexpr std::uint32_t kDebugMapPointInSlice = 0x2;
constexpr std::uint32_t kDebugMapPointFixed = 0x4;
constexpr std::uint32_t kDebugMapPointDescribed = 0x8;
constexpr std::uint32_t kDebugMapPointSeen = 0x10;
constexpr std::uint32_t kDebugMapPointSecondNeighbour = 0x20;
// The id under which poses that belong to no key frame are shown.
constexpr int kDebugPseudoKeyFrameId = -2;

// `k` is the step's key frame (committed, or the candidate when the step
// dropped it); `reRecognition` is the step's re-recognition result.
void publishDebugMap(DebugPublisher& publisher, Map& map, const KeyFrame& k,
                     const BundleAdjuster& bundleAdjuster, MapSearch& mapSearch,
                     const ReRecognition::Result& reRecognition);

}  // namespace slam

#endif
