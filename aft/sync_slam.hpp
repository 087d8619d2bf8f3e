#ifndef TAVIREL_AFT_SYNC_SLAM_HPP
#define TAVIREL_AFT_SYNC_SLAM_HPP

// The SLAM side of the optimisation path as its channel sees it: one step
// turns one map update into one response. The channel owns it and calls it on
// its worker thread (asynchronous channel) or on the sender's thread
// (synchronous channel), never from two threads at once.
//
// A step merges the update into the SLAM map, triangulates the SLAM side's own
// map points (ids from 1,000,000,000) for the newest key frame when the update
// brings its frame set, thins the map, looks for a loop every
// slam.slamProcessingPeriod steps, optimises and answers about the key frames
// the two sides share next. At destruction the final passes run
// (slam.finalPasses) and the map is saved (slam.mapSavePath) and written as
// debug JSON (slam.debugMapJsonPath); a failed final adjustment saves nothing.

#include <functional>
#include <memory>

#include "aft/slam_messages.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/debug_publisher.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;
    // `response` is the same reused record of the channel on every call (one
    // of two on the asynchronous channel); the step resets what it sets.
    // Sets response.failed for a step that failed.
    virtual void process(VioToSlamMessage& message, SlamToVioResponse& response) = 0;
};

// Refuses landmark mode, a map to load and ICP (internal checks 86, 87, 88).
// `debugPublisher` may be null and must outlive the SLAM side.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         slam::DebugPublisher* debugPublisher);

// Replacement parts for tests; an empty member keeps the SLAM side's own.
struct SyncSlamParts {
    std::function<std::unique_ptr<slam::BundleAdjuster>(const odometry::Parameters&)>
        bundleAdjuster;
};

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         slam::DebugPublisher* debugPublisher,
                                         const SyncSlamParts& parts);

// The SLAM map of a SLAM side made by createSyncSlam (for inspection).
const slam::Map& syncSlamMap(const SyncSlam& slam);

}  // namespace aft

#endif
