/*
 * Takes key frames out of a map while keeping their constraints, either as one merged link between
 * the neighbours or as a marginalisation prior, and copies key frames, map points and links
 * between maps. The removal methods first compute the replacement into member storage and touch
 * the working map only after that has succeeded. The full marginalizer carries a second map from
 * call to call, fills it from the working map, solves there and hands the resulting prior back.
 * Because members hold intermediate results, one instance serves one call at a time.
 */
#include "aft/map_culling_helpers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "aft/imu_factor_merger.hpp"
#include "aft/map_maintenance_checks.hpp"
#include "aft/vio_factor_recoverer.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "slam/map_slice.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace aft {
namespace mapCullingHelpers {

FactorMerger::~FactorMerger() = default;
SimpleMarginalizer::~SimpleMarginalizer() = default;
FullMarginalizer::~FullMarginalizer() = default;

namespace {

// Marginalisation runs on the system's own solver; Ceres cannot.
constexpr int kSystemSolverBackEnd = 2;

using slam::Map;
using slam::VariableId;

// The assignment also copies the previous pointer, which points at a key frame of the source map.
// It is cleared here, and callers that need the chain set it again inside the copy.
void copyKeyFrameRecord(const Map& source, int id, Map& copy) {
    slam::KeyFrame& k = copy.addKeyFrame(id);
    k = source.getKeyFrame(id, false);
    k.previous = nullptr;
}

// Descriptors are not part of the map point record, so they need a copy of their own.
void copyMapPoint(const Map& source, int id, Map& copy) {
    copy.addMapPoint(id) = source.getMapPoint(id);
    if (source.hasMapPointDescriptors(id))
        source.copyMapPointDescriptorsTo(id, copy);
}

void copyCameras(const Map& source, Map& copy) {
    for (const auto& entry : source.cameras())
        if (!copy.hasCamera(entry.first))
            copy.addCamera(entry.first) = entry.second;
}

class FactorMergerImpl : public FactorMerger {
public:
    explicit FactorMergerImpl(const odometry::Parameters& parameters)
        : merger(createImuFactorMerger()), recoverer(createVioFactorRecoverer(parameters)) {}

    // Tries to replace P→K→N by P→N: with links 4→5 and 5→6, removing 5 leaves 4→6. If K has no
    // previous key frame or lacks either link there is nothing to join, and K is simply removed.
    // The null test comes first because the link tests read p->id.
    bool removeKeyFrame(Map& map, int keyFrameId, int nextId, int) override {
        const slam::KeyFrame& k = map.getKeyFrame(keyFrameId, false);
        const slam::KeyFrame* p = k.previous;
        if (p == nullptr || !map.hasOdometryLink(p->id, keyFrameId) ||
            !map.hasOdometryLink(keyFrameId, nextId)) {
            map.removeKeyFrame(keyFrameId, false);
            return true;
        }
        const int previousId = p->id;
        const slam::OdometryLink& first = map.getOdometryLink(previousId, keyFrameId);
        const slam::OdometryLink& second = map.getOdometryLink(keyFrameId, nextId);
        bool merged = false;
        // One VIO factor is enough to take this branch, since the plain merge below accepts only
        // two recovered IMU factors. The recoverer works on a slice of the map around K instead of
        // on the two links alone.
        if (first.kind() == slam::OdometryLink::kVioFactor ||
            second.kind() == slam::OdometryLink::kVioFactor) {
            builder.reset(map)
                .addFixedCameras()
                .addKeyFrame(previousId)
                .addKeyFrame(nextId)
                .addKeyFrame(keyFrameId)
                .addObservedMapPoints(keyFrameId)
                .removeWeaklyObservedMapPoints(2)
                .build(slice);
            merged = recoverer->recover(map, slice, previousId, nextId, vioFactor, nullptr, false);
            if (merged)
                result.setVioFactor(vioFactor);
        } else {
            util::check(first.kind() == slam::OdometryLink::kRecoveredImuFactor &&
                            second.kind() == slam::OdometryLink::kRecoveredImuFactor,
                        kCheckMiddleLinkKind);
            merged = mergeImuFactors(map, *p, k, map.getKeyFrame(nextId, false), first, second);
        }
        if (!merged) {
            util::warn("unexpected IMU factor merge failure");
            return false;
        }
        // From here on nothing can return false. The new link already sits in result, apart from
        // the map, so the two old links and K can go before it is added.
        map.removeOdometryLink(previousId, keyFrameId);
        map.removeOdometryLink(keyFrameId, nextId);
        map.removeKeyFrame(keyFrameId, false);
        map.addOdometryLink(previousId, nextId) = result;
        return true;
    }

private:
    bool mergeImuFactors(const Map& map, const slam::KeyFrame& p, const slam::KeyFrame& k,
                         const slam::KeyFrame& n, const slam::OdometryLink& first,
                         const slam::OdometryLink& second) {
        // The merge needs the velocity and bias state of all three key frames. If one is missing,
        // the caller warns and K stays in the map.
        if (!map.hasVelocityBias(p.id) || !map.hasVelocityBias(k.id) || !map.hasVelocityBias(n.id))
            return false;
        // The last value is the time from P to N, across both factors. It is subtracted in double
        // and only then narrowed, so large time stamps do not cost precision: 10000.25 − 10000
        // gives exactly 0.25.
        const ImuFactorMergeRequest<NonLinearRecoveredImuFactor> request{
            first.recoveredImuFactor(),
            second.recoveredImuFactor(),
            p.pose,
            k.pose,
            n.pose,
            map.getVelocityBias(p.id).values,
            map.getVelocityBias(k.id).values,
            map.getVelocityBias(n.id).values,
            static_cast<float>(n.time - p.time)};
        if (!merger->mergeRecovered(request, imuFactor))
            return false;
        result.setRecoveredImuFactor(imuFactor);
        return true;
    }

