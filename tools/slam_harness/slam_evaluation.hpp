#ifndef TAVIREL_TOOLS_SLAM_HARNESS_SLAM_EVALUATION_HPP
#define TAVIREL_TOOLS_SLAM_HARNESS_SLAM_EVALUATION_HPP

// A benchmark sequence through the filter odometry with the SLAM harness as
// its SLAM runner, and what the run says about the map: the drift at the
// first revisit before and after loop closure and the final global bundle
// adjustment, the closures against the true revisits, the key-frame
// trajectory against the filter's, kidnapped relocalisation trials and the
// time per step.
//
// The images come from the render cache (rendered first when missing); the
// image tracker and the filter are the engine's own, as the images runner of
// the trajectory benchmark runs them.

#include <cstdint>
#include <string>
#include <vector>

namespace slam_harness {

struct EvaluationOptions {
    std::string renderCache = "/tmp/tavirel-render-cache";
    int renderThreads = 2;
    // Kidnapped relocalisations tried on inputs that revisit the map.
    int kidnapTrials = 100;
    std::uint64_t seed = 1;
    // Configuration text applied after the sequence's own.
    std::string extraConfiguration;
    bool globalBundleAdjustment = true;
    // One line per SLAM step and kidnap trial on the standard error.
    bool verbose = false;
};

struct EvaluationResult {
    std::string sequence;
    int inputs = 0;
    int keyFrames = 0;
    double pathLength = 0;  // metres, the device's
    // The first true revisit: relative position error of the revisiting key
    // frame against the revisited one, % of the path between them.
    bool revisited = false;
    // Every true revisit was already joined by the map (shared points).
    bool revisitConnected = false;
    int revisitKeyFrame = -1, revisitedKeyFrame = -1;
    double revisitErrorBefore = 0, revisitErrorAfter = 0;
    // Closures against true revisits (within 1 m, overlapping views).
    int closures = 0, correctClosures = 0;
    // Closures whose key frame, once closed, stands off the truth relative
    // to the recognised key frame by more than kWrongPlaceDistance: a wrong
    // place, whatever the distance of the two views.
    int wrongPlaceClosures = 0;
    double worstClosurePoseError = 0;
    int revisitEvents = 0, recalledEvents = 0;
    std::vector<int> keyFramesToClosure;  // per recalled event
    // Absolute trajectory error, yaw and translation aligned, metres.
    double keyFrameAte = 0, filterAte = 0;
    int kidnapTrials = 0, kidnapSuccesses = 0, kidnapFailures = 0;
    double kidnapWorstTranslation = 0, kidnapWorstDegrees = 0;
    std::vector<double> stepSeconds;
    std::vector<double> closureSeconds;  // re-recognition and closure of closing steps
    double globalBundleAdjustmentSeconds = 0;
};

EvaluationResult evaluateSequence(const std::string& name, const EvaluationOptions& options);

// The lines the evaluation tool prints for one sequence.
std::string describe(const EvaluationResult& result);

}  // namespace slam_harness

#endif
