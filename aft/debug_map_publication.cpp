/*
 * Sends one snapshot of the map to a debug publisher, bracketed by beginMap and endMap.
 * publishDebugMap first gathers what the flags need (the second neighbours of the newest key
 * frame, the key frames in the marginalization prior) and then walks key frames, map points and
 * debug observations in that order. Each key frame goes through publishDebugKeyFrame, which
 * composes its pose with the inverse of camera 0's pose and hands the same matrix on to
 * publishKeyFrameSurroundings. One MapSearch, created per call, serves all the neighbour queries.
 */
#include "aft/debug_map_publication.hpp"

#include <algorithm>
#include <memory>

#include <absl/container/flat_hash_set.h>

#include "aft/key_frame_creator.hpp"
#include "aft/slam_map_culling.hpp"
#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/sync_slam_tracking.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

// The tests are independent, so a point can carry several flags: one with a single observation,
// made by `k`, and with descriptors gets few-observers, described and seen together. `k` is asked
// for by id, and publishDebugMap also passes a `k` that the map does not hold.
std::uint32_t commonMapPointFlags(const Map& map, const KeyFrame& k, int id,
                                  const BundleAdjuster* bundleAdjuster,
                                  const absl::flat_hash_set<int>& secondNeighbours) {
    std::uint32_t flags = 0;
    if (map.mapPointObservationCount(id) < 2)
        flags |= kDebugMapPointFewObservers;
    if (bundleAdjuster != nullptr && bundleAdjuster->hasMapPoint(id))
        flags |= kDebugMapPointInSlice;
    if (bundleAdjuster != nullptr && bundleAdjuster->isMapPointFixed(id))
        flags |= kDebugMapPointFixed;
    if (map.hasMapPointDescriptors(id))
        flags |= kDebugMapPointDescribed;
    if (map.hasObservation(k.id, id))
        flags |= kDebugMapPointSeen;
    if (secondNeighbours.contains(id))
        flags |= kDebugMapPointSecondNeighbour;
    return flags;
}

void publishKeyFrameSurroundings(DebugPublisher& publisher, const Map& map, MapSearch& mapSearch,
                                 const KeyFrame& k, const Eigen::Matrix4d& pose) {
    mapSearch.findNeighborKeyFrames(
        map, k,
        [&](int neighbour) {
            // The key frame with the larger id draws the link, so a pair found from both sides is
            // published once. For ids 4 and 7 the link goes out while `k` is 7 and is dropped
            // while `k` is 4.
            if (neighbour < k.id)
                publisher.publishKeyFrameLink(neighbour, k.id, DebugPublisher::kNeighbourLink);
        },
        1);
    if (k.pointCloud != nullptr)
        publisher.publishPointCloud(k.id, k.pointCloud);
    for (const auto& entry : map.loopClosureLinks(k.id)) {
        const LoopClosureLink& link = entry.second;
        const KeyFrame* from = map.findKeyFrame(link.from, true);
        const KeyFrame* to = map.findKeyFrame(link.to, true);
        // A link stores ids, and either lookup can come back null. The link is drawn between the
        // two current positions, so it is left out unless both ends are found.
        if (from != nullptr && to != nullptr)
            publisher.publishLoopClosureLink(from->pose.translation, to->pose.translation,
                                             link.weight);
    }
    // Samples of other kinds are passed over here; publishDebugKeyFrame reads the frame markers
    // from the same list.
    for (const KeyFramePoseSample& sample : map.keyFramePoseSamples(k.id))
        if (sample.kind == KeyFramePoseSample::kAbsolutePose)
            publisher.publishPoseSample(sample.sample, pose);
}

