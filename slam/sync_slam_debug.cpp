#include "slam/sync_slam_debug.hpp"

#include <absl/container/flat_hash_set.h>

namespace slam {

void publishDebugMap(DebugPublisher& publisher, Map& map, const KeyFrame& k,
                     const BundleAdjuster& bundleAdjuster, MapSearch& mapSearch,
                     const ReRecognition::Result& reRecognition) {
    absl::flat_hash_set<int> secondNeighbours;
    mapSearch.findSecondNeighborMapPoints(
        map, k, [&](int id) { secondNeighbours.insert(id); }, true, 1);

    if (map.findKeyFramePoseSample(k.id, KeyFramePoseSample::kSlamSideMarker) != nullptr)
        publisher.publishKeyFrame(kDebugPseudoKeyFrameId, k.time, util::SE3::matrix(k.vioPose),
                                  kDebugKeyFrameOdometryPose);
    if (reRecognition.keyFrame != nullptr)
        publisher.publishKeyFrame(kDebugPseudoKeyFrameId, k.time,
                                  util::SE3::matrix(reRecognition.pose),
                                  kDebugKeyFrameRecognizedPose);

    for (const auto& entry : map.keyFrames()) {
        const int id = entry.first;
        std::uint32_t flags = 0;
        if (bundleAdjuster.hasKeyFrame(id))
            flags |= kDebugKeyFrameInSlice;
        if (bundleAdjuster.isKeyFrameFixed(id))
            flags |= kDebugKeyFrameFixed;
        if (bundleAdjuster.isAnchorKeyFrame(id))
            flags |= kDebugKeyFrameAnchor;
        publisher.publishKeyFrame(id, entry.second.time, util::SE3::matrix(entry.second.pose),
                                  flags);
    }
    if (map.findKeyFrame(k.id, false) == nullptr)
        publisher.publishKeyFrame(k.id, k.time, util::SE3::matrix(k.pose), kDebugKeyFrameCandidate);

    for (const auto& entry : map.mapPoints()) {
        const int id = entry.first;
        std::uint32_t flags = 0;
        if (map.mapPointObservationCount(id) < 2)
            flags |= kDebugMapPointFewObservers;
        if (bundleAdjuster.hasMapPoint(id))
            flags |= kDebugMapPointInSlice;
        if (bundleAdjuster.isMapPointFixed(id))
            flags |= kDebugMapPointFixed;
        if (map.hasMapPointDescriptors(id))
            flags |= kDebugMapPointDescribed;
        if (map.hasObservation(k.id, id))
            flags |= kDebugMapPointSeen;
        if (secondNeighbours.contains(id))
            flags |= kDebugMapPointSecondNeighbour;
        publisher.publishMapPoint(id, entry.second.position, flags);
    }
}

}  // namespace slam
