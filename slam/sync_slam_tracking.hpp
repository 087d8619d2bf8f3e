#ifndef TAVIREL_SLAM_SYNC_SLAM_TRACKING_HPP
#define TAVIREL_SLAM_SYNC_SLAM_TRACKING_HPP

// The decisions of the filter path's SLAM step, one candidate key frame at a
// time: whether SLAM still tracks its map (local-map tracking), how a lost
// candidate finds its place again (relocalisation: re-recognition first, the
// single-shot localizer once re-recognition keeps failing), how loops are
// found and closed (re-recognition, optionally checked by ICP, or point-cloud
// proximity), how ICP refines the odometry link, and which key frames stay.
//
// Free functions over the step's collaborators so that each decision can be
// exercised on a small map of its own; the SLAM step (sync_slam.cpp) is their
// only production caller and runs them on its thread.

#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "slam/mapping/localizers.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/pose_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "util/se3.hpp"

namespace slam {

// Debug image channels of the step.
constexpr int kDebugReRecognition = 4;
constexpr int kDebugPoseOptimization = 5;
constexpr int kDebugLocalization = 6;
constexpr int kDebugKeyFrameDepth = 8;

// What the tracking decisions carry from one step to the next.
struct TrackingState {
    // A step without a loaded map starts localised.
    bool localized = true;
    // Set by the first successful tracking or relocalisation.
    bool everLocalized = false;
    // Consecutive failed local-map trackings against a fixed map.
    unsigned trackingFailures = 0;
    // Consecutive relocalisations whose re-recognition matched nothing.
    unsigned reRecognitionFailures = 0;
};

// What one step found while looking for a loop; cleared at every step.
struct LoopClosureResult {
    bool found = false;
    // The recognised (or, with ICP, the checked) old key frame.
    const KeyFrame* keyFrame = nullptr;
    bool icpUsed = false;
    ICP::Result icpResult;
    bool proximityAttempted = false;
    bool proximityFound = false;
    const KeyFrame* proximityKeyFrame = nullptr;
    ICP::Result proximityResult;
};

// The step's collaborators, owned by the step. `icp` and `debugPublisher`
// may be null.
struct TrackingContext {
    Map* map = nullptr;
    const odometry::ParametersSlam* parameters = nullptr;
    PoseOptimizer* poseOptimizer = nullptr;
    ReRecognition* reRecognition = nullptr;
    Localizer* localizer = nullptr;
    Deduplicator* deduplicator = nullptr;
    LoopClosureOptimizer* loopClosureOptimizer = nullptr;
    ICP* icp = nullptr;
    DebugPublisher* debugPublisher = nullptr;
    TrackingState* state = nullptr;
    ReRecognition::Result* reRecognitionResult = nullptr;
    DebugPublisher::CurrentLoopClosureStats* loopClosureStats = nullptr;
};

// Whether key frame `k` stays once its successor is committed: kept when it
// closes a loop, when SLAM is lost (`localized` false) and it sees landmarks,
// when it brings the first absolute pose sample after its predecessor, and
// otherwise unless an older key frame stands within the key-frame distance
// looking the same way (within the key-frame angle).
bool keyFrameDecision(const Map& map, const KeyFrame& k, const odometry::ParametersSlam& parameters,
                      bool localized);

// Pose optimisation of `k` against the map, then the points only `k` sees
// are placed by their depth at the new pose; the others count when they
// carry descriptors. True with at least the tracking threshold of counted
// points (the relaxed threshold when `relaxed`).
bool localMapTracking(Map& map, PoseOptimizer& poseOptimizer,
                      const odometry::ParametersSlam& parameters, KeyFrame& k, bool relaxed);

// The statistics of the odometry link into `k`, scaled by the loop-closure
// statistics scale: a loop-closure link weighs as much as that many odometry
// steps. Zero without such a link.
LinkStatistics scaledLinkStatistics(const Map& map, const KeyFrame& k,
                                    const odometry::ParametersSlam& parameters);

// Takes `k` out of the map; when it sits between two odometry links (its
// previous → k → `next`) the two become one, so that the chain stays linked.
void removeOrMergeKeyFrame(Map& map, int next, const KeyFrame& k);

struct VioIcpOutcome {
    // ICP may be used for this key frame (it has a point cloud).
    bool available = false;
    // An odometry-link refinement was attempted; `result` holds it.
    bool used = false;
    // It succeeded: the link and `k`'s pose now follow ICP.
    bool refined = false;
    ICP::Result result;
};

// Refines the odometry link from `k`'s previous key frame by aligning their
// point clouds.
VioIcpOutcome refineVioLinkByIcp(Map& map, ICP* icp, const odometry::ParametersSlam& parameters,
                                 KeyFrame& k);

// Regains SLAM's place in the map for candidate `k`. On success `k` is at
// the found pose, the state localised and `poseCorrected` set; on failure
// `k`'s pose is as it was. `debugImage` may be null.
bool relocalize(TrackingContext& c, KeyFrame& k, const Camera& camera, bool icpAvailable,
                bool& poseCorrected, const cv::Mat* debugImage, LoopClosureResult& loop);

// Looks for a loop from candidate `k` and closes it (with a loop-closure
// link when they are created); without one, and with ICP, tries point-cloud
// proximity.
void closeLoop(TrackingContext& c, KeyFrame& k, const Camera& camera, const cv::Mat* debugImage,
               bool icpAvailable, bool& poseCorrected, LoopClosureResult& loop);

// The re-recognition and loop-closure optimisation part of closeLoop;
// `loop.found` tells the outcome.
void detectLoopClosure(TrackingContext& c, KeyFrame& k, const Camera& camera,
                       const cv::Mat* debugImage, bool icpAvailable, LoopClosureResult& loop);

// The proximity part of closeLoop; `loop.proximityFound` tells the outcome.
void detectProximityLoop(TrackingContext& c, KeyFrame& k, LoopClosureResult& loop);

// ICP between the re-recognised key frame and `k`; on success `pose` is
// `k`'s pose in the map as ICP puts it.
bool refineLoopClosurePose(TrackingContext& c, KeyFrame& k, LoopClosureResult& loop,
                           util::SE3& pose);

}  // namespace slam

#endif
