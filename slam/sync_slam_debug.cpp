/*
 * Sends one complete picture of the SLAM map and of the current step to a DebugPublisher, between
 * beginMap and endMap. publishDebugMap first sends the frames, loop-closure figures and
 * re-recognition outcome, then walks the key frames and map points, marking each with flags
 * gathered from the components that worked on it, and ends with alignments, debug observations and
 * landmarks. publishDebugKeyFrame serves both the key frames in the map and a candidate that is
 * not in it. The only source data changed directly here is the loop-closure statistics, which are
 * filled in and finally reset.
 */
#include "slam/sync_slam_debug.hpp"

#include <absl/container/flat_hash_set.h>

#include "aft/debug_map_publication.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

// Compares addresses without reading through the pointer, so it can be asked about a key frame
// that may have left the map. The scan is linear in the number of key frames.
bool isKeyFrameOf(const Map& map, const KeyFrame* keyFrame) {
    if (keyFrame == nullptr)
        return false;
    for (const auto& entry : map.keyFrames())
        if (&entry.second == keyFrame)
            return true;
    return false;
}

void publishDebugKeyFrame(DebugPublisher& publisher, const Map& map, MapSearch& mapSearch,
                          const KeyFrame& k, std::uint32_t flags) {
    const Eigen::Matrix4d pose = util::SE3::matrix(k.pose);
    publisher.publishKeyFrame(k.id, k.time, pose, flags);
    if (k.previous != nullptr)
        publisher.publishKeyFrameLink(k.id, k.previous->id, DebugPublisher::kOdometryLink);
    publishKeyFrameSurroundings(publisher, map, mapSearch, k, pose);
    // The record keeps no weight of its own: a sighting the marker component
    // rejected counts for nothing.
    for (const LandmarkObservation& observation : map.keyFrameLandmarkObservations(k.id))
        if (observation.valid && map.hasLandmark(observation.landmarkId))
            publisher.publishLandmarkObservation(
                util::SE3::matrix(map.getLandmark(observation.landmarkId).pose),
                util::SE3::matrix(observation.pose), observation.valid);
}