    std::unique_ptr<ImuFactorMerger> merger;
    std::unique_ptr<VioFactorRecoverer> recoverer;
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    NonLinearRecoveredImuFactor imuFactor;
    slam::optimization::VioFactor vioFactor;
    slam::OdometryLink result;
};

class SimpleMarginalizerImpl : public SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters& parameters)
        : damping(parameters.slam.marginalizationDamping),
          optimizer(slam::createMapOptimizer(parameters, kSystemSolverBackEnd)) {}

    // Works directly on the working map, at the values it holds now. Both failure exits come
    // before the first change to the map.
    bool marginalize(Map& map, int keyFrameId, int nextId, int) override {
        builder.reset(map)
            .addFixedCameras()
            .addKeyFrame(nextId)
            .addKeyFrame(keyFrameId)
            .build(slice);
        // The same list tells the optimizer what to retain and later names the variables of the
        // prior, so it must not change in between.
        keep.assign(1, VariableId{VariableId::kKeyFrame, nextId});
        if (!optimizer->marginalize(map, &slice, keep, damping, prior)) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        // The old prior goes only once the new one is known to be usable.
        if (!prior.toJacobianForm())
            return false;
        // When key frames are removed in chain order, the old prior is the one the last call put
        // on what is now K: removing 3 leaves a prior on 4, and removing 4 replaces it by one on
        // 5. It is therefore cleared before K goes.
        if (map.hasMarginalizationPrior())
            map.clearMarginalizationPrior();
        map.removeKeyFrame(keyFrameId, false);
        map.setMarginalizationPrior(prior, keep);
        return true;
    }

private:
    const float damping;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<VariableId> keep;
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    slam::MarginalizationPrior prior;
};

class FullMarginalizerImpl : public FullMarginalizer {
public:
    explicit FullMarginalizerImpl(const odometry::Parameters& parameters)
        : damping(parameters.slam.marginalizationDamping),
          optimizer(slam::createMapOptimizer(parameters, kSystemSolverBackEnd)),
          fejMap(slam::createMap()),
          search(slam::createMapSearch()) {}

