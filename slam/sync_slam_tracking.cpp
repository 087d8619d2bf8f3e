/*
 * Places one candidate key frame in the map, by tracking, relocalisation, loop closure or ICP, and
 * decides whether it stays. relocalize and detectLoopClosure first have a search fill the shared
 * re-recognition result in the context; mergeRecognized, checkRelocalizedPose and
 * refineLoopClosurePose then read it, so they must not run before a search. The failure counters
 * in TrackingState choose between re-recognition and the localizer, and LoopClosureResult carries
 * the outcome back to the caller. Relative poses on links are inverse(to.pose) ∘ from.pose, while
 * an ICP transform takes `k` into the older key frame's coordinates.
 */
#include "slam/sync_slam_tracking.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace slam {

namespace {

// The viewing direction of a key frame: the third column of its rotation.
Eigen::Vector3d viewDirection(const KeyFrame& k) {
    // Normalising first keeps the column at unit length, which keyFrameDecision needs to read a
    // dot product as a cosine.
    return util::SE3::rotationMatrix(util::SE3::normalized(k.pose)).col(2);
}

bool hasAbsolutePoseSample(const Map& map, int keyFrameId) {
    for (const KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrameId))
        if (s.kind == KeyFramePoseSample::kAbsolutePose)
            return true;
    return false;
}

// Asked before debugImage is called, so that no image is rendered for a channel that is not
// enabled.
bool wantsImage(const TrackingContext& c, int channel, const cv::Mat* image) {
    return image != nullptr && c.debugPublisher != nullptr && c.debugPublisher->isEnabled(channel);
}

// Recognised matches pair a point the candidate sees (queryIdx) with an old
// point (trainIdx). The candidate's point stays, so that the odometry tracks
// behind it go on feeding it, but it takes the old point's place and
// descriptors: its own position was placed from a pose that was not known
// yet, and the map's point is what later relocalisations will look for. The
// candidate moves to the recognised pose for the same reason.
void mergeRecognized(TrackingContext& c, KeyFrame& k) {
    Map& map = *c.map;
    const ReRecognition::Result& r = *c.reRecognitionResult;
    k.pose = r.pose;
    std::vector<std::pair<DescriptorObservationBase, std::vector<std::uint8_t>>> descriptors;
    const std::size_t size = map.descriptorSize();
    for (const cv::DMatch& m : r.matches) {
        // A point matched with itself has nothing to take over, and ids the map does not hold must
        // not reach getMapPoint.
        if (m.queryIdx == m.trainIdx || !map.hasMapPoint(m.queryIdx) ||
            !map.hasMapPoint(m.trainIdx))
            continue;
        map.getMapPoint(m.queryIdx).position = map.getMapPoint(m.trainIdx).position;
        if (!map.hasMapPointDescriptors(m.trainIdx))
            continue;
        // Copied out first: adding to one store may move the others.
        descriptors.clear();
        for (const DescriptorObservationView d : map.mapPointDescriptors(m.trainIdx))
            descriptors.emplace_back(
                d.keyPoint(), std::vector<std::uint8_t>(d.descriptor(), d.descriptor() + size));
        for (const auto& d : descriptors)
            map.addMapPointDescriptor(m.queryIdx, d.first, d.second.data(), size);
    }
    // Comes after the loop, which still needs the old points under their trainIdx; the
    // deduplicator may change the map.
    c.deduplicator->deduplicate(map, r.matches);
}

bool icpChecksPoses(const TrackingContext& c, bool icpAvailable) {
    return icpAvailable && c.icp != nullptr && c.parameters->icpRelocalizationPose;
}

// The relocalised pose must hold: by ICP against the recognised key frame
// when there is one and ICP may be used, else by tracking the local map.
bool checkRelocalizedPose(TrackingContext& c, KeyFrame& k, bool icpAvailable, bool& poseCorrected,
                          LoopClosureResult& loop) {
    util::SE3 corrected;
    // refineLoopClosurePose leaves `k` alone and fills `corrected`, whereas local-map tracking
    // works on `k` itself. byIcp remembers which one accepted the pose, so that an unset
    // `corrected` never overwrites k.pose below.
    bool byIcp = false;
    bool ok = false;
    if (icpChecksPoses(c, icpAvailable)) {
        loop.icpUsed = true;
        if (c.reRecognitionResult->keyFrame != nullptr) {
            ok = refineLoopClosurePose(c, k, loop, corrected);
            byIcp = ok;
        } else {
            ok = localMapTracking(*c.map, *c.poseOptimizer, *c.parameters, k, true);
        }
    } else {
        loop.icpUsed = false;
        ok = localMapTracking(*c.map, *c.poseOptimizer, *c.parameters, k, true);
    }
    if (!ok)
        return false;
    poseCorrected = true;
    TrackingState& s = *c.state;
    s.localized = s.everLocalized = true;
    // Both counts start over, so the localizer again has to wait for a full run of empty
    // re-recognitions.
    s.trackingFailures = s.reRecognitionFailures = 0;
    if (byIcp)
        k.pose = corrected;
    return true;
}

