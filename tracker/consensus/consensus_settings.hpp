#ifndef TAVIREL_TRACKER_CONSENSUS_CONSENSUS_SETTINGS_HPP
#define TAVIREL_TRACKER_CONSENSUS_CONSENSUS_SETTINGS_HPP

// The sample-consensus settings of the tracker group of the engine's
// parameters. Each parameter set gets its own random generator seeded with
// the RANSAC seed.

#include "util/consensus/parameters.hpp"
#include "util/find_pose.hpp"

namespace odometry {
struct Parameters;
struct ParametersTracker;
}  // namespace odometry

namespace tracker {

// The RANSAC type of the pipeline's own estimations (plain RANSAC).
constexpr int kPipelineRansacType = util::consensus::kRansac;

util::consensus::SampleConsensusParameters twoViewConsensusParameters(
    const odometry::ParametersTracker& parameters);
util::consensus::SampleConsensusParameters absolutePoseConsensusParameters(
    const odometry::ParametersTracker& parameters);
// The error threshold is 1 − cos(inlier angle).
util::consensus::SampleConsensusParameters uprightConsensusParameters(
    const odometry::ParametersTracker& parameters);

// Pose finding: the absolute-pose values and seed of the tracker group, the
// stage switches of the odometry group.
util::FindPose::Settings findPoseSettings(const odometry::Parameters& parameters);

}  // namespace tracker

#endif
