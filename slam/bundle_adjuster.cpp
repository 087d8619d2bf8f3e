/*
 * Selects the part of a map that an optimiser may change, runs the optimiser once on it and then
 * cleans the map. Each mode resets one shared builder, fills it and builds the shared slice from
 * it; a selection that is too small ends the run there. Global, local and loop closure runs go on
 * to finish, which merges and cleans, while the VIO run calls the optimiser itself because it
 * skips the merge. Builder and slice outlive the run and answer the queries about it until the
 * next one overwrites them.
 */
#include "slam/bundle_adjuster.hpp"

#include <limits>
#include <set>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"

namespace slam {

BundleAdjuster::~BundleAdjuster() = default;

namespace {

class BundleAdjusterImpl : public BundleAdjuster {
public:
    // In the initialiser list `parameters` is the full set passed in, while the member of that
    // name copies only its slam part. The distance limit comes from the odometry part and is
    // squared here to be compared with squared norms: a limit of 50 becomes 2500.
    BundleAdjusterImpl(const odometry::Parameters& parameters,
                       std::unique_ptr<MapOptimizer> optimizer)
        : parameters(parameters.slam),
          maxDistanceSquared(parameters.odometry.maxTrackPointDistance *
                             parameters.odometry.maxTrackPointDistance),
          optimizer(std::move(optimizer)),
          search(createMapSearch()) {
        mergeContext.rigidPointUpdate = false;
    }

    int localBundleAdjustment(Map& map, int minFreeKeyFrameId,
                              const ScoreFunction& score) override {
        return local(map, minFreeKeyFrameId, score, false);
    }

    int vioBundleAdjustment(Map& map, const std::vector<int>& fixedKeyFrameIds,
                            const ScoreFunction& score) override;

    int globalBundleAdjustment(Map& map) override { return global(map, false); }

    int loopClosureBundleAdjustment(Map& map, const int& loopKeyFrameId) override;

    // Nothing clears this flag again. It also reaches local and VIO calls that fall back to a
    // global run.
    void disableGlobalAnchor() override { globalAnchorDisabled = true; }

    // Membership is read from the builder and the fixed state from the slice. A local run that is
    // switched off returns before the builder is reset, so the answers then still describe the run
    // before it.
    bool hasMapPoint(int id) const override { return builder.hasMapPoint(id); }
    bool isMapPointFixed(int id) const override { return slice.isMapPointFixed(id); }
    bool hasKeyFrame(int id) const override { return builder.hasKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return slice.isKeyFrameFixed(id); }
    bool isAnchorKeyFrame(int id) const override { return id == slice.anchorKeyFrameId; }
    void setOwnerName(const std::string&) override {}
    MapOptimizer& mapOptimizer() override { return *optimizer; }

    // The status is dropped because the slice is built even when the map is too small to optimise.
    // The reference is to the member, so the next run changes what the caller holds.
    const MapSlice& prepareGlobalBundleAdjustment(Map& map) override {
        global(map, true);
        return slice;
    }

private:
    int global(Map& map, bool prepareOnly);
    int local(Map& map, int minFreeKeyFrameId, const ScoreFunction& score, bool prepareOnly);
    void selectCameras(Map& map);
    // Counts what the builder holds at that moment, so weakly observed points have to be removed
    // first.
    bool largeEnough() const {
        return builder.keyFrameCount() >= parameters.bundleAdjustmentMinKeyFrames &&
               builder.mapPointCount() >= parameters.poseOptimizationMinMapPoints;
    }
    int pickFixedNeighbour(const Map& map, const KeyFrame& newest, int fixedCount) const;
    int finish(Map& map);
    void removeOutliersAndUpdateDepths(Map& map);