LoopClosureLink& addLink(Map& map, const KeyFrame& from, const KeyFrame& to,
                         const util::SE3& relativePose,
                         const odometry::ParametersSlam& parameters) {
    LoopClosureLink& link = map.addLoopClosureLink(from.id, to.id);
    link.from = from.id;
    link.to = to.id;
    link.relativePose = relativePose;
    link.statistics = scaledLinkStatistics(map, from, parameters);
    link.weight = 1.0;
    return link;
}

}  // namespace

bool keyFrameDecision(const Map& map, const KeyFrame& k, const odometry::ParametersSlam& parameters,
                      bool localized) {
    // This check and the next two come before the distance scan because each keeps `k` even when
    // an older key frame stands right beside it.
    if (!map.loopClosureLinks(k.id).empty())
        return true;
    if (!localized && !map.keyFrameLandmarkObservations(k.id).empty())
        return true;
    if (hasAbsolutePoseSample(map, k.id) && k.previous != nullptr &&
        !hasAbsolutePoseSample(map, k.previous->id))
        return true;
    // Comparing cosines spares an acos per key frame. With an angle of 10 degrees `c` is about
    // 0.985, so views 8 degrees apart (0.990) count as the same direction and views 12 degrees
    // apart (0.978) do not.
    const float c = static_cast<float>(std::cos(parameters.stationaryKeyFrameAngle * M_PI / 180.0));
    const float d2 = parameters.stationaryMergeDistance * parameters.stationaryMergeDistance;
    const Eigen::Vector3d view = viewDirection(k);
    for (const auto& entry : map.keyFrames()) {
        // Stopping at the first id that is not older needs keyFrames() to iterate by rising id.
        if (entry.first >= k.id)
            break;
        const KeyFrame& j = entry.second;
        // Both conditions must hold for the same older key frame. With a merge distance of 0.5, d2
        // is 0.25: a gap of 0.4 gives 0.16 and drops `k`, a gap of exactly 0.5 does not, and a
        // distance of 0 never drops anything.
        if (static_cast<float>(view.dot(viewDirection(j))) >= c &&
            static_cast<float>((k.pose.translation - j.pose.translation).squaredNorm()) < d2)
            return false;
    }
    return true;
}

bool localMapTracking(Map& map, PoseOptimizer& poseOptimizer,
                      const odometry::ParametersSlam& parameters, KeyFrame& k, bool relaxed) {
    if (!poseOptimizer.optimizePose(map, k, false))
        return false;
    unsigned count = 0;
    for (MapPointObservation& o : map.keyFrameObservations(k.id)) {
        // A point that only `k` sees cannot confirm its pose, so it is placed anew and left out of
        // the count. When its depth yields no point it keeps its old position.
        if (map.mapPointObservationCount(o.mapPointId) <= 1) {
            Eigen::Vector3d p;
            if (o.pointFromDepth(k.pose, map, p))
                map.getMapPoint(o.mapPointId).position = p;
            continue;
        }
        count += map.hasMapPointDescriptors(o.mapPointId) ? 1u : 0u;
    }
    // With a threshold of 10, 14 shared points of which 5 lack descriptors count as 9, and
    // tracking fails.
    return count >=
           (relaxed ? parameters.reRecognitionMinKeyFrameVotes : parameters.trackingMinMapPoints);
}

LinkStatistics scaledLinkStatistics(const Map& map, const KeyFrame& k,
                                    const odometry::ParametersSlam& parameters) {
    LinkStatistics s{};
    if (k.previous != nullptr && map.hasOdometryLink(k.previous->id, k.id))
        s = map.getOdometryLink(k.previous->id, k.id).statistics();
    // `s` is a copy, so the scaling leaves the odometry link in the map as it was.
    for (float& v : s)
        v *= parameters.loopClosureLinkStatisticsScale;
    return s;
}

