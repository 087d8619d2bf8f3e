#ifndef TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_STATISTICS_HPP
#define TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_STATISTICS_HPP

// Outcome counters of the visual update: per frame and over the run, how many
// candidate tracks ended in each outcome bin. Kept only when enabled
// (visualUpdateStatistics); owned by the visual update.

#include <cstdint>
#include <map>

namespace odometry {

enum VisualUpdateOutcome : int {
    kOutcomeAccepted = 0,
    kOutcomeTooFewFrames = 1,
    kOutcomeBlacklisted = 2,
    // Triangulation failed or the point lies outside the distance range.
    kOutcomeTriangulationFailed = 3,
    kOutcomeJacobianRejected = 4,
    kOutcomeRmseGate = 5,
    kOutcomeChiSquareGate = 6,
    kOutcomeUnused = 7,
    kOutcomeNotClassified = 8,
};

struct VisualUpdateStatistics {
    static constexpr int kBinCount = 9;

    // The bins are preset to 0 only when enabled.
    explicit VisualUpdateStatistics(bool enabled);

    // The outcome of a processed track from its triangulation status, Jacobian
    // status and gate result; `evaluated` tells that it reached the gate.
    // Inconsistent combinations warn ("Visual update stats logic bug? N").
    void classify(int triangulationStatus, int jacobianStatus, int gate, bool evaluated);
    void count(VisualUpdateOutcome outcome);
    // End of a frame: the frame's counts join the totals, visited candidates
    // that no bin took count as not classified, and the frame starts over.
    void flush();

    bool enabled;
    std::int32_t visited = 0;
    std::int32_t totalVisited = 0;
    std::map<int, std::int32_t> frame;
    std::map<int, std::int32_t> cumulative;
};

}  // namespace odometry

#endif
