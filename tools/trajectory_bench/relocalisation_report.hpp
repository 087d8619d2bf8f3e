#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_RELOCALISATION_REPORT_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_RELOCALISATION_REPORT_HPP

// The figures of relocalisation in a saved map: a first pass over one
// recording saves its SLAM map, a second pass over another recording through
// the same scene loads it as a fixed map. The second pass's SLAM steps say
// when SLAM first found itself in the map, how often it stayed there, and
// where it put its key frames: in the map's coordinates, which the first
// pass's alignment (map world to truth world) carries to the truth without a
// new alignment.

#include <string>

#include <Eigen/Geometry>

#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace bench {

struct RelocalisationFigures {
    int steps = 0;       // of the second pass
    bool found = false;  // some step relocalised
    // From the first key frame handed over to the first one localised
    // (seconds of recording time), and the steps it took.
    double latency = 0.0;
    int attempts = 0;
    // Of the steps after the first localised one, the share localised.
    int stepsAfter = 0;
    double localisedShareAfter = 0.0;
    // Of the localised key frames (the first on): position (m) and
    // orientation (degrees) errors of the device pose.
    int evaluated = 0;
    double medianPosition = 0.0;
    double worstPosition = 0.0;
    double medianRotationDegrees = 0.0;
    double worstRotationDegrees = 0.0;
    // The TRACKING outputs from kOutputSettle after the first localisation
    // on (SLAM's results reach the odometry some frames after their key
    // frame): position errors (m) under the same alignment.
    int outputsAfter = 0;
    double medianOutputPosition = 0.0;
    double worstOutputPosition = 0.0;
    // The steps up to the first localised one (all of them when none was):
    // their relocalisation part in milliseconds of wall clock (which takes
    // in whatever else ran on the core meanwhile), and the whole step's
    // processor time on its thread, what the relocalisation cost at most.
    double medianCallMs = 0.0;
    double worstCallMs = 0.0;
    double medianCallCpuMs = 0.0;
    double worstCallCpuMs = 0.0;
    // Per call the lesser of the two, each a bound on its cost from above.
    double medianCallBoundMs = 0.0;
    double worstCallBoundMs = 0.0;
};

constexpr double kOutputSettle = 1.0;  // s

// `second`: the second pass's run; `mapToTruth`: the first pass's alignment
// of its map; `imuToCamera`: of the first camera, whose poses the steps
// record. Steps and outputs whose time is outside the truth count as
// localised or not but are not evaluated.
RelocalisationFigures relocalisationFigures(const RunResult& second, const Recording& recording,
                                            const Eigen::Isometry3d& mapToTruth,
                                            const Eigen::Isometry3d& imuToCamera);

// The figures beside their targets, one per line; `mapKeyFrames` is the
// size of the map loaded.
std::string formatRelocalisation(const RelocalisationFigures& f, int mapKeyFrames);

}  // namespace bench

#endif