void removeOrMergeKeyFrame(Map& map, int next, const KeyFrame& k) {
    const KeyFrame* p = k.previous;
    if (p != nullptr && map.hasOdometryLink(p->id, k.id) && map.hasOdometryLink(k.id, next))
        mergeOdometryLinks(p->id, k.id, next, map);
    else
        map.removeKeyFrame(k.id, false);
}

VioIcpOutcome refineVioLinkByIcp(Map& map, ICP* icp, const odometry::ParametersSlam& parameters,
                                 KeyFrame& k) {
    VioIcpOutcome o;
    // Depends on `k` and the settings but not on the previous key frame, so a caller can still use
    // ICP for loops when the odometry link cannot be refined.
    o.available = icp != nullptr && parameters.icpEnabled && k.pointCloud != nullptr &&
                  !k.pointCloud->positions.empty();
    if (!o.available)
        return o;
    const KeyFrame* p = k.previous;
    if (p == nullptr || p->pointCloud == nullptr || p->pointCloud->positions.empty() ||
        !parameters.icpRefineVioTransform)
        return o;
    o.used = true;
    o.result = icp->refineVioTransform(map, *p, k);
    if (!o.result.success)
        return o;
    // The link runs from `p` to `k`, opposite to the transform, hence the inverse. With `p` at x =
    // 2, no rotation and a transform of +1, `k` lands at x = 3 and the link holds -1. The
    // statistics are handed back unchanged.
    if (OdometryLink* link = map.findOdometryLink(p->id, k.id))
        link->setRelativePose(util::SE3::inverse(o.result.transform), link->statistics());
    k.pose = util::SE3::compose(p->pose, o.result.transform);
    o.refined = true;
    return o;
}

bool relocalize(TrackingContext& c, KeyFrame& k, const Camera& camera, bool icpAvailable,
                bool& poseCorrected, const cv::Mat* debugImage, LoopClosureResult& loop) {
    const util::SE3 savedPose = k.pose;
    const util::SE3 savedVioPose = k.vioPose;
    TrackingState& s = *c.state;
    ReRecognition::Result& r = *c.reRecognitionResult;
    if (s.everLocalized) {
        c.reRecognition->matchMapPointsOutsideLocalMap(*c.map, k, camera, false, true, r);
        if (r.matches.empty()) {
            // Counted before the limit is tested, so with a limit of 3 the third empty search in a
            // row calls the localizer within the same step.
            ++s.reRecognitionFailures;
        } else {
            // Any match restarts the count, even when the pose check then rejects the pose.
            s.reRecognitionFailures = 0;
            if (wantsImage(c, kDebugReRecognition, debugImage))
                c.debugPublisher->publishImage(kDebugReRecognition,
                                               c.reRecognition->debugImage(*debugImage));
            mergeRecognized(c, k);
            if (checkRelocalizedPose(c, k, icpAvailable, poseCorrected, loop))
                return true;
        }
    }
    if (!s.everLocalized || s.reRecognitionFailures >= c.parameters->relocalizationFailureLimit) {
        // Writes into the same result object that re-recognition used, so the merge and the check
        // below work on the localizer's answer.
        if (c.localizer->localize(*c.map, camera, r)) {
            mergeRecognized(c, k);
            if (wantsImage(c, kDebugLocalization, debugImage))
                c.debugPublisher->publishImage(kDebugLocalization,
                                               c.localizer->debugImage(*debugImage));
            if (checkRelocalizedPose(c, k, icpAvailable, poseCorrected, loop))
                return true;
        }
    }
    // A rejected attempt may already have moved `k`, so both poses go back to what the candidate
    // came with.
    k.pose = savedPose;
    k.vioPose = savedVioPose;
    return false;
}

