#include "aft/slam_map_culling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "aft/vio_factor_recoverer.hpp"
#include "aft/vio_map_culling.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/vio_factor.hpp"

namespace aft {

SlamMapCulling::~SlamMapCulling() = default;

namespace {

using slam::KeyFrame;
using slam::Map;

// What counts as "covered by an older key frame" in the stationary pass.
constexpr double kStationaryDistance = 0.15;
constexpr double kStationaryAngleDegrees = 30.0;

bool hasAbsolutePoseSample(const Map& map, int keyFrameId) {
    for (const slam::KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrameId))
        if (s.kind == slam::KeyFramePoseSample::kAbsolutePose)
            return true;
    return false;
}

class SlamMapCullingImpl : public SlamMapCulling {
public:
    SlamMapCullingImpl(const odometry::Parameters& parameters, const slam::VariableIdSet* shared)
        : parameters(parameters),
          shared(shared),
          remover(mapCullingHelpers::createKeyFrameRemover(false, parameters)),
          recoverer(mapCullingHelpers::createVioFactorRecoverer(parameters)) {}

    bool cull(Map& map) override {
        for (;;) {
            bool failed = false;
            if (mergeNext(map, failed))
                continue;
            if (failed)
                return false;
            break;
        }
        removeOlderKeyFrameDescriptors(map);
        if (parameters.slam.removeStationaryKeyFrames && !removeStationaryKeyFrames(map))
            return false;
        return trimToMaxKeyFrames(map);
    }

    void cullMapPoints(Map& map, bool includeNewest) override {
        if (map.keyFrameCount() == 0)
            return;
        if (includeNewest)
            removeWeakMapPoints(map, map.keyFramesReversed().begin()->first, 2);
        const int index = static_cast<int>(parameters.slam.delayFrames) +
                          static_cast<int>(parameters.slam.vioMergeFrameInterval);
        const int id = keyFrameIdAt(map, index);
        if (id != -1)
            removeWeakMapPoints(map, id, parameters.slam.cullingMinObservations);
    }

    void publishDebug(slam::DebugPublisher& publisher) const override {
        recoverer->publishDebug(publisher);
    }

private:
    struct MergeCandidate {
        int id = -1;
        int newerId = -1;
        // The sum of the distances to both neighbours.
        double distance = 0;
    };

    bool isShared(int keyFrameId) const {
        return shared &&
               shared->contains(slam::VariableId{slam::VariableId::kKeyFrame, keyFrameId});
    }

    // Replaces a run of key frames after the anchor by one VIO factor from the
    // anchor to the merge target. False when nothing was merged; `failed`
    // then tells a failed recovery from nothing to do.
    bool mergeNext(Map& map, bool& failed) {
        if (!shared || shared->empty() || map.keyFrameCount() == 0)
            return false;
        updateMergeAnchor(map);
        const int target = mergeTarget(map);
        if (target == -1 || target <= mergeAnchorId)
            return false;
        firstMerge = false;

        int anchor = mergeAnchorId;
        const KeyFrame& a = map.getKeyFrame(anchor, false);
        if (a.previous) {
            const int minimumId = parameters.slam.removeStationaryKeyFrames ? a.previous->id : -1;
            // A stationary anchor adds nothing: merge it away with the run.
            if (!isDistinctKeyFrame(map, a, parameters.slam.stationaryMergeDistance,
                                    parameters.slam.stationaryKeyFrameAngle, minimumId))
                anchor = a.previous->id;
        }

        const KeyFrame& t = map.getKeyFrame(target, false);
        builder.reset(map)
            .addFixedCameras()
            .addKeyFrame(anchor)
            .addKeyFrame(target)
            .addObservedMapPoints(target)
            .addObservedMapPoints(anchor);
        between.clear();
        for (const KeyFrame* k = t.previous; k && k->id > anchor; k = k->previous) {
            builder.addKeyFrame(k->id).addObservedMapPoints(k->id);
            between.push_back(k->id);
        }
        builder.removeWeaklyObservedMapPoints(2).build(slice);

        const bool preIntegration = !parameters.slam.disableImuPreIntegration;
        if (preIntegration) {
            util::SE3 targetPose;
            if (!recoverer->recover(map, slice, anchor, target, factor, &targetPose,
                                    parameters.slam.vioFactorRecoveryFlag)) {
                failed = true;
                return false;
            }
            map.getKeyFrame(target, false).vioPose = targetPose;
        }

        // The links go first in every case: the map refuses to remove a key
        // frame that is still linked on both sides.
        int newer = target;
        for (const int id : between) {
            if (map.hasOdometryLink(id, newer))
                map.removeOdometryLink(id, newer);
            newer = id;
        }
        if (map.hasOdometryLink(anchor, newer))
            map.removeOdometryLink(anchor, newer);
        for (const int id : between)
            map.removeKeyFrame(id, false);
        map.setPreviousKeyFrame(target, anchor);
        if (preIntegration)
            map.addOdometryLink(anchor, target).setVioFactor(factor);
        mergeAnchorId = target;
        return true;
    }

