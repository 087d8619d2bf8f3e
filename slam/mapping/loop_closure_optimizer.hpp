#ifndef TAVIREL_SLAM_MAPPING_LOOP_CLOSURE_OPTIMIZER_HPP
#define TAVIREL_SLAM_MAPPING_LOOP_CLOSURE_OPTIMIZER_HPP

// Turns a recognised loop into a corrected map. The chain of key frames from
// the candidate back to the recognised old key frame is copied into a
// scratch map with the old side held fixed; for a sparse closure the old map
// points become fixed landmarks that the candidate observes in place of its
// own matched points, for an ICP closure the candidate is held at its target
// pose. The scratch problem is solved, the outcome is checked (tilt, the
// odometry links, landmark support) and only then merged back, moving the
// key frames of the chain and their points; the matched points are merged
// last. A second operation re-optimises all key frames with landmark
// (AprilTag) evidence under the same checks.
//
// One per SLAM runner, used on its thread.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "util/se3.hpp"

namespace slam {

class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer();
    // `candidate` is not read.
    virtual bool optimizeWithLandmarks(Map& map, const KeyFrame& candidate,
                                       DebugPublisher::CurrentLoopClosureStats& stats) = 0;
    // `matches`: queryIdx a map point the candidate observes, trainIdx the old
    // map point. `targetPose` (camera to world) is null for a sparse closure.
    // Without `apply` the corrected poses are checked but not merged.
    // `maxKeyFrameGap` > 0 ends the chain at a jump of more key-frame ids.
    // False leaves the map unchanged; a chain that ends in a key frame
    // without predecessor before the old key frame fails too.
    virtual bool closeLoop(Map& map, KeyFrame& candidate, const KeyFrame& loopKeyFrame,
                           const util::SE3* targetPose, const std::vector<cv::DMatch>& matches,
                           bool apply, int maxKeyFrameGap,
                           DebugPublisher::CurrentLoopClosureStats& stats) = 0;
};

// The deduplicator must outlive the optimiser; `debugPublisher` may be null.
std::unique_ptr<LoopClosureOptimizer> createLoopClosureOptimizer(
    Deduplicator& deduplicator, const odometry::Parameters& parameters,
    DebugPublisher* debugPublisher);
// Kept by reference: a temporary would be gone before the first closure.
std::unique_ptr<LoopClosureOptimizer> createLoopClosureOptimizer(
    Deduplicator& deduplicator, const odometry::Parameters&& parameters,
    DebugPublisher* debugPublisher) = delete;

}  // namespace slam

#endif
