#ifndef TAVIREL_SLAM_SYNC_SLAM_PARTS_HPP
#define TAVIREL_SLAM_SYNC_SLAM_PARTS_HPP

// The SLAM step built from chosen parts: any component given here replaces
// the one the step would make for itself, so that tests can force the paths
// the real components take only on rare input (a failed adjustment, a
// relocalisation that succeeds on demand, a reconstruction that stays busy).
// The engine uses createSyncSlam of sync_slam.hpp, which leaves every part
// empty.

#include <functional>
#include <memory>

#include "api/types/mapper_output_sink.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/mapping/localizers.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/pose_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "slam/sync_slam.hpp"

namespace slam {

struct SyncSlamParts {
    // Built on the step's own parameter copy.
    std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)> bundleAdjuster;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    // Used in place of the dense reconstruction's own, also when the
    // dense-reconstruction switch is off.
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    // The map gravity alignment (aft::alignMapGravity by default).
    std::function<bool(Map&, bool fromNewestKeyFrame, double weight)> alignGravity;
};

// `mapperSink` (null for none) receives the mapper's outputs; it and
// `debugPublisher` outlive the step.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& firstInput,
                                         api::MapperOutputSink* mapperSink,
                                         DebugPublisher* debugPublisher, SyncSlamParts parts);

// The step's map, for tests that look inside after a step.
const Map& syncSlamMap(const SyncSlam& slam);

}  // namespace slam

#endif
