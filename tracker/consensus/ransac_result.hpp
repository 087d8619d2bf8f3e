#ifndef TAVIREL_TRACKER_CONSENSUS_RANSAC_RESULT_HPP
#define TAVIREL_TRACKER_CONSENSUS_RANSAC_RESULT_HPP

// The outcome of one geometric verification of a track group.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.hpp"

namespace tracker {

// Models of RansacResult::kind.
enum RansacModel : std::uint8_t {
    kRansacModelNone = 0,
    kRansacModelRotation = 1,
    kRansacModelAbsolutePose = 2,
    kRansacModelTwoView = 3,
    kRansacModelUpright = 4,
};

struct RansacResult {
    std::uint8_t kind = kRansacModelNone;
    std::uint64_t inlierCount = 0;  // candidates the model accepts
    // Per candidate, 1 accepted or 4 rejected; filled by the rotation-only and
    // two-view estimations only.
    std::vector<std::int32_t> status;
};

// The predicted camera-to-world poses of tracker frame 0 at the reference and
// at the current frame set (TrackerInput::posePrediction).
using PoseHints = std::array<Eigen::Matrix4d, 2>;

}  // namespace tracker

#endif