    const odometry::ParametersSlam parameters;
    const double maxDistanceSquared;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> search;
    bool globalAnchorDisabled = false;
    MapSlice slice;
    MapSlice::Builder builder;
    IdSet touchedMapPoints;
    IdSet geometricOutliers;
    IdSet vioFixedKeyFrames;
    // Ordered, so begin() is the lowest id and equal distances are settled in favour of the lower
    // id.
    std::set<int> covisibleKeyFrames;
    // Pointers into the map's own key frames. Each local run that selects a window refills them,
    // and they are read only before optimisation, while the map is left unchanged.
    std::vector<const KeyFrame*> processedKeyFrames;
    std::vector<std::pair<int, int>> outlierObservations;
    MapSlice::MergeContext mergeContext;
    int status = kNotOptimized;
};

// A map with fewer key frames than fixedCamerasMinKeyFrames gets fixed cameras whatever the id
// list says. From that size on, a first entry of -1 counts as an empty list. With a minimum of 10,
// 9 key frames take the first branch and 10 one of the others.
void BundleAdjusterImpl::selectCameras(Map& map) {
    const std::vector<int>& fixedIds = parameters.fixedCameraIds;
    if (map.keyFrameCount() < parameters.fixedCamerasMinKeyFrames)
        builder.addFixedCameras();
    else if (fixedIds.empty() || fixedIds.front() == -1)
        builder.addCameras(false);
    else
        builder.addCamerasFixingIds(fixedIds);
}

int BundleAdjusterImpl::finish(Map& map) {
    const int result = optimizer->optimize(map, &slice);
    // Any other optimiser result becomes kNotOptimized, which still goes on to the merge and the
    // cleaning; only a failure leaves early.
    status = result == kDecreased || result == kFailed ? result : kNotOptimized;
    if (status == kFailed)
        return status;
    // Source and target are the same map, since the optimiser worked on it directly. The merge
    // comes before the cleaning, which judges points by the final poses and positions.
    mergeContext.source = &map;
    mergeContext.target = &map;
    MapSlice::mergeSubMap(slice, mergeContext);
    removeOutliersAndUpdateDepths(map);
    return status;
}

int BundleAdjusterImpl::global(Map& map, bool prepareOnly) {
    status = kNotOptimized;
    // A marginalisation prior or any landmark rules out holding the oldest key frame, just as
    // disableGlobalAnchor does; the run then names no anchor and fixes no key frame here.
    const bool anchorEligible =
        !globalAnchorDisabled && !map.hasMarginalizationPrior() && map.landmarkCount() == 0;
    builder.reset(map);
    selectCameras(map);
    int anchor = -1;
    bool first = true;
    for (const auto& entry : map.keyFrames()) {
        const int id = entry.first;
        builder.addKeyFrame(id);
        if (first && anchorEligible) {
            // The oldest key frame is held in one of two ways: as the anchor when it has velocity
            // and bias states and pre-integration is on, otherwise by being fixed outright.
            if (map.hasVelocityBias(id) && !parameters.disableImuPreIntegration)
                anchor = id;
            else
                builder.setKeyFrameFixed(id, true);
        }
        first = false;
    }
    MapSlice::Builder::MapPointFilter filter;
    filter.minObservations = int(parameters.bundleAdjustmentMinObservations);
    builder.addMapPoints(filter);
    const bool enough = largeEnough();
    builder.build(slice);
    // The anchor fields belong to the finished slice, so they are set after build.
    slice.fixAnchorOrientation = false;
    slice.anchorKeyFrameId = anchor;
    if (!enough)
        return kNotOptimized;
    // Here kDecreased only says that the slice is ready; no optimiser has run.
    if (prepareOnly)
        return kDecreased;
    return finish(map);
}

// Needs at least one covisible key frame left, as begin() is dereferenced. Does not remove its
// pick; the caller does that and counts it.
int BundleAdjusterImpl::pickFixedNeighbour(const Map& map, const KeyFrame& newest,
                                           int fixedCount) const {
    const int maximum = int(parameters.localBundleAdjustmentFixedKeyFrames);
    // All remaining candidates fit, so the order is irrelevant. Each pick adds one to the count
    // and takes one from the set, so the sum stays the same and this branch holds for the
    // remaining picks.
    if (fixedCount + int(covisibleKeyFrames.size()) <= maximum)
        return *covisibleKeyFrames.begin();
    const auto squared = [](const KeyFrame& a, const KeyFrame& b) {
        return (a.pose.translation - b.pose.translation).cast<float>().squaredNorm();
    };
    int best = *covisibleKeyFrames.begin();
    // Odd counts pick by nearness, even counts by spread. The caller starts at 1, so the first
    // pick made here is the nearest.
    if (fixedCount % 2 == 1) {
        // Nearest to the newest key frame.
        float nearest = std::numeric_limits<float>::infinity();
        for (const int id : covisibleKeyFrames) {
            const float d = squared(map.getKeyFrame(id, false), newest);
            if (d < nearest) {
                nearest = d;
                best = id;
            }
        }
        return best;
    }
    // Farthest from everything processed so far: spreads the fixed ring.
    float farthest = -1;
    for (const int id : covisibleKeyFrames) {
        const KeyFrame& candidate = map.getKeyFrame(id, false);
        float closest = std::numeric_limits<float>::infinity();
        // A candidate is rated by its closest processed key frame. With processed ones at 0 and 10
        // on a line, candidates at 3 and 9 rate 9 and 1 (squared), so 3 is taken.
        for (const KeyFrame* processed : processedKeyFrames)
            closest = std::min(closest, squared(candidate, *processed));
        if (closest > farthest) {
            farthest = closest;
            best = id;
        }
    }
    return best;
}

int BundleAdjusterImpl::local(Map& map, int minFreeKeyFrameId, const ScoreFunction& score,
                              bool prepareOnly) {
    status = kNotOptimized;
    if (!parameters.localBundleAdjustment)
        return kNotOptimized;
    // On this path minFreeKeyFrameId and the score play no part.
    if (map.keyFrameCount() <= parameters.localBundleAdjustmentKeyFrames)
        return global(map, prepareOnly);
    builder.reset(map);
    selectCameras(map);
    const KeyFrame& newest = map.keyFramesReversed().begin()->second;
    covisibleKeyFrames.clear();
    processedKeyFrames.clear();
    search->findNeighborKeyFrames(
        map, newest, [this](int id) { covisibleKeyFrames.insert(id); }, 1);

    int fixedCount = 0;
    int position = 0;
    for (const auto& entry : map.keyFramesReversed()) {
        const KeyFrame& keyFrame = entry.second;
        // Window key frames leave the candidate set, so none can be picked again as a fixed
        // neighbour.
        covisibleKeyFrames.erase(keyFrame.id);
        processedKeyFrames.push_back(&keyFrame);
        // With a window of 3 and ids 10, 9, 8, 7, 6, the first three are free and 7 becomes the
        // fixed boundary. With minFreeKeyFrameId 9 the boundary is already 8. The position test
        // keeps the id limit from fixing the newest.
        if (position >= int(parameters.localBundleAdjustmentKeyFrames) ||
            (position > 0 && keyFrame.id < minFreeKeyFrameId)) {
            builder.addFixedKeyFrame(keyFrame.id);
            fixedCount = 1;
            break;
        }
        builder.addKeyFrame(keyFrame.id).addObservedMapPoints(keyFrame.id);
        ++position;
    }
    // The boundary key frame already counts as one, so a limit of 4 leaves room for 3 neighbours.
    while (fixedCount < int(parameters.localBundleAdjustmentFixedKeyFrames) &&
           !covisibleKeyFrames.empty()) {
        const int pick = pickFixedNeighbour(map, newest, fixedCount);
        builder.addFixedKeyFrame(pick);
        covisibleKeyFrames.erase(pick);
        processedKeyFrames.push_back(&map.getKeyFrame(pick, false));
        ++fixedCount;
    }
    if (score)
        builder.keepBestMapPoints(int(parameters.bundleAdjustmentMaxMapPoints), score);
    // Pruning below can only lower the number of points, so the run ends now. The slice is still
    // built for the queries.
    if (builder.mapPointCount() < parameters.poseOptimizationMinMapPoints) {
        builder.build(slice);
        return kNotOptimized;
    }
    builder.removeWeaklyObservedMapPoints(int(parameters.bundleAdjustmentMinObservations));
    const bool enough = largeEnough();
    builder.build(slice);
    if (!enough)
        return kNotOptimized;
    if (prepareOnly)
        return kDecreased;
    return finish(map);
}

int BundleAdjusterImpl::loopClosureBundleAdjustment(Map& map, const int& loopKeyFrameId) {
    status = kNotOptimized;
    builder.reset(map);
    builder.addFixedCameras();
    for (const auto& entry : map.keyFramesReversed()) {
        const int id = entry.first;
        // Comes before the loop test so that the points seen by the loop key frame take part too.
        // With ids 9, 8, 7, 6 and loop key frame 7, 9 and 8 are free, 7 is fixed and 6 stays out.
        builder.addObservedMapPoints(id);
        if (id == loopKeyFrameId) {
            builder.addFixedKeyFrame(id);
            break;
        }
        builder.addKeyFrame(id);
    }
    builder.removeWeaklyObservedMapPoints(int(parameters.bundleAdjustmentMinObservations));
    const bool enough = largeEnough();
    builder.build(slice);
    if (!enough)
        return kNotOptimized;
    return finish(map);
}

int BundleAdjusterImpl::vioBundleAdjustment(Map& map, const std::vector<int>& fixedKeyFrameIds,
                                            const ScoreFunction& score) {
    // An empty list with a prior goes on below, where the oldest free key frame becomes the
    // anchor.
    if (fixedKeyFrameIds.empty() && !map.hasMarginalizationPrior())
        return global(map, false);
    status = kNotOptimized;
    vioFixedKeyFrames.clear();
    builder.reset(map);
    selectCameras(map);
    for (const int id : fixedKeyFrameIds) {
        builder.addFixedKeyFrame(id);
        vioFixedKeyFrames.insert(id);
    }
    int oldestFree = -1;
    for (const auto& entry : map.keyFramesReversed()) {
        const int id = entry.first;
        if (vioFixedKeyFrames.count(id) != 0)
            continue;
        builder.addKeyFrame(id).addObservedMapPoints(id);
        // From here on the set also holds free ids, so after the loop it no longer tells which key
        // frames are fixed.
        vioFixedKeyFrames.insert(id);
        // The walk goes from newest to oldest, so the last assignment leaves the oldest free id,
        // or -1 when all are fixed.
        oldestFree = id;
    }
    if (score)
        builder.keepBestMapPoints(int(parameters.bundleAdjustmentMaxMapPoints), score);
    // Two observers whatever the parameter: a point seen once in a window
    // only pulls on its one key frame.
    builder.removeWeaklyObservedMapPoints(2);
    const bool enough = largeEnough();
    builder.build(slice);
    if (fixedKeyFrameIds.empty()) {
        slice.anchorKeyFrameId = oldestFree;
        slice.fixAnchorOrientation = false;
    }
    if (!enough)
        return kNotOptimized;
    const int result = optimizer->optimize(map, &slice);
    status = result == kDecreased || result == kFailed ? result : kNotOptimized;
    if (status != kFailed)
        removeOutliersAndUpdateDepths(map);
    return status;
}

void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map& map) {
    touchedMapPoints.clear();
    geometricOutliers.clear();
    // Removed together afterwards: one pass over each key frame's list. The
    // other views of an observation already listed are still tested, which
    // changes nothing, since the observation goes whole.
    outlierObservations.clear();
    optimizer->findReprojectionOutliers(
        map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier)
                return;
            outlierObservations.emplace_back(keyFrameId, mapPointId);
            touchedMapPoints.insert(mapPointId);
        });
    map.removeObservations(outlierObservations);
    for (const VariableId& v : slice.variables) {
        // Removing observations can take a map point with it, so the slice may name points that
        // are gone.
        if (v.kind != VariableId::kMapPoint || !map.hasMapPoint(v.id))
            continue;
        const Eigen::Vector3d& point = map.getMapPoint(v.id).position;
        for (const int keyFrameId : map.observingKeyFrames(v.id)) {
            const KeyFrame& keyFrame = map.getKeyFrame(keyFrameId, true);
            MapPointObservation& observation = map.getObservation(keyFrameId, v.id);
            const util::SE3 toBody = util::SE3::inverse(keyFrame.pose);
            bool firstEntry = true;
            for (const KeyPointReference& keyPoint : observation.keyPoints) {
                // The key frame pose maps body to world and the camera pose body to camera, so
                // this product takes a world point into the camera.
                const util::SE3 toCamera =
                    util::SE3::compose(map.getCamera(keyPoint.cameraId).pose, toBody);
                const Eigen::Vector3d p = util::SE3::transformPoint(toCamera, point);
                // One bad view condemns the whole point. It is only noted here, because its
                // observations are still being walked.
                if (p.z() < 0 || p.squaredNorm() > maxDistanceSquared) {
                    geometricOutliers.insert(v.id);
                    touchedMapPoints.insert(v.id);
                } else if (firstEntry && !observation.useDepth) {
                    // The depth is the distance to the camera centre, not the z coordinate: a
                    // point at (3, 0, 4) gives 5. Only the first key point's camera sets it, and a
                    // measured depth is kept.
                    observation.depth = float(p.norm());
                }
                firstEntry = false;
            }
        }
    }
    // Geometric outliers are always entered in the touched set as well, so this loop reaches them.
    // Clamping the culling limit at 0 matters because a negative value cast to size_t would be
    // huge and remove every touched point.
    for (const int id : touchedMapPoints) {
        if (!map.hasMapPoint(id))
            continue;
        // A point left with fewer observers than map culling keeps would be
        // culled next: it goes now, before it is tracked against.
        if (geometricOutliers.count(id) != 0 ||
            map.mapPointObservationCount(id) <
                std::size_t(std::max(0, parameters.cullingMinObservations)))
            map.removeMapPoint(id);
    }
}

}  // namespace

std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters& parameters) {
    return createBundleAdjuster(parameters, createMapOptimizer(parameters, 0));
}

std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters& parameters,
                                                     std::unique_ptr<MapOptimizer> optimizer) {
    // The optimiser is owned from here on and must not be null, as it is dereferenced without a
    // check.
    return std::make_unique<BundleAdjusterImpl>(parameters, std::move(optimizer));
}

}  // namespace slam