namespace {

// The optimisation path's map holds IMU poses; the host draws camera 0.
Eigen::Matrix4d cameraMatrix(const util::SE3& pose, const util::SE3& inverseCamera) {
    return util::SE3::matrix(util::SE3::compose(pose, inverseCamera));
}

void publishDebugKeyFrame(DebugPublisher& publisher, const Map& map, MapSearch& mapSearch,
                          const KeyFrame& k, std::uint32_t flags) {
    if (!map.hasCamera(0))
        return;
    const util::SE3 inverseCamera = util::SE3::inverse(map.getCamera(0).pose);
    // The marker is known from the map's samples and not from the caller, so it is merged into
    // `flags` here, before publishKeyFrame sends them.
    for (const KeyFramePoseSample& sample : map.keyFramePoseSamples(k.id))
        if (sample.kind == KeyFramePoseSample::kFrameMarker)
            flags |= kDebugKeyFrameMarker;
    const Eigen::Matrix4d pose = cameraMatrix(k.pose, inverseCamera);
    publisher.publishKeyFrame(k.id, k.time, pose, flags);
    if (map.hasVelocityBias(k.id)) {
        const VelocityBias& state = map.getVelocityBias(k.id);
        publisher.publishVelocityBias(k.id, state.values.segment<3>(VelocityBias::kVelocity),
                                      state.values.segment<3>(VelocityBias::kGyroscopeBias),
                                      state.values.segment<3>(VelocityBias::kAccelerometerBias));
    }
    // The null test must come first because the id is read through `previous`. The map is asked
    // with the earlier key frame first, while the published link starts at `k`.
    if (k.previous != nullptr && map.hasOdometryLink(k.previous->id, k.id))
        publisher.publishKeyFrameLink(k.id, k.previous->id, DebugPublisher::kOdometryLink);
    publishKeyFrameSurroundings(publisher, map, mapSearch, k, pose);
    // An observation may name a landmark the map does not hold, and such an observation is skipped
    // before getLandmark is called. Both poses are sent as stored, without the camera 0
    // composition used for the key frame, and invalid observations are sent too, with their flag.
    for (const LandmarkObservation& observation : map.keyFrameLandmarkObservations(k.id))
        if (map.hasLandmark(observation.landmarkId))
            publisher.publishLandmarkObservation(
                util::SE3::matrix(map.getLandmark(observation.landmarkId).pose),
                util::SE3::matrix(observation.pose), observation.valid);
}

// By address: the result may name a key frame the step has since removed.
bool isKeyFrameOf(const Map& map, const KeyFrame* keyFrame) {
    // The scan compares addresses and does not read through `keyFrame`, so a pointer to a removed
    // key frame can be passed. A lookup by id would have to read the id through that pointer
    // first. The cost is linear in the number of key frames.
    for (const auto& entry : map.keyFrames())
        if (&entry.second == keyFrame)
            return true;
    return false;
}

bool isSharedKeyFrame(const VariableIdSet* shared, int id) {
    return shared != nullptr && shared->contains(VariableId{VariableId::kKeyFrame, id});
}

}  // namespace