    // The oldest key frame to begin with. An anchor that has meanwhile left
    // the map (trimmed as the oldest, or removed as stationary) hands over to
    // the key frame before it, so that the merged stretch stays merged.
    void updateMergeAnchor(const Map& map) {
        if (mergeAnchorId != -1 && map.findKeyFrame(mergeAnchorId, false))
            return;
        const int lost = mergeAnchorId;
        mergeAnchorId = map.keyFrames().begin()->first;
        if (lost == -1)
            return;
        for (const auto& entry : map.keyFramesReversed()) {
            if (entry.first < lost) {
                mergeAnchorId = entry.first;
                return;
            }
        }
    }

    int mergeTarget(const Map& map) const {
        const int newestFrame = map.keyFramesReversed().begin()->second.frameNumber;
        const int earliestFrame = map.getKeyFrame(mergeAnchorId, false).frameNumber +
                                  static_cast<int>(parameters.slam.vioMergeFrameInterval) -
                                  (firstMerge ? 1 : 0);
        if (parameters.slam.useAbsolutePosePrior) {
            // The oldest absolute sample in reach, so that samples survive.
            int target = -1;
            for (const auto& entry : map.keyFramesReversed()) {
                if (entry.second.frameNumber < earliestFrame)
                    break;
                if (hasAbsolutePoseSample(map, entry.first))
                    target = entry.first;
            }
            return target;
        }
        // The oldest key frame in reach, not the newest: every merge then
        // spans one merge interval, and the loop over merges walks the
        // held-back stretch interval by interval.
        const int latestFrame = newestFrame - static_cast<int>(parameters.slam.delayFrames);
        int target = -1;
        for (const auto& entry : map.keyFramesReversed()) {
            if (entry.second.frameNumber < earliestFrame)
                break;
            if (entry.second.frameNumber <= latestFrame)
                target = entry.first;
        }
        return target;
    }

    // Only the newest key frame is still matched against by descriptors.
    void removeOlderKeyFrameDescriptors(Map& map) {
        bool newest = true;
        for (const auto& entry : map.keyFramesReversed()) {
            if (newest) {
                newest = false;
                continue;
            }
            if (!map.hasKeyFrameDescriptors(entry.first))
                break;
            map.removeKeyFrameDescriptors(entry.first);
        }
    }

