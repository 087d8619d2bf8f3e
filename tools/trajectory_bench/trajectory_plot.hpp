#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_PLOT_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_PLOT_HPP

// A PNG for a person to look at: the estimate against the truth from above
// (x right, y up, equal scales) and their heights over time. The view follows
// the truth; an estimate that runs far away leaves it (the plot says so).

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace bench {

struct PlotSeries {
    std::string label;
    cv::Scalar colour;  // BGR
    std::vector<TimedPose> poses;
    // Poses drawn faint (an estimate's outputs without TRACKING status); empty: none.
    std::vector<bool> faint;
};

// Throws when the file cannot be written.
void writeTrajectoryPlot(const std::string& path, const std::string& title,
                         const std::vector<PlotSeries>& series);

}  // namespace bench

#endif
