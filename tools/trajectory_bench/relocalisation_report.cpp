/*
 * Judges how fast and how well a second pass finds itself in a loaded map. relocalisationFigures
 * looks for the first step that is both kept and localized, which splits the run: steps up to it
 * give cost and latency, that step and the later ones give the errors against the truth, and
 * odometry outputs count only after a settling time. formatRelocalisation then turns the figures
 * into text with verdicts.
 */
#include "tools/trajectory_bench/relocalisation_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace bench {

namespace {

constexpr double kTruthGap = 0.5;

// Targets of relocalisation in a saved map.
constexpr double kLatencyTarget = 1.0;          // s
constexpr double kShareTarget = 0.95;           // of the later results
constexpr double kMedianPositionTarget = 0.03;  // m
constexpr double kMedianRotationTarget = 0.5;   // degrees
constexpr double kWorstPositionTarget = 0.10;   // m
constexpr double kCallTargetMs = 50.0;          // at 200 key frames

// Takes its argument by value because it sorts it. An even count averages the middle two: 4, 1, 3,
// 2 gives 2.5. An empty list gives 0, so callers need the count to tell that from a real zero.
double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

RelocalisationFigures relocalisationFigures(const RunResult& run, const Recording& recording,
                                            const Eigen::Isometry3d& mapToTruth,
                                            const Eigen::Isometry3d& imuToCamera) {
    const SlamRun& second = run.slam;
    RelocalisationFigures f;
    f.steps = static_cast<int>(second.steps.size());
    std::size_t first = second.steps.size();
    for (std::size_t i = 0; i < second.steps.size(); ++i) {
        if (second.steps[i].kept && second.steps[i].localized) {
            first = i;
            break;
        }
    }
    f.found = first < second.steps.size();
    std::vector<double> calls, callSteps, bounds;
    // The successful step is included; with none found, first + 1 would run one past the end, so
    // the size caps it.
    for (std::size_t i = 0; i < std::min(first + 1, second.steps.size()); ++i) {
        calls.push_back(1e3 * second.steps[i].trackingSeconds);
        callSteps.push_back(1e3 * second.steps[i].cpuSeconds);
        // The lesser is taken per step, not between the two medians: wall clock 2, 9, 4 ms against
        // processor time 5, 3, 6 ms gives bounds 2, 3, 4 and a median of 3, where the separate
        // medians are 4 and 5.
        bounds.push_back(std::min(calls.back(), callSteps.back()));
    }
    f.medianCallBoundMs = median(bounds);
    f.worstCallBoundMs = largest(bounds);
    f.medianCallMs = median(calls);
    f.worstCallMs = largest(calls);
    f.medianCallCpuMs = median(callSteps);
    f.worstCallCpuMs = largest(callSteps);
    // Without a localised step only the step count and the costs are filled. Returning here also
    // keeps steps[first] and steps.front() below within the list.
    if (!f.found)
        return f;
    f.latency = second.steps[first].time - second.steps.front().time;
    f.attempts = static_cast<int>(first) + 1;

    int localisedAfter = 0;
    std::vector<double> positions, rotations;
    for (std::size_t i = first; i < second.steps.size(); ++i) {
        const SlamStep& step = second.steps[i];
        const bool localised = step.kept && step.localized;
        // The first localised step is a success by definition, so it stays out of the share, but
        // its pose is still evaluated.
        if (i > first) {
            ++f.stepsAfter;
            localisedAfter += localised;
        }
        TimedPose truth;
        if (!localised || !interpolatePose(recording.groundTruth, step.time, kTruthGap, truth))
            continue;
        // Read from right to left: device to first camera, camera to map world, map world to truth
        // world. The product is the device pose in the truth's coordinates.
        const Eigen::Isometry3d device = mapToTruth * step.cameraToWorld * imuToCamera;
        positions.push_back((device.translation() - truth.position).norm());
        const Eigen::Quaterniond q(device.rotation());
        // angularDistance gives radians and treats q and -q as the same rotation.
        rotations.push_back(q.angularDistance(truth.orientation) * 180.0 / M_PI);
    }
    // Success at the very last step leaves nothing to lose, so the share is 1. With success at
    // index 4 of 20 steps, 15 follow; 14 of them localised gives 0.933, below the 0.95 target.
    f.localisedShareAfter =
        f.stepsAfter > 0 ? static_cast<double>(localisedAfter) / f.stepsAfter : 1.0;
    f.evaluated = static_cast<int>(positions.size());
    f.medianPosition = median(positions);
    f.worstPosition = largest(positions);
    f.medianRotationDegrees = median(rotations);
    f.worstRotationDegrees = largest(rotations);

    std::vector<double> outputs;
    const double settled = second.steps[first].time + kOutputSettle;
    for (const RunOutput& o : run.outputs) {
        TimedPose truth;
        if (o.status != tavirel::TrackingStatus::TRACKING || o.pose.time < settled ||
            !interpolatePose(recording.groundTruth, o.pose.time, kTruthGap, truth))
            continue;
        outputs.push_back((mapToTruth * o.pose.position - truth.position).norm());
    }
    f.outputsAfter = static_cast<int>(outputs.size());
    f.medianOutputPosition = median(outputs);
    f.worstOutputPosition = largest(outputs);
    return f;
}

std::string formatRelocalisation(const RelocalisationFigures& f, int mapKeyFrames) {
    std::string text;
    char line[640];
    // Each snprintf overwrites the one buffer, so add() has to follow it before the next; text
    // beyond 639 characters would be cut.
    const auto add = [&text, &line] { text += line; };
    std::snprintf(line, sizeof(line), "map loaded: %d key frames; second pass: %d SLAM steps\n",
                  mapKeyFrames, f.steps);
    add();
    if (!f.found) {
        std::snprintf(line, sizeof(line),
                      "never localised in the map (target: within %.0f s): %s\n", kLatencyTarget,
                      verdict(false));
        add();
    } else {
        std::snprintf(line, sizeof(line),
                      "first localisation %.2f s after the first key frame handed over, at "
                      "attempt %d (target <= %.0f s): %s\n",
                      f.latency, f.attempts, kLatencyTarget, verdict(f.latency <= kLatencyTarget));
        add();
        std::snprintf(line, sizeof(line),
                      "localised after it: %.1f %% of %d results (target >= %.0f %%): %s\n",
                      100.0 * f.localisedShareAfter, f.stepsAfter, 100.0 * kShareTarget,
                      verdict(f.localisedShareAfter >= kShareTarget));
        add();
        // Empty lists have a median and maximum of 0, which would pass both error targets, so each
        // verdict also asks for at least one evaluated key frame.
        std::snprintf(line, sizeof(line),
                      "pose error of %d localised key frames under the first pass's alignment: "
                      "median %.3f m %.2f deg (target < %.2f m, %.1f deg): %s; worst %.3f m "
                      "%.2f deg (target < %.2f m): %s\n",
                      f.evaluated, f.medianPosition, f.medianRotationDegrees, kMedianPositionTarget,
                      kMedianRotationTarget,
                      verdict(f.evaluated > 0 && f.medianPosition < kMedianPositionTarget &&
                              f.medianRotationDegrees < kMedianRotationTarget),
                      f.worstPosition, f.worstRotationDegrees, kWorstPositionTarget,
                      verdict(f.evaluated > 0 && f.worstPosition < kWorstPositionTarget));
        add();
        std::snprintf(line, sizeof(line),
                      "odometry outputs from %.0f s after it, %d TRACKING: position error under "
                      "the same alignment median %.3f m, worst %.3f m\n",
                      kOutputSettle, f.outputsAfter, f.medianOutputPosition, f.worstOutputPosition);
        add();
    }
    // Printed whether or not the map was found. The verdict takes the worst bound as it is,
    // without scaling for the map's size, so a result from a smaller map says less about the
    // target at 200 key frames.
    std::snprintf(line, sizeof(line),
                  "relocalisation calls up to the first success (%zu) cost at most median %.2f "
                  "ms, worst %.2f ms at %d key frames (target < %.0f ms at 200): %s (the "
                  "lesser of the relocalisation part's wall clock, which on a shared core "
                  "takes in what else ran, median %.2f, worst %.2f ms, and the whole step's "
                  "processor time, median %.2f, worst %.2f ms)\n",
                  static_cast<std::size_t>(f.found ? f.attempts : f.steps), f.medianCallBoundMs,
                  f.worstCallBoundMs, mapKeyFrames, kCallTargetMs,
                  verdict(f.worstCallBoundMs < kCallTargetMs), f.medianCallMs, f.worstCallMs,
                  f.medianCallCpuMs, f.worstCallCpuMs);
    add();
    return text;
}

}  // namespace bench
