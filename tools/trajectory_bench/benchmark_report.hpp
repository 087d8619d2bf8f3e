#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_BENCHMARK_REPORT_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_BENCHMARK_REPORT_HPP

// The figures of one run against its ground truth, the files written for it
// (metrics.json, trajectory.png and trajectory.csv in the sequence's result
// folder) and the table of all runs.

#include <set>
#include <string>
#include <vector>

#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace bench {

struct SequenceResult {
    std::string sequence;
    std::string runner;
    // The odometry path and settings ("filter", "optim", ...); see
    // odometryVariants in trajectory_runner.hpp.
    std::string path = "filter";
    std::string note;
    int cameraCount = 0;
    TrajectoryErrors errors;
    // Of the TRACKING outputs against the truth, with the first of them put
    // onto the truth (alignFirstPose); count 0 when the runner gives no
    // covariances.
    Consistency nees;
    int outputs = 0;
    double trackingShare = 0.0;  // of the outputs, 0..1
    double medianFrameMs = 0.0;  // processing time per frame set
    double p95FrameMs = 0.0;
    double realTimeFactor = 0.0;  // recording time over processing time
    // SLAM, when the run had it: the final map's key frames against the
    // truth after their own yaw and translation alignment (count 0 without
    // a map), and the SLAM steps' processor time on their thread.
    AbsoluteError keyFrameAte;
    Eigen::Isometry3d keyFrameAlignment = Eigen::Isometry3d::Identity();
    int slamSteps = 0;
    double slamMedianMs = 0.0;
    double slamP95Ms = 0.0;
    std::string plot;
    std::vector<std::string> previews;
};

// Evaluates the run, writes metrics.json, trajectory.png and trajectory.csv
// into `resultFolder` (created when needed).
SequenceResult reportRun(const Recording& recording, const RunResult& run,
                         const std::string& runner, const std::string& resultFolder,
                         const std::vector<std::string>& previews);

// One line per output that falls within the truth, under the header
// "time,tracking,x,y,z,truth_x,truth_y,truth_z,error": its time, 1 when its
// status is TRACKING, its position moved by `alignment` (truth world from
// estimate world), the truth there and the distance between the two (metres).
void writeTrajectoryCsv(const std::string& path, const Recording& recording, const RunResult& run,
                        const Eigen::Isometry3d& alignment);

// The name a run's results go under: `name` when no earlier run of the
// invocation took it, else "name-2", "name-3", ... (two recording folders of
// one name, from different parents, must not overwrite each other's results).
// The name returned is added to `taken`.
std::string uniqueResultName(const std::string& name, std::set<std::string>& taken);

// The final SLAM map's key frames paired with the truth at their times.
std::vector<PosePair> keyFramePairs(const Recording& recording, const SlamRun& slam);

// One line per run under a header, fixed-width columns; the SLAM columns
// (map key frames, their ATE, the step's median and 95th percentile) read
// "-" for runs without SLAM.
std::string formatTable(const std::vector<SequenceResult>& results);

// metrics.json of every run together.
std::string summaryJson(const std::vector<SequenceResult>& results);

}  // namespace bench

#endif