    // Copies K's surroundings into the first-estimate map, marginalises K there, then brings the
    // working map in line. A failure can only come before rebuildFejMap has swapped maps, so the
    // lists of added items still fit fejMap when undoCopy uses them.
    bool marginalize(Map& map, int keyFrameId, int nextId, int anchorId) override {
        copyAdjacentToFejMap(map, keyFrameId, nextId, anchorId);
        if (!marginalizeInFejMap(keyFrameId)) {
            undoCopy();
            return false;
        }
        // Only now does the working map give up what the prior stands for.
        for (const auto& link : movedLinks)
            map.removeOdometryLink(link.first, link.second);
        // K's observations went into the prior, as did the links removed above; a link left in the
        // working map would count twice in later optimisation.
        map.removeKeyFrameObservations(keyFrameId);
        if (map.hasMarginalizationPrior())
            map.clearMarginalizationPrior();
        map.setMarginalizationPrior(fejMap->marginalizationPrior(),
                                    fejMap->marginalizationPriorVariables());
        map.removeKeyFrame(keyFrameId, false);
        return true;
    }

    // Starts the first-estimate map afresh from the prior's key frames, at the values the working
    // map holds now. Without a prior it stays empty. If none of the prior's key frames is found,
    // newest stays −1 and no key frame with an id from 0 up is dropped.
    void refresh(Map& map) override {
        fejMap->clear();
        if (!map.hasMarginalizationPrior())
            return;
        copyCameras(map, *fejMap);
        int newest = -1;
        for (const VariableId& v : map.marginalizationPriorVariables()) {
            if (v.kind != VariableId::kKeyFrame || !map.findKeyFrame(v.id, false))
                continue;
            copyKeyFrame(map, v.id, *fejMap);
            newest = std::max(newest, v.id);
        }
        fejMap->setMarginalizationPrior(map.marginalizationPrior(),
                                        map.marginalizationPriorVariables());
        removed.clear();
        // The break relies on ascending ids. With a prior on 3 and 5 and key frames 2 to 6, newest
        // is 5: key frames 2 and 4 are dropped, as are the links ending at 5 or earlier, while 5→6
        // stays.
        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& f = entry.second;
            if (f.id > newest)
                break;
            if (!fejMap->findKeyFrame(f.id, false))
                removed.push_back(f.id);
            if (f.previous && map.hasOdometryLink(f.previous->id, f.id))
                linksToDrop.emplace_back(f.previous->id, f.id);
        }
        // Removal waits until the loop over the key frames is done, so that the container does not
        // change under the iteration.
        for (const auto& link : linksToDrop)
            map.removeOdometryLink(link.first, link.second);
        linksToDrop.clear();
        for (const int id : removed)
            map.removeKeyFrame(id, false);
    }

    // rebuildFejMap swaps the two maps, so a reference obtained before a successful marginalize no
    // longer names the current first-estimate map.
    const Map& firstEstimateMap() const override { return *fejMap; }

