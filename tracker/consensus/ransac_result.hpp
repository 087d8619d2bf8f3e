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

// What a pair model writes on success: the kind, the inlier count and the
// mask bit of every inlier, `indexMap` taking each datum to its candidate.
inline void acceptInliers(const std::vector<int>& inliers, const std::vector<std::size_t>& indexMap,
                          std::uint8_t kind, RansacResult& record, std::vector<bool>& mask) {
    record.inlierCount = inliers.size();
    for (int j : inliers)
        mask[indexMap[static_cast<std::size_t>(j)]] = true;
    record.kind = kind;
}

// The predicted camera-to-world poses of tracker frame 0 at the reference and
// at the current frame set (TrackerInput::posePrediction).
using PoseHints = std::array<Eigen::Matrix4d, 2>;

}  // namespace tracker

#endif
