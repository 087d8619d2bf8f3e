/*
 * Sorts processed tracks into outcome bins, summed per frame and over the run. `classify` and
 * `count` raise the frame's bins; `flush` moves them into the totals and zeroes the frame. When
 * disabled, these calls change nothing and the maps stay empty.
 */
#include "odometry/filter/visual_update_statistics.hpp"

#include <algorithm>

#include "odometry/filter/ekf.hpp"
#include "util/warning.hpp"

namespace odometry {

VisualUpdateStatistics::VisualUpdateStatistics(bool enabled) : enabled(enabled) {
    if (!enabled)
        return;
    for (int bin = 0; bin < kBinCount; ++bin) {
        frame[bin] = 0;
        cumulative[bin] = 0;
    }
}

void VisualUpdateStatistics::count(VisualUpdateOutcome outcome) {
    if (enabled)
        ++frame[outcome];
}

void VisualUpdateStatistics::classify(int triangulationStatus, int jacobianStatus, int gate,
                                      bool evaluated) {
    if (!enabled)
        return;
    // The order decides the bin: a failed triangulation hides the Jacobian status, and the gate
    // result counts only when both earlier stages passed.
    if (triangulationStatus >= 2 && triangulationStatus <= 7) {
        if (evaluated)
            util::warn("Visual update stats logic bug? 1");
        count(kOutcomeTriangulationFailed);
    } else if (jacobianStatus != 0) {
        if (evaluated)
            util::warn("Visual update stats logic bug? 2");
        count(kOutcomeJacobianRejected);
    } else if (gate == EKF::kGateRmseRejected) {
        count(kOutcomeRmseGate);
    } else if (gate == EKF::kGateChiSquareRejected) {
        count(kOutcomeChiSquareGate);
    } else if (evaluated) {
        count(kOutcomeAccepted);
    } else {
        util::warn("Visual update stats logic bug? 3");
        count(kOutcomeNotClassified);
    }
}

void VisualUpdateStatistics::flush() {
    if (!enabled)
        return;
    totalVisited += visited;
    std::int32_t classified = 0;
    for (auto& [bin, value] : frame) {
        cumulative[bin] += value;
        classified += value;
    }
    // With 10 candidates visited and 7 classified, 3 are added as not classified; the clamp gives
    // 0 when more outcomes than visits were counted.
    const std::int32_t rest = std::max(0, visited - classified);
    frame[kOutcomeNotClassified] += rest;
    cumulative[kOutcomeNotClassified] += rest;
    for (auto& entry : frame)
        entry.second = 0;
    visited = 0;
}

}  // namespace odometry
