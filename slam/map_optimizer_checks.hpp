#ifndef TAVIREL_SLAM_MAP_OPTIMIZER_CHECKS_HPP
#define TAVIREL_SLAM_MAP_OPTIMIZER_CHECKS_HPP

// Internal-check numbers of the map slices, the map optimiser and its problem
// building ("Tavirel error: x:N"). 414, 965 and 1082 are fixed by the texts
// callers already know; the others take the next free numbers of the SLAM
// block. They belong with the engine's table in util/check_ids.hpp and sit
// here only until that table is next rebuilt anyway.

namespace slam {

constexpr int kCheckOdometryLinkKind = 414;           // an odometry link of a kind outside 1-4
constexpr int kCheckPriorVariableKind = 965;          // a prior variable that is not a key frame
constexpr int kCheckMarginalizedVariableKind = 1082;  // marginalising a non-key-frame variable
constexpr int kCheckMapSliceBuilderDetached = 6810;   // a slice builder used without a map
constexpr int kCheckMapSliceCopyIntoSource = 6811;    // a sub-map copied into its own source

}  // namespace slam

#endif