    bool removeStationaryKeyFrames(Map& map) {
        const int skip =
            std::max(0, static_cast<int>(parameters.slam.localBundleAdjustmentKeyFrames) - 1);
        for (;;) {
            newestFirst(map);
            bool removed = false;
            for (std::size_t i = static_cast<std::size_t>(skip); i < ids.size(); ++i) {
                const KeyFrame& s = map.getKeyFrame(ids[i], false);
                const KeyFrame* p = s.previous;
                if (p == nullptr || p->id == lastCheckedId)
                    return true;
                if (p->previous && p->previous->id > lastCheckedId)
                    continue;
                if (isShared(p->id))
                    return true;
                lastCheckedId = p->id;
                if (p->previous == nullptr ||
                    isDistinctKeyFrame(map, *p, kStationaryDistance, kStationaryAngleDegrees, 0))
                    return true;
                if (!remover->removeKeyFrame(map, p->id, s.id, -1))
                    return false;
                removed = true;
                break;
            }
            if (!removed)
                return true;
        }
    }

    // Merges away the key frame that adds least, or drops the oldest, until
    // the map is within slam.maxKeyFrames; the oldest shared key frame stays.
    bool trimToMaxKeyFrames(Map& map) {
        const std::size_t maximum = parameters.slam.maxKeyFrames;
        bool droppedOldest = false;
        while (maximum != 0 && map.keyFrameCount() > maximum) {
            const MergeCandidate c = findMergeCandidate(map);
            if (c.id != -1 && c.distance < parameters.slam.mergeDistanceThreshold &&
                c.id != mergeAnchorId) {
                if (!remover->removeKeyFrame(map, c.id, c.newerId, -1))
                    return false;
                // Go on rather than stop after one merge: the map gains
                // more key frames per step than one merge takes away.
                continue;
            }
            const int oldest = map.keyFrames().begin()->first;
            if (isShared(oldest))
                break;
            map.removeKeyFrame(oldest, false);
            droppedOldest = true;
        }
        if (droppedOldest && map.keyFrameCount() > 0) {
            KeyFrame& first = map.keyFrames().begin()->second;
            first.vioPose = first.pose;
        }
        return true;
    }

    // Among the key frames older than the local bundle adjustment's, the one
    // closest to its neighbours, older ones weighing less.
    MergeCandidate findMergeCandidate(const Map& map) const {
        const int minimumIndex = static_cast<int>(parameters.slam.localBundleAdjustmentKeyFrames);
        MergeCandidate best;
        double bestScore = std::numeric_limits<double>::infinity();
        const KeyFrame* newer = nullptr;
        int i = 0;
        for (const auto& entry : map.keyFramesReversed()) {
            const KeyFrame& k = entry.second;
            if (i >= minimumIndex && newer && k.previous && !isShared(k.id)) {
                const double h = (k.pose.translation - k.previous->pose.translation).norm() +
                                 (newer->pose.translation - k.pose.translation).norm();
                const double score = h / std::sqrt(static_cast<double>(i + 2));
                if (score < bestScore) {
                    bestScore = score;
                    best = {k.id, newer->id, h};
                }
            }
            newer = &k;
            ++i;
        }
        return best;
    }

    void removeWeakMapPoints(Map& map, int keyFrameId, int minObservations) {
        weakMapPoints.clear();
        for (const int id : map.observedMapPointIds(keyFrameId))
            if (map.hasMapPointDescriptors(id) &&
                map.mapPointObservationCount(id) <
                    static_cast<std::size_t>(std::max(0, minObservations)))
                weakMapPoints.insert(id);
        if (!weakMapPoints.empty())
            map.removeMapPoints(weakMapPoints);
    }

    void newestFirst(const Map& map) {
        ids.clear();
        for (const auto& entry : map.keyFramesReversed())
            ids.push_back(entry.first);
    }

    const odometry::Parameters& parameters;
    const slam::VariableIdSet* shared;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover;
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer;
    int mergeAnchorId = -1;
    int lastCheckedId = -1;
    bool firstMerge = true;
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    slam::optimization::VioFactor factor;
    slam::IdSet weakMapPoints;
    std::vector<int> between;
    std::vector<int> ids;
};

}  // namespace

std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters& parameters,
                                                     const slam::VariableIdSet* shared) {
    return std::make_unique<SlamMapCullingImpl>(parameters, shared);
}

}  // namespace aft