void publishDebugMap(DebugPublisher& publisher, const DebugMapSources& sources, const KeyFrame& k,
                     const ICP::Result* odometryIcp, const LoopClosureResult& loop,
                     const tracker::FrameSet& frameSet) {
    // The map and the map search are required; the other source pointers used here may be null,
    // and then only their contribution drops out.
    Map& map = *sources.map;
    MapSearch& mapSearch = *sources.mapSearch;
    publisher.beginMap();
    if (frameSet.debugData != nullptr)
        publisher.publishFrameSetInfo(*frameSet.debugData, frameSet.frameNumber);
    publisher.setMap(map);
    tracker::FrameSet::FrameList trackerFrames;
    frameSet.getTrackerFrames(trackerFrames);
    publisher.publishFrames(trackerFrames, k.id);

    // Collected once up front, because commonMapPointFlags consults the set for every map point in
    // the loop further down.
    absl::flat_hash_set<int> secondNeighbours;
    mapSearch.findSecondNeighborMapPoints(
        map, k, [&](int id) { secondNeighbours.insert(id); }, true, 1);

    if (map.findKeyFramePoseSample(k.id, KeyFramePoseSample::kSlamSideMarker) != nullptr)
        publisher.publishKeyFrame(kDebugPseudoKeyFrameId, k.time, util::SE3::matrix(k.vioPose),
                                  kDebugKeyFrameOdometryPose);

    // Statistics are published even when the source has none: the local object then supplies
    // default values, and the writes through the reference need no null check.
    DebugPublisher::CurrentLoopClosureStats noStats;
    DebugPublisher::CurrentLoopClosureStats& stats =
        sources.loopClosureStats != nullptr ? *sources.loopClosureStats : noStats;
    stats.found = loop.found;
    publisher.publishLoopClosureStats(stats);

    const ReRecognition::Result* recognized = sources.reRecognitionResult;
    if (recognized != nullptr && recognized->keyFrame != nullptr) {
        // A link needs both ends in the map. The address test comes first, so the id is read only
        // from a key frame the map still holds; k itself may be just a candidate.
        if (isKeyFrameOf(map, recognized->keyFrame) && map.findKeyFrame(k.id, false) != nullptr)
            publisher.publishKeyFrameLink(k.id, recognized->keyFrame->id,
                                          DebugPublisher::kReRecognitionLink);
        // Sent even when no link was. It shares its id with the odometry pose above, so the flag
        // is what tells the two apart.
        publisher.publishKeyFrame(kDebugPseudoKeyFrameId, k.time,
                                  util::SE3::matrix(recognized->pose),
                                  kDebugKeyFrameRecognizedPose);
    }

    const BundleAdjuster* adjuster = sources.bundleAdjuster;
    for (const auto& entry : map.keyFrames()) {
        const int id = entry.first;
        // The flags are independent bits: a key frame that is in the slice and also held fixed
        // carries both. Without an adjuster they stay 0.
        std::uint32_t flags = 0;
        if (adjuster != nullptr) {
            if (adjuster->hasKeyFrame(id))
                flags |= kDebugKeyFrameInSlice;
            if (adjuster->isKeyFrameFixed(id))
                flags |= kDebugKeyFrameFixed;
            if (adjuster->isAnchorKeyFrame(id))
                flags |= kDebugKeyFrameAnchor;
        }
        publishDebugKeyFrame(publisher, map, mapSearch, entry.second, flags);
    }
    // The loop above covers only key frames in the map, so a current key frame that is not among
    // them is sent separately here, with the candidate flag instead of adjuster flags.
    if (map.findKeyFrame(k.id, false) == nullptr)
        publishDebugKeyFrame(publisher, map, mapSearch, k, kDebugKeyFrameCandidate);

    for (const auto& entry : map.mapPoints()) {
        const int id = entry.first;
        std::uint32_t flags = commonMapPointFlags(map, k, id, adjuster, secondNeighbours);
        if (sources.keyFrameCreator != nullptr && sources.keyFrameCreator->isNewMapPoint(id))
            flags |= kDebugMapPointNew;
        if (sources.reRecognition != nullptr && sources.reRecognition->containsMapPoint(id))
            flags |= kDebugMapPointRecognitionCandidate;
        if (sources.poseOptimizer != nullptr && sources.poseOptimizer->containsMapPoint(id))
            flags |= kDebugMapPointPoseOptimized;
        publisher.publishMapPoint(id, entry.second.position, flags);
    }

    if (odometryIcp != nullptr)
        publisher.publishOdometryIcp(*odometryIcp);
    // Without a matched key frame the result describes no alignment.
    if (loop.icpUsed && loop.keyFrame != nullptr)
        publisher.publishLoopClosureIcp(loop.icpResult);
    // An attempt alone is not enough: the matched key frame and both clouds must be present before
    // the result is handed over.
    if (loop.proximityAttempted && loop.proximityKeyFrame != nullptr &&
        loop.proximityResult.referenceCloud != nullptr &&
        loop.proximityResult.readingCloud != nullptr)
        publisher.publishProximityIcp(loop.proximityResult);

    if (sources.debugObservations != nullptr)
        for (const MapOptimizer::DebugObservation& o : *sources.debugObservations)
            publisher.publishDebugObservation(o);
    for (const auto& entry : map.landmarks())
        publisher.publishLandmark(util::SE3::matrix(entry.second.pose));
    publisher.endMap();
    // Goes through the reference into the caller's object, so figures from this step do not carry
    // over into the next publication. It must stay after publishLoopClosureStats, which would
    // otherwise send only defaults.
    stats = DebugPublisher::CurrentLoopClosureStats();
}

}  // namespace slam
