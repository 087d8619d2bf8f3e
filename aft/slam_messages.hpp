#ifndef TAVIREL_AFT_SLAM_MESSAGES_HPP
#define TAVIREL_AFT_SLAM_MESSAGES_HPP

// The two records that cross the optimisation path's VIO-to-SLAM channel: the
// map update the SLAM back end sends and the response the SLAM side computes
// from it. Each lives in a slot of the channel and is filled and read in place
// through the channel's callbacks, so the maps inside are created once and
// reused rather than copied per step.

#include <memory>
#include <vector>

#include "slam/map.hpp"
#include "slam/map_slice.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace aft {

struct VioToSlamMessage {
    // The newest part of the VIO map; made by the sender on first use, then
    // emptied and refilled.
    std::unique_ptr<slam::Map> mapUpdate;
    // The key frames the VIO side holds in common with the SLAM side.
    slam::VariableIdSet sharedVariables;
    // Of the newest key frame; null when the update does not end with the VIO
    // map's newest key frame.
    std::shared_ptr<tracker::FrameSet> frameSet;
};

struct SlamToVioResponse {
    bool hasPrior = false;
    // Over `variables`; valid only with `hasPrior`.
    slam::MarginalizationPrior prior;
    // The key frames whose SLAM estimates are sent back, or null.
    std::unique_ptr<slam::Map> map;
    // What the response is about: the new shared key frames, which are also
    // the variables of `prior`.
    std::vector<slam::VariableId> variables;
    // The SLAM step failed; the VIO side reports it and the asynchronous
    // channel stops after delivering it.
    bool failed = false;
    // The SLAM side has just moved its map into the absolute-pose frame by
    // `alignment`; the VIO side moves its own map the same way.
    bool aligned = false;
    util::SE3 alignment;
};

}  // namespace aft

#endif
