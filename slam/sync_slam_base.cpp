/*
 * Runs the bundle adjustments of a SLAM driver on the map it owns and steers which map points they
 * pick. optimizeMap chooses the adjuster call by mode; local and VIO runs hand over
 * mapPointPriority, which leads to mapPointScore and notes every scored point in
 * consideredMapPoints. Unless the run failed, updateHistory turns that set into mapPointHistory,
 * which feeds the scores of later runs. The set, the history and optimizationCount depend on each
 * other, so their order within a run matters.
 */
#include "slam/sync_slam_base.hpp"

#include <cstdint>
#include <iterator>

#include "util/error.hpp"

namespace slam {

SyncSlamBase::SyncSlamBase(const char* name, const odometry::Parameters& parameters,
                           DebugPublisher* debugPublisher)
    : SyncSlamBase(name, parameters, debugPublisher,
                   [](const odometry::Parameters& p) { return createBundleAdjuster(p); }) {}

// Members are initialised in declaration order, so the parameters are already copied when
// slamParameters takes an address inside them and the adjuster is built from them. The this->
// matters: the plain name means the constructor argument, which may not outlive the call.
SyncSlamBase::SyncSlamBase(
    const char* name, const odometry::Parameters& parameters, DebugPublisher* debugPublisher,
    const std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)>&
        makeBundleAdjuster)
    : name(name),
      parameters(parameters),
      slamParameters(&this->parameters.slam),
      debugPublisher(debugPublisher),
      bundleAdjuster(makeBundleAdjuster(this->parameters)),
      map(createMap()) {
    if (!slamParameters->optimizedCalibrationPath.empty())
        calibrationValidator = createOptimizedCalibrationValidator(this->parameters);
    mapPointPriority = [this](int mapPointId, const MapSlice::Builder& builder) {
        return mapPointScore(mapPointId, builder);
    };
}

SyncSlamBase::~SyncSlamBase() = default;

int SyncSlamBase::optimizeMap(const MapOptimizationArgs& args) {
    MapOptimizer& optimizer = bundleAdjuster->mapOptimizer();
    // Counts the call even when the check below returns early, so the ages in mapPointScore grow
    // with requested runs, not completed ones.
    ++optimizationCount;
    consideredMapPoints.clear();
    int mode = args.mode;
    if (mode == 0 && !slamParameters->localBundleAdjustment)
        return BundleAdjuster::kNotOptimized;
    if (mode == 0 && slamParameters->globalBundleAdjustmentOnly)
        mode = 1;

    int status = BundleAdjuster::kNotOptimized;
    switch (mode) {
        case 0:
            status =
                bundleAdjuster->localBundleAdjustment(*map, chooseLocalCentre(), mapPointPriority);
            break;
        case 1:
            status = bundleAdjuster->globalBundleAdjustment(*map);
            break;
        case 2: {
            static const std::vector<int> none;
            status = bundleAdjuster->vioBundleAdjustment(
                *map, args.keyFrameIds ? *args.keyFrameIds : none, mapPointPriority);
            break;
        }
        case 3: {
            const int loopKeyFrameId = args.loopClosureKeyFrame ? args.loopClosureKeyFrame->id : -1;
            status = bundleAdjuster->loopClosureBundleAdjustment(*map, loopKeyFrameId);
            break;
        }
        default:
            util::throwInternalError(kCheckMapOptimizationMode);
    }

    if (status == BundleAdjuster::kDecreased && calibrationValidator)
        calibrationValidator->addSnapshot(*map);
    if (status != BundleAdjuster::kFailed)
        updateHistory();
    bundleAdjuster->setOwnerName(name ? name : "");
    debugObservations.clear();
    optimizer.forEachDebugObservation(
        *map, [this](const MapOptimizer::DebugObservation& o) { debugObservations.push_back(o); });
    return status;
}