void publishDebugMap(DebugPublisher& publisher, const Map& map, const KeyFrame& keyFrame,
                     const std::vector<MapOptimizer::DebugObservation>& debugObservations,
                     const aft::SlamMapCulling* slamMapCulling,
                     const aft::KeyFrameCreator* keyFrameCreator,
                     const BundleAdjuster* bundleAdjuster, const odometry::ParametersSlam&,
                     const VariableIdSet* sharedVariables, const ReRecognition* reRecognition,
                     const LoopClosureResult* loopClosure,
                     const ReRecognition::Result* reRecognitionResult,
                     const tracker::FrameSet* frameSet) {
    // Returning before beginMap means that no map is opened without being closed. The getCamera(0)
    // call below relies on this test as well.
    if (!map.hasCamera(0))
        return;
    const KeyFrame& k = keyFrame;
    const util::SE3 inverseCamera = util::SE3::inverse(map.getCamera(0).pose);
    publisher.beginMap();
    if (slamMapCulling != nullptr)
        slamMapCulling->publishDebug(publisher);
    if (frameSet != nullptr && frameSet->debugData != nullptr)
        publisher.publishFrameSetInfo(*frameSet->debugData, frameSet->frameNumber);
    publisher.setMap(map);
    if (frameSet != nullptr) {
        tracker::FrameSet::FrameList trackerFrames;
        frameSet->getTrackerFrames(trackerFrames);
        publisher.publishFrames(trackerFrames, k.id);
    }

    const std::unique_ptr<MapSearch> mapSearch = createMapSearch();
    absl::flat_hash_set<int> secondNeighbours;
    // Collected once for `k`, because commonMapPointFlags asks about membership for every map
    // point; each question is then a hash lookup instead of a new search.
    mapSearch->findSecondNeighborMapPoints(
        map, k, [&](int id) { secondNeighbours.insert(id); }, true, 1);

    if (loopClosure != nullptr && reRecognitionResult != nullptr) {
        // Works on a copy, since the result is const: the search supplies the statistics, and
        // whether a loop was found comes from the loop closure.
        DebugPublisher::CurrentLoopClosureStats stats = reRecognitionResult->statistics;
        stats.found = loopClosure->found;
        publisher.publishLoopClosureStats(stats);
        const KeyFrame* matched = reRecognitionResult->keyFrame;
        if (matched != nullptr) {
            // isKeyFrameOf has to be the first test, because `matched->id` may be read only once
            // the address is known to belong to the map. The second test requires `k` to be in the
            // map too, so a candidate key frame gets no such link.
            if (isKeyFrameOf(map, matched) && map.findKeyFrame(k.id, false) != nullptr)
                publisher.publishKeyFrameLink(k.id, matched->id,
                                              DebugPublisher::kReRecognitionLink);
            // The recognized pose is drawn even if the matched key frame has been removed: the
            // pose comes from the result and the time from `k`, so `matched` is not read here.
            publisher.publishKeyFrame(kDebugPseudoKeyFrameId, k.time,
                                      cameraMatrix(reRecognitionResult->pose, inverseCamera),
                                      kDebugKeyFrameRecognizedPose);
        }
    }

    // An id identifies a variable only together with its kind, so the other kinds are filtered out
    // before the bare ids are stored.
    absl::flat_hash_set<int> priorKeyFrames;
    for (const VariableId& v : map.marginalizationPriorVariables())
        if (v.kind == VariableId::kKeyFrame)
            priorKeyFrames.insert(v.id);
    const auto keyFrameFlags = [&](const KeyFrame& f) {
        std::uint32_t flags = 0;
        if (bundleAdjuster != nullptr && bundleAdjuster->hasKeyFrame(f.id))
            flags |= kDebugKeyFrameInSlice;
        if (bundleAdjuster != nullptr && bundleAdjuster->isKeyFrameFixed(f.id))
            flags |= kDebugKeyFrameFixed;
        if (f.frameNumber < 0)
            flags |= kDebugKeyFrameWithoutFrame;
        if (isSharedKeyFrame(sharedVariables, f.id))
            flags |= kDebugKeyFrameShared;
        if (priorKeyFrames.contains(f.id))
            flags |= kDebugKeyFrameInPrior;
        return flags;
    };
    for (const auto& entry : map.keyFrames())
        publishDebugKeyFrame(publisher, map, *mapSearch, entry.second, keyFrameFlags(entry.second));
    // The newest key frame may not be in the map, in which case the loop above has missed it and
    // it is published here with the candidate flag added. When the map does hold its id, this step
    // is skipped, so that it is not published twice.
    if (map.findKeyFrame(k.id, false) == nullptr)
        publishDebugKeyFrame(publisher, map, *mapSearch, k,
                             keyFrameFlags(k) | kDebugKeyFrameCandidate);

    for (const auto& entry : map.mapPoints()) {
        const int id = entry.first;
        std::uint32_t flags = commonMapPointFlags(map, k, id, bundleAdjuster, secondNeighbours);
        if (keyFrameCreator != nullptr && keyFrameCreator->isNewMapPoint(id))
            flags |= kDebugMapPointNew;
        if (reRecognition != nullptr && reRecognition->containsMapPoint(id))
            flags |= kDebugMapPointRecognitionCandidate;
        publisher.publishMapPoint(id, entry.second.position, flags);
    }

    for (const MapOptimizer::DebugObservation& o : debugObservations)
        publisher.publishDebugObservation(o);
    // Pairs with beginMap above; no return statement lies between the two, so keep it that way
    // when adding steps.
    publisher.endMap();
}

}  // namespace slam