private:
    // Copies K and its neighbours up to the anchor, the links between them
    // and K's new map points into the first-estimate map; remembers what it
    // added and which links of the working map are now represented there.
    void copyAdjacentToFejMap(const Map& map, int keyFrameId, int nextId, int anchorId) {
        addedKeyFrames.clear();
        addedMapPoints.clear();
        movedLinks.clear();
        // Needed only for an empty map, because rebuildFejMap carries the cameras along.
        if (fejMap->keyFrameCount() == 0)
            copyCameras(map, *fejMap);
        const slam::KeyFrame& k = map.getKeyFrame(keyFrameId, false);
        adjacent.clear();
        adjacent.insert(keyFrameId);
        if (k.previous && map.hasOdometryLink(k.previous->id, keyFrameId))
            adjacent.insert(k.previous->id);
        // An id of −1 means there is no next key frame. One beyond the anchor stays out: with
        // anchor 5, key frame 6 is not taken even if linked to K.
        if (nextId != -1 && nextId <= anchorId && map.hasOdometryLink(keyFrameId, nextId))
            adjacent.insert(nextId);
        search->findNeighborKeyFrames(
            map, k,
            [&](int id) {
                if (id <= anchorId)
                    adjacent.insert(id);
            },
            1);

        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& f = entry.second;
            // True only for a key frame copied in this call. One that is already present is not
            // copied again, which preserves its first-estimate values.
            const bool inSet = adjacent.contains(f.id) && !fejMap->findKeyFrame(f.id, false);
            if (inSet) {
                copyKeyFrame(map, f.id, *fejMap);
                for (const slam::KeyFramePoseSample& s : map.keyFramePoseSamples(f.id))
                    fejMap->addKeyFramePoseSample(f.id) = s;
                addedKeyFrames.push_back(f.id);
            }
            const slam::KeyFrame* e = f.previous;
            // A link is copied when at least one end is new and both ends are now present. A link
            // between two older key frames is passed over. The previous key frame must have been
            // visited already, so this too depends on ascending order.
            if (e == nullptr || !(inSet || newlyAdded(e->id)) ||
                !map.hasOdometryLink(e->id, f.id) || !fejMap->findKeyFrame(e->id, false) ||
                !fejMap->findKeyFrame(f.id, false))
                continue;
            fejMap->setPreviousKeyFrame(f.id, e->id);
            fejMap->addOdometryLink(e->id, f.id) = map.getOdometryLink(e->id, f.id);
            movedLinks.emplace_back(e->id, f.id);
        }
        for (const int mapPointId : map.observedMapPointIds(keyFrameId)) {
            // A point that is still present from the preceding call is not used again; its earlier
            // observations are already in the prior.
            if (fejMap->hasMapPoint(mapPointId))
                continue;
            copyMapPoint(map, mapPointId, *fejMap);
            addedMapPoints.push_back(mapPointId);
            for (const int observer : map.observingKeyFrames(mapPointId))
                if (fejMap->findKeyFrame(observer, false))
                    fejMap->addObservation(observer, mapPointId) =
                        map.getObservation(observer, mapPointId);
        }
    }

    bool newlyAdded(int id) const {
        return std::find(addedKeyFrames.begin(), addedKeyFrames.end(), id) != addedKeyFrames.end();
    }

    // Takes back what copyAdjacentToFejMap added, so that a failed attempt
    // leaves the first-estimate map as it was.
    void undoCopy() {
        for (const auto& link : movedLinks)
            fejMap->removeOdometryLink(link.first, link.second);
        for (const int id : addedMapPoints)
            if (fejMap->hasMapPoint(id))
                fejMap->removeMapPoint(id);
        // Key frames were added in ascending order and leave in reverse, so a new one goes before
        // the new one it follows.
        for (auto it = addedKeyFrames.rbegin(); it != addedKeyFrames.rend(); ++it)
            fejMap->removeKeyFrame(*it, false);
    }

    // Everything but K's state and the map points is listed in keep, so these are what gets
    // eliminated. The old map, with its observations and links, is given up only after the prior
    // has been converted successfully.
    bool marginalizeInFejMap(int keyFrameId) {
        keep.clear();
        builder.reset(*fejMap).addFixedCameras();
        for (const auto& entry : fejMap->keyFrames()) {
            if (entry.first == keyFrameId)
                continue;
            builder.addKeyFrame(entry.first);
            keep.push_back({VariableId::kKeyFrame, entry.first});
        }
        builder.addKeyFrame(keyFrameId);
        slam::MapSlice::Builder::MapPointFilter observed;
        // Leaves out the points that rebuildFejMap carried over without observations, as they
        // constrain nothing.
        observed.minObservations = 1;
        builder.addMapPoints(observed).build(slice);
        if (!optimizer->marginalize(*fejMap, &slice, keep, damping, prior)) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        if (!prior.toJacobianForm())
            return false;
        // The rebuilt map has no prior and still contains K, since all key frames are copied.
        // Hence the prior is set without clearing an old one, and K is removed afterwards.
        rebuildFejMap();
        fejMap->setMarginalizationPrior(prior, keep);
        fejMap->removeKeyFrame(keyFrameId, false);
        return true;
    }

    // Keeps the values of the first-estimate map but none of its
    // observations and links: the new prior stands for them.
    void rebuildFejMap() {
        if (!spare)
            spare = slam::createMap();
        spare->clear();
        for (const auto& entry : fejMap->keyFrames())
            copyKeyFrame(*fejMap, entry.first, *spare);
        // Points used in this call have observations and are carried over without them. Points
        // carried over by the call before have none left and drop out here.
        for (const auto& entry : fejMap->mapPoints())
            if (fejMap->mapPointObservationCount(entry.first) > 0)
                copyMapPoint(*fejMap, entry.first, *spare);
        copyCameras(*fejMap, *spare);
        std::swap(spare, fejMap);
    }

    const float damping;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::unique_ptr<Map> fejMap;
    // Null until the first rebuild; afterwards it holds the map from before the last swap until
    // the next rebuild clears it.
    std::unique_ptr<Map> spare;
    std::unique_ptr<slam::MapSearch> search;
    std::vector<VariableId> keep;
    absl::flat_hash_set<int> adjacent;
    std::vector<int> addedKeyFrames;
    std::vector<int> addedMapPoints;
    std::vector<std::pair<int, int>> movedLinks;
    std::vector<std::pair<int, int>> linksToDrop;
    std::vector<int> removed;
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    slam::MarginalizationPrior prior;
};

}  // namespace

