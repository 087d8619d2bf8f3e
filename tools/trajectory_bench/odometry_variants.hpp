#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_ODOMETRY_VARIANTS_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_ODOMETRY_VARIANTS_HPP

// The odometry paths a benchmark invocation runs each sequence through: the
// filter and the optimisation path, each with or without SLAM, and, on the sequences named below,
// the optimisation path with full marginalisation, with trail thinning and with stationary
// key-frame removal. Each is configuration text applied after the sequence's own and the
// --extra-config file.

#include <string>
#include <vector>

namespace bench {

struct OdometryVariant {
    std::string name;           // the table's odometry column
    std::string configuration;  // YAML; empty for the filter
};

// "filter", "slam" (the filter with SLAM at its defaults), "slam-lba" (and
// with local bundle adjustment), "optim" (the optimisation path) and
// "optim-slam" (the optimisation path with SLAM); throws for other names.
OdometryVariant odometryPath(const std::string& name);

// The variants of `paths` (as odometryPath names, in that order) that
// `sequence` runs: with "optim" among them, stereo-walk and mono-walk (the
// sequences the optimisation path's settings are compared on) add
// "opt-fullm" (full marginalisation), "opt-thin" (thinning window 4,
// stride 2) and "opt-stat" (stationary key frames removed) unless `settings`
// is false.
std::vector<OdometryVariant> odometryVariants(const std::vector<std::string>& paths,
                                              const std::string& sequence, bool settings);

}  // namespace bench

#endif
