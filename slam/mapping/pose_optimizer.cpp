#include "slam/mapping/pose_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"

namespace slam {

PoseOptimizer::~PoseOptimizer() = default;

namespace {

// Tracking places a key frame by the local map, whose points are held fixed,
// and by its odometry link. The odometry keeps revising its tilt after a map
// point was placed; a prior at the key frame's own odometry pose or gravity
// direction would then pull it off the map by the revised angle times the
// scene depth. Those priors stay with the map optimisation, where the points
// are free to follow.
odometry::Parameters trackingParameters(const odometry::Parameters& parameters) {
    odometry::Parameters p = parameters;
    p.slam.useVioAbsolutePrior = false;
    p.slam.gravityPriorSigma = 0.0f;
    return p;
}

class PoseOptimizerImpl : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters& parameters)
        : parameters(parameters),
          slam(this->parameters.slam),
          optimizer(createMapOptimizer(this->parameters, 0)),
          trackingOptimizer(createMapOptimizer(trackingParameters(this->parameters), 0)),
          scratch(createMap()) {
        context.rigidPointUpdate = true;
    }

    bool optimizePose(Map& map, KeyFrame& keyFrame, bool linkOnly) override {
        if (map.findKeyFramePoseSample(keyFrame.id, KeyFramePoseSample::kAbsolutePose) != nullptr)
            return optimizeAllPoses(map);
        return optimizeAgainstLocalMap(map, keyFrame, linkOnly);
    }

    cv::Mat debugImage(const Map&, const cv::Mat& image, const KeyFrame&) const override {
        return image.clone();
    }

    bool isDebugEnabled() const override { return false; }

    bool isOutlier(int mapPointId) const override { return outliers.contains(mapPointId); }
    // The scratch map holds the last problem's copy of the map.
    bool containsMapPoint(int mapPointId) const override {
        return scratch->hasMapPoint(mapPointId);
    }

private:
    bool optimizeAllPoses(Map& map) {
        builder.reset(map).addFixedCameras().addAllKeyFrames(true).build(slice);
        MapSlice::copySubMap(slice, map, *scratch);
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed)
            return false;
        context.source = scratch.get();
        context.target = &map;
        context.minTranslation = 0.01f;
        context.minRotationDegrees = 1.0f;
        // Each pass moves the points of the key frames it moved; a set left
        // from an earlier pass would hold those points still.
        context.updatedMapPoints.clear();
        MapSlice::mergeSubMap(slice, context);
        return true;
    }

    bool optimizeAgainstLocalMap(Map& map, KeyFrame& keyFrame, bool linkOnly) {
        builder.reset(map).addFixedCameras().addKeyFrame(keyFrame.id);
        if (keyFrame.previous != nullptr)
            builder.addFixedKeyFrame(keyFrame.previous->id);
        const bool usePoints = slam.createVioMapPoints && !linkOnly;
        if (usePoints)
            builder.addFilteredObservedMapPoints(keyFrame.id, {true, 2, 1});
        builder.build(slice);
        MapSlice::copySubMap(slice, map, *scratch);
        KeyFrame& copy = scratch->getKeyFrame(keyFrame.id, true);
        if (usePoints && scratch->mapPointCount() < slam.poseOptimizationMinMapPoints)
            return false;
        if (trackingOptimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed)
            return false;
        if (!linkOnly && !removeOutliersAndCheckSuccess(map))
            return false;
        keyFrame.pose = copy.pose;
        return true;
    }

    bool removeOutliersAndCheckSuccess(Map& map) {
        outliers.clear();
        std::size_t inliers = 0;
        removals.clear();
        trackingOptimizer->findReprojectionOutliers(
            map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
                if (!outlier) {
                    ++inliers;
                    return;
                }
                outliers.insert(mapPointId);
                removals.emplace_back(keyFrameId, mapPointId);
            });
        // Removed after the walk: the callback reads the map's observations.
        for (const auto& r : removals)
            if (map.hasObservation(r.first, r.second))
                map.removeObservation(r.first, r.second);
        return !(slam.createVioMapPoints && inliers < slam.poseOptimizationMinInliers);
    }

    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapOptimizer> trackingOptimizer;
    absl::flat_hash_set<int> outliers;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSlice::Builder builder;
    MapSlice::MergeContext context;
    std::vector<std::pair<int, int>> removals;
};

}  // namespace

std::unique_ptr<PoseOptimizer> createPoseOptimizer(const odometry::Parameters& parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

}  // namespace slam