bool SyncSlamBase::writeCalibrationValidation() {
    if (!calibrationValidator || slamParameters->optimizedCalibrationPath.empty() ||
        parameters.calibrationJson.empty())
        return false;
    if (!slamParameters->calibrationValidationFinal &&
        !slamParameters->calibrationValidationPeriodic)
        return false;
    return calibrationValidator->finish();
}

// Walks from the newest key frame back towards the current centre. With centre 5, chain 8, 7, 6, 5
// and depth 4, it passes 8 and 7 and stops at 6, whose predecessor is 5: the centre stays 5 while
// the repeats are within the limit, then moves to 6. With depth 1 it passes only 8 and takes 7, so
// depth bounds how far the centre trails the newest. An empty map leaves the centre unchanged.
int SyncSlamBase::chooseLocalCentre() {
    const int repeatLimit =
        static_cast<int>(slamParameters->localBundleAdjustmentCenterRepeatLimit);
    const int depth = static_cast<int>(slamParameters->localBundleAdjustmentCenterDepth);
    const int current = localCentre;
    int centre = current;
    if (repeatLimit == 0) {
        centre = -1;
    } else {
        int passed = 0;
        for (const auto& entry : map->keyFramesReversed()) {
            const KeyFrame& k = entry.second;
            // The start of the chain, the end of the search, or the centre itself.
            if (!k.previous || passed == depth || k.id == current) {
                centre = k.id;
                break;
            }
            const int previousId = k.previous->id;
            if (previousId > current) {
                ++passed;
                continue;
            }
            if (previousId == current) {
                ++localCentreRepeats;
                centre = localCentreRepeats <= repeatLimit ? current : k.id;
            } else {
                // The predecessor is already older than the current centre, so the links do not
                // lead to it and the walk settles here.
                centre = k.id;
            }
            break;
        }
    }
    // The first use of a centre counts as 1. With a limit of 2 it survives one more counted run
    // and gives way on the next; runs where the centre is itself the newest key frame are not
    // counted.
    if (centre != current)
        localCentreRepeats = 1;
    localCentre = centre;
    return centre;
}

// Asks the adjuster about the run just finished, so it has to come before the next one. Points
// that were not scored in this run lose their entry, and a run that scores none empties the
// history.
void SyncSlamBase::updateHistory() {
    for (const int id : consideredMapPoints) {
        if (bundleAdjuster->isMapPointFixed(id))
            mapPointHistory[id] = optimizationCount;
    }
    for (auto it = mapPointHistory.begin(); it != mapPointHistory.end();) {
        if (!consideredMapPoints.contains(it->first))
            mapPointHistory.erase(it++);
        else
            ++it;
    }
}

float SyncSlamBase::mapPointScore(int mapPointId, const MapSlice::Builder& builder) {
    consideredMapPoints.insert(mapPointId);
    const MapSlice::Builder::ObservingKeyFrames observers =
        builder.countObservingKeyFrames(mapPointId);
    const auto newest = map->keyFramesReversed();
    const bool seenByNewest = !newest.empty() && observers.count > 0 &&
                              observers.largestKeyFrameId == newest.begin()->first;
    const auto history = mapPointHistory.find(mapPointId);
    const bool recorded = history != mapPointHistory.end();
    const std::int64_t age = recorded ? optimizationCount - history->second : 0;
    // Example: a point seen by the newest key frame, with reference count 3 and 4 observers,
    // recorded at run 12 and scored in run 15, gets 100000 + 30000 + 0 + 40 + 3 = 130043. Without
    // a record it gets 131040, so a recorded point needs an age above 1000 to overtake it. The
    // terms are weights, not strict tiers: a reference count of 10 equals being seen by the
    // newest.
    const std::int64_t score = 100000 * std::int64_t(seenByNewest) +
                               10000 * std::int64_t(observers.largestReferenceCount) +
                               1000 * std::int64_t(!recorded) + 10 * std::int64_t(observers.count) +
                               age;
    return static_cast<float>(score);
}

}  // namespace slam