void detectLoopClosure(TrackingContext& c, KeyFrame& k, const Camera& camera,
                       const cv::Mat* debugImage, bool icpAvailable, LoopClosureResult& loop) {
    if (c.debugPublisher != nullptr)
        c.debugPublisher->setLoopClosureStage(0);
    ReRecognition::Result& r = *c.reRecognitionResult;
    c.reRecognition->matchMapPointsOutsideLocalMap(*c.map, k, camera, false, true, r);
    if (r.matches.empty())
        return;
    if (wantsImage(c, kDebugReRecognition, debugImage))
        c.debugPublisher->publishImage(kDebugReRecognition,
                                       c.reRecognition->debugImage(*debugImage));
    if (!c.parameters->loopClosure || r.keyFrame == nullptr)
        return;
    // Looked up again by id, so that the loop is closed with the map's own key frame or not at
    // all.
    loop.keyFrame = c.map->findKeyFrame(r.keyFrame->id, false);
    if (loop.keyFrame == nullptr)
        return;
    util::SE3 corrected;
    // Stays null without ICP; the optimiser then gets the matches but no measured pose for `k`.
    const util::SE3* target = nullptr;
    if (icpChecksPoses(c, icpAvailable)) {
        loop.icpUsed = true;
        // A loop that ICP does not confirm is given up here with `loop.found` still false, which
        // lets closeLoop go on to proximity.
        if (!refineLoopClosurePose(c, k, loop, corrected))
            return;
        target = &corrected;
    } else {
        loop.icpUsed = false;
    }
    loop.found = c.loopClosureOptimizer->closeLoop(
        *c.map, k, *loop.keyFrame, target, r.matches, true,
        static_cast<int>(c.parameters->loopClosureMaxKeyFrameGap), *c.loopClosureStats);
    if (c.debugPublisher != nullptr)
        c.debugPublisher->setLoopClosureStage(loop.found ? 7 : 6);
}

void closeLoop(TrackingContext& c, KeyFrame& k, const Camera& camera, const cv::Mat* debugImage,
               bool icpAvailable, bool& poseCorrected, LoopClosureResult& loop) {
    detectLoopClosure(c, k, camera, debugImage, icpAvailable, loop);
    if (loop.found) {
        poseCorrected = true;
        if (c.parameters->createLoopClosureLinks) {
            // Both branches express `k` in the old key frame's coordinates. With the old one at x
            // = 10 and `k` at x = 10.5, both unrotated, the link holds +0.5.
            const util::SE3 relative =
                loop.icpUsed ? loop.icpResult.transform
                             : util::SE3::compose(util::SE3::inverse(loop.keyFrame->pose), k.pose);
            addLink(*c.map, k, *loop.keyFrame, relative, *c.parameters);
        }
        return;
    }
    if (icpAvailable && c.icp != nullptr && c.parameters->icpProximityDetection) {
        loop.proximityAttempted = true;
        detectProximityLoop(c, k, loop);
        if (loop.proximityFound) {
            poseCorrected = true;
            if (c.parameters->createLoopClosureLinks)
                addLink(*c.map, k, *loop.proximityKeyFrame, loop.proximityResult.transform,
                        *c.parameters);
        }
        return;
    }
    loop.proximityAttempted = false;
}

void detectProximityLoop(TrackingContext& c, KeyFrame& k, LoopClosureResult& loop) {
    const KeyFrame* found = nullptr;
    // `found` is filled by ICP, which picks the old key frame itself; a success counts only
    // together with a non-null `found`.
    loop.proximityResult = c.icp->proximityDetection(*c.map, found, k);
    loop.proximityKeyFrame = found;
    if (!loop.proximityResult.success || found == nullptr)
        return;
    const util::SE3 pose = util::SE3::compose(found->pose, loop.proximityResult.transform);
    // A separate object, dropped on return, so that the statistics detectLoopClosure gathered for
    // publication are not overwritten.
    DebugPublisher::CurrentLoopClosureStats fresh;
    const std::vector<cv::DMatch> noMatches;
    loop.proximityFound = c.loopClosureOptimizer->closeLoop(
        *c.map, k, *found, &pose, noMatches, true,
        static_cast<int>(c.parameters->loopClosureMaxKeyFrameGap), fresh);
}

bool refineLoopClosurePose(TrackingContext& c, KeyFrame& k, LoopClosureResult& loop,
                           util::SE3& pose) {
    const ReRecognition::Result& r = *c.reRecognitionResult;
    loop.keyFrame = r.keyFrame != nullptr ? c.map->findKeyFrame(r.keyFrame->id, false) : nullptr;
    if (loop.keyFrame == nullptr || c.icp == nullptr)
        return false;
    loop.icpResult = c.icp->refineLoopClosureTransform(*c.map, *loop.keyFrame, k, r.pose);
    if (!loop.icpResult.success)
        return false;
    // Written on success only; callers must not read `pose` after a false return.
    pose = util::SE3::compose(loop.keyFrame->pose, loop.icpResult.transform);
    return true;
}

}  // namespace slam