// Velocity and bias are stored in the map beside the key frame record. Pose samples, observations
// and links are not copied; callers add those they need.
void copyKeyFrame(const Map& source, int id, Map& copy) {
    copyKeyFrameRecord(source, id, copy);
    if (source.hasVelocityBias(id))
        copy.addVelocityBias(id) = source.getVelocityBias(id);
}

std::unique_ptr<FactorMerger> createFactorMerger(const odometry::Parameters& parameters) {
    return std::make_unique<FactorMergerImpl>(parameters);
}

std::unique_ptr<SimpleMarginalizer> createSimpleMarginalizer(
    const odometry::Parameters& parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

std::unique_ptr<FullMarginalizer> createFullMarginalizer(const odometry::Parameters& parameters) {
    return std::make_unique<FullMarginalizerImpl>(parameters);
}

}  // namespace mapCullingHelpers

// Cameras and map points go in before the key frames, because an observation is added only if its
// map point is present.
void mergeVioMapUpdate(slam::Map& slamMap, const slam::Map& update) {
    for (const auto& entry : update.cameras())
        if (!slamMap.hasCamera(entry.first))
            slamMap.addCamera(entry.first) = entry.second;
    for (const auto& entry : update.mapPoints())
        if (!slamMap.hasMapPoint(entry.first))
            mapCullingHelpers::copyMapPoint(update, entry.first, slamMap);
    for (const auto& entry : update.keyFrames()) {
        const int id = entry.first;
        // A known key frame is skipped as a whole, so observations or samples that the update adds
        // to it are not taken over.
        if (slamMap.findKeyFrame(id, false))
            continue;
        const slam::KeyFrame& source = entry.second;
        slam::KeyFrame& copy = slamMap.addKeyFrame(id);
        copy = source;
        copy.previous = nullptr;
        // The chain is tied to the SLAM map's own key frame. If that map lacks the previous one,
        // the new key frame enters without predecessor or link.
        if (source.previous) {
            const int previousId = source.previous->id;
            if (slamMap.findKeyFrame(previousId, false)) {
                slamMap.setPreviousKeyFrame(id, previousId);
                if (update.hasOdometryLink(previousId, id) &&
                    !slamMap.hasOdometryLink(previousId, id))
                    slamMap.addOdometryLink(previousId, id) =
                        update.getOdometryLink(previousId, id);
            }
        }
        if (update.hasVelocityBias(id))
            slamMap.addVelocityBias(id) = update.getVelocityBias(id);
        for (const slam::KeyFramePoseSample& s : update.keyFramePoseSamples(id))
            slamMap.addKeyFramePoseSample(id) = s;
        for (const slam::MapPointObservation& o : update.keyFrameObservations(id)) {
            if (!slamMap.hasMapPoint(o.mapPointId))
                continue;
            slamMap.addObservation(id, o.mapPointId) = o;
        }
    }
}

}  // namespace aft
