#ifndef TAVIREL_SLAM_BUNDLE_ADJUSTER_HPP
#define TAVIREL_SLAM_BUNDLE_ADJUSTER_HPP

// Refines the SLAM map after key frames are added, after loop closures and on
// demand. Four modes differ in which key frames, map points and cameras they
// free or fix: global (the whole map), local (the newest key frames with
// fixed covisible neighbours), loop closure (the key frames since a loop key
// frame) and VIO (all key frames but a given fixed set). Each mode selects a
// slice, optimises it with its own map optimiser directly on the map, then
// cleans the map: observations reported as reprojection outliers are removed,
// map points behind or too far from a camera are dropped, and the stored
// depths of observations without a measured depth are refreshed.
//
// Every run optimises once and cleans once. A failed run (status 2) neither
// merges nor cleans, and the optimiser has put the map's values back.
//
// Owned by the SLAM runner and used on its thread with exclusive access to
// the map.

#include <memory>
#include <string>
#include <vector>

#include "slam/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapOptimizer;

class BundleAdjuster {
public:
    // 0 the optimiser decreased the cost, 1 nothing was optimised (too few
    // key frames or map points, mode disabled) or the cost did not decrease,
    // 2 the optimiser failed.
    enum Status : int { kDecreased = 0, kNotOptimized = 1, kFailed = 2 };
    // May be empty.
    using ScoreFunction = MapSlice::Builder::ScoreFunction;

    virtual ~BundleAdjuster();

    // The newest slam.localBundleAdjustmentKeyFrames key frames (none older
    // than minFreeKeyFrameId but the newest) free, then up to
    // slam.localBundleAdjustmentFixedKeyFrames fixed ones; global on small
    // maps; 1 when local bundle adjustment is off.
    virtual int localBundleAdjustment(Map& map, int minFreeKeyFrameId,
                                      const ScoreFunction& score) = 0;
    // Every key frame free but the listed ones; global when the list is empty
    // and the map has no marginalisation prior. No merge in this mode.
    virtual int vioBundleAdjustment(Map& map, const std::vector<int>& fixedKeyFrameIds,
                                    const ScoreFunction& score) = 0;
    // Every key frame; the oldest is fixed or, with inertial states, the
    // anchor.
    virtual int globalBundleAdjustment(Map& map) = 0;
    // The key frames newer than the loop key frame free, it fixed, every
    // camera fixed.
    virtual int loopClosureBundleAdjustment(Map& map, const int& loopKeyFrameId) = 0;
    // Global runs no longer fix or anchor the oldest key frame (permanent).
    virtual void disableGlobalAnchor() = 0;

    // About the most recent run.
    virtual bool hasMapPoint(int id) const = 0;
    virtual bool isMapPointFixed(int id) const = 0;
    virtual bool hasKeyFrame(int id) const = 0;
    virtual bool isKeyFrameFixed(int id) const = 0;
    virtual bool isAnchorKeyFrame(int id) const = 0;

    virtual void setOwnerName(const std::string& name) = 0;
    virtual MapOptimizer& mapOptimizer() = 0;
    // The global slice, built without optimising.
    virtual const MapSlice& prepareGlobalBundleAdjustment(Map& map) = 0;
};

// With the map optimiser of back end 0 (slam.useAftOptimizer chooses).
std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters& parameters);
// With the given map optimiser.
std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters& parameters,
                                                     std::unique_ptr<MapOptimizer> optimizer);

}  // namespace slam

#endif
