#ifndef TAVIREL_TOOLS_SLAM_HARNESS_SLAM_HARNESS_HPP
#define TAVIREL_TOOLS_SLAM_HARNESS_SLAM_HARNESS_HPP

// The SLAM components driven one key-frame candidate at a time, in the order
// the synchronous SLAM step calls them: the key-frame creator makes the
// candidate from the odometry's SLAM input; while tracking, re-recognition
// and the loop-closure optimiser look for a loop and, without one, the pose
// optimiser tracks the candidate against the local map; while lost, the
// candidate is relocalised (re-recognition first, the single-shot localizer
// after repeated failures); the candidate is committed, optionally
// bundle-adjusted, the previous key frame is culled and kept or dropped, old
// key frames are thinned, and the odometry correction follows the new key
// frame. A final global bundle adjustment is one call.
//
// Fed with the `slam::Slam::Input` records the filter path hands to its SLAM
// runner, it gives tests, evaluations and benchmarks the SLAM side without
// the runner's thread, mapper or map files. Not thread-safe; one instance per
// map.

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/slam.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam_harness {

struct StepRecord {
    int keyFrameId = -1;
    int frameNumber = -1;
    double time = 0;
    // The candidate became a key frame (a failed relocalisation discards it).
    bool committed = false;
    bool tracked = false;
    bool relocalized = false;
    // Re-recognition named an old key frame; the loop-closure optimiser
    // accepted it.
    int recognizedKeyFrameId = -1;
    bool loopClosed = false;
    // What the recognition implied: the distance (m) and angle (degrees)
    // between the candidate's pose and the recognised pose, the key-frame
    // path from the recognised key frame (m), and whether the closure check
    // of Options turned it down.
    double correctionDistance = 0, correctionDegrees = 0, pathSinceRecognized = 0;
    bool correctionRejected = false;
    // The candidate's map pose as the key-frame creator made it (chained to
    // the previous key frame by the odometry), and once the step was done
    // with it (before any later correction).
    util::SE3 createdPose;
    util::SE3 finalPose;
    // The previous key frame was dropped by the key-frame decision.
    bool previousDropped = false;
    // Thread CPU time of the whole step, and of its re-recognition with
    // the loop closure.
    double seconds = 0;
    double reRecognitionSeconds = 0;
};

struct Options {
    // Relocalisation re-recognises the matched old points into the candidate
    // at the recognised pose (rather than keeping the candidate's points,
    // placed from its unknown pose).
    bool keepOldPointsOnRelocalization = true;
    // A recognised loop is closed only when the correction it implies is
    // what the odometry can have drifted: at most closureBaseDistance plus
    // closureDriftFraction of the key-frame path since the recognised key
    // frame (and likewise closureBaseDegrees plus closureDriftDegreesPerMetre
    // per metre). Repeated texture recognises a wrong place with a
    // consistent pose; that pose is then far from the odometry's. A negative
    // closureDriftFraction turns the check off.
    double closureBaseDistance = 0.1;
    double closureDriftFraction = 0.02;
    double closureBaseDegrees = 2.0;
    double closureDriftDegreesPerMetre = 0.1;
};

class SlamHarness {
public:
    SlamHarness(const odometry::Parameters& parameters, const tracker::FrameSet& firstFrameSet,
                const Options& options = {});
    ~SlamHarness();
    SlamHarness(const SlamHarness&) = delete;
    SlamHarness& operator=(const SlamHarness&) = delete;

    // One SLAM step.
    StepRecord process(const slam::Slam::Input& input);
    // The harness no longer knows where it is: the next input comes without
    // an odometry link and is relocalised.
    void kidnap();
    // Relocalises one input against the map with the single-shot localizer,
    // as after a kidnap: no odometry link, the candidate and its own points
    // moved to `startPose` (camera to map world) from where the odometry put
    // them. The candidate is discarded afterwards, so the map is left as it
    // was. False when relocalisation fails; otherwise `pose` is the found
    // pose and `keyFrameId` the key frame it was recognised against.
    bool relocalizeOnce(const slam::Slam::Input& input, const util::SE3& startPose, util::SE3& pose,
                        int& keyFrameId);
    // 0 decreased, 1 nothing to do, 2 failed.
    int globalBundleAdjustment();

    const slam::Map& map() const;
    slam::Map& map();
    bool localized() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace slam_harness

#endif
