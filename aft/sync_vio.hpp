#ifndef TAVIREL_AFT_SYNC_VIO_HPP
#define TAVIREL_AFT_SYNC_VIO_HPP

// The optimisation-path VIO driver: every odometry sample goes to the
// key-frame creator, which pre-integrates the IMU and opens a key frame of the
// VIO map for every frame; each tracked frame completes its key frame, the map
// culling keeps the window short by merging factors and marginalising, the
// window is optimised every odometry.optimizationWindowPeriod steps and the
// newest key frame becomes the frame's output. With slam.useAbsolutePosePrior
// a frame's absolute pose becomes a pose sample of its key frame, and the
// map is moved into the absolute frame once the aligner has settled.
//
// With slam.useSlam the driver owns the SLAM back end: every step takes the
// SLAM side's answer first (waiting for it every
// slam.keyframeCandidateInterval-th step), the window holds the key frames
// the SLAM side has just set fixed, and on those steps the newest part of the
// map goes to the SLAM side. Absolute poses then reach the VIO map only
// through the SLAM side's alignment.
//
// Built by the optimisation-path session on its first step and used on its
// processing thread.

#include <functional>
#include <memory>

#include "aft/sync_slam.hpp"
#include "aft/sync_slam_base.hpp"
#include "aft/vio_map_culling.hpp"
#include "slam/slam_aft.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace aft {

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             api::OutputProcessor* outputProcessor,
                                             odometry::DebugAPI* debugAPI);

// Replacement parts for tests; an empty member keeps the driver's own.
struct SyncVioParts {
    SyncSlamBase::BundleAdjusterFactory bundleAdjuster;
    // The driver's debug publisher (not owned); null for none.
    slam::DebugPublisher* debugPublisher = nullptr;
    std::function<std::unique_ptr<mapCullingHelpers::KeyFrameRemover>(const odometry::Parameters&)>
        keyFrameRemover;
    // With slam.useSlam: the back end's SLAM side (createSyncSlam by default,
    // with `slamDebugPublisher`, not owned, null for none).
    std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters&)> slamSide;
    slam::DebugPublisher* slamDebugPublisher = nullptr;
};

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             const SyncVioParts& parts);

}  // namespace aft

#endif
