#ifndef TAVIREL_SLAM_SYNC_SLAM_BASE_HPP
#define TAVIREL_SLAM_SYNC_SLAM_BASE_HPP

// The common base of the synchronous SLAM drivers (the filter path's SLAM
// step and both drivers of the optimisation path): it owns the driver's copy
// of the parameters, its map and its bundle adjuster, and runs one bundle
// adjustment of a chosen kind at a time through optimizeMap. Across runs it
// keeps a small history of which map points the last adjustments held fixed,
// so that the local and VIO adjustments prefer points of the newest key frame
// and points that have not been optimised for a while.
//
// Always a base sub-object of a driver; used by the one thread that runs the
// driver, with exclusive access to its map.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/calibration_validator.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "slam/sync_slam_checks.hpp"
#include "util/error.hpp"

namespace slam {

class SyncSlamBase {
public:
    struct MapOptimizationArgs {
        // 0 local, 1 global, 2 the odometry (VIO) window, 3 loop closure.
        int mode = 0;
        // Mode 3: the key frame the loop closure matched.
        const KeyFrame* loopClosureKeyFrame = nullptr;
        // Mode 2: the key frames held fixed (those shared with the SLAM side).
        const std::vector<int>* keyFrameIds = nullptr;
    };

    SyncSlamBase(const SyncSlamBase&) = delete;
    SyncSlamBase& operator=(const SyncSlamBase&) = delete;

protected:
    // `name` labels the bundle adjuster's diagnostics (may be null);
    // `debugPublisher` may be null.
    SyncSlamBase(const char* name, const odometry::Parameters& parameters,
                 DebugPublisher* debugPublisher);
    // With a given bundle adjuster (built on this object's parameter copy by
    // `makeBundleAdjuster`), for drivers and tests that choose its optimiser.
    SyncSlamBase(const char* name, const odometry::Parameters& parameters,
                 DebugPublisher* debugPublisher,
                 const std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)>&
                     makeBundleAdjuster);
    ~SyncSlamBase();

    // One bundle adjustment of the mode; a BundleAdjuster::Status. A mode
    // outside 0-3 is the internal check kCheckMapOptimizationMode.
    int optimizeMap(const MapOptimizationArgs& args);
    // The priority the adjustments give map point `mapPointId` when they
    // choose the points of a slice (higher first).
    float mapPointScore(int mapPointId, const MapSlice::Builder& builder);
    // At shut-down, after the final adjustments: the calibration validator
    // writes its result when it exists, the engine knows its calibration text
    // and a validation switch asks for a result. True when a SUCCESS result
    // was written.
    bool writeCalibrationValidation();

    const char* name;
    // The key frame the last local adjustment was centred on, and how often
    // in a row.
    int localCentre = -1;
    int localCentreRepeats = 0;
    const odometry::Parameters parameters;
    const odometry::ParametersSlam* slamParameters;
    DebugPublisher* debugPublisher;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Map> map;
    // Only with slam.optimizedCalibrationPath; snapshots the map after every
    // adjustment that decreased the error.
    std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
    std::vector<MapOptimizer::DebugObservation> debugObservations;
    // The points the priority was asked about during the current adjustment.
    absl::flat_hash_set<int> consideredMapPoints;
    // Map point → optimisation count when it was last recorded as fixed.
    absl::flat_hash_map<int, int> mapPointHistory;
    int optimizationCount = 0;
    BundleAdjuster::ScoreFunction mapPointPriority;

private:
    // The key frame the next local adjustment is centred on (−1: the newest).
    int chooseLocalCentre();
    void updateHistory();
};

// A driver's shut-down step reports its failure and lets the later steps run:
// a map that cannot be saved must not cost the debug JSON or the final mesh,
// and nothing may leave a destructor.
template <class F>
void runShutDownStep(F&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        util::printError(e.what());
    } catch (...) {
        util::printError("unknown error");
    }
}

}  // namespace slam

#endif
