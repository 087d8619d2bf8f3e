#ifndef TAVIREL_AFT_SLAM_RESPONSE_COMPUTER_HPP
#define TAVIREL_AFT_SLAM_RESPONSE_COMPUTER_HPP

// What the SLAM side of the optimisation path answers after a step: which key
// frames the two sides share from now on (the newest key frame and those of
// the shared set that it sees well, at most odometry.cameraTrailLength −
// slam.keyframeCandidateInterval − 1 of them) and what it knows about them:
// their SLAM estimates as a small map of fixed key frames (optionally with
// well-spread older key frames that see the last of them), or, with
// slam.fullMarginalization, a prior over them marginalised from the local
// map.
//
// Owned by the SLAM side and used on its thread (the channel's worker when the
// channel is asynchronous).

#include <memory>

#include "aft/slam_messages.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class SlamResponseComputer {
public:
    virtual ~SlamResponseComputer();
    // Fills `response` for the key frames of `shared` (the message's shared
    // set): its variables, its map (created on first use) and, with
    // slam.fullMarginalization, its prior. Sets response.failed when the map
    // has no key frame to share or the prior cannot be computed. An empty
    // shared set gives an empty variable list.
    virtual void computeResponse(slam::Map& map, const slam::VariableIdSet& shared,
                                 SlamToVioResponse& response) = 0;
};

// `parameters` must outlive the computer.
std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(
    const odometry::Parameters& parameters);

}  // namespace aft

#endif
