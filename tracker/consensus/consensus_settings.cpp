#include "tracker/consensus/consensus_settings.hpp"

#include <cmath>
#include <memory>

#include "parameters/parameters.hpp"

namespace tracker {

namespace {

util::consensus::SampleConsensusParameters withGenerator(const odometry::ParametersTracker& p) {
    util::consensus::SampleConsensusParameters set;
    set.rng = std::make_shared<util::consensus::RandomGenerator>(p.ransacSeed);
    set.minInlierRatio = p.ransacMinInlierRatio;
    return set;
}

}  // namespace

util::consensus::SampleConsensusParameters twoViewConsensusParameters(
    const odometry::ParametersTracker& p) {
    util::consensus::SampleConsensusParameters set = withGenerator(p);
    set.errorThreshold = p.twoViewErrorThreshold;
    set.failureProbability = p.twoViewFailureProbability;
    set.maxIterations = p.twoViewMaxIterations;
    set.minIterations = p.twoViewMinIterations;
    set.useMle = p.twoViewUseMle;
    return set;
}

util::consensus::SampleConsensusParameters absolutePoseConsensusParameters(
    const odometry::ParametersTracker& p) {
    util::consensus::SampleConsensusParameters set = withGenerator(p);
    set.errorThreshold = p.absolutePoseErrorThreshold;
    set.failureProbability = p.absolutePoseFailureProbability;
    set.maxIterations = p.absolutePoseMaxIterations;
    set.minIterations = p.absolutePoseMinIterations;
    set.useMle = p.absolutePoseUseMle;
    return set;
}

util::consensus::SampleConsensusParameters uprightConsensusParameters(
    const odometry::ParametersTracker& p) {
    util::consensus::SampleConsensusParameters set = withGenerator(p);
    set.errorThreshold = 1.0 - std::cos(p.uprightInlierAngle / 180.0 * M_PI);
    set.failureProbability = p.uprightFailureProbability;
    set.maxIterations = p.uprightMaxIterations;
    set.minIterations = p.uprightMinIterations;
    set.useMle = p.uprightUseMle;
    return set;
}

util::FindPose::Settings findPoseSettings(const odometry::Parameters& parameters) {
    const odometry::ParametersTracker& p = parameters.tracker;
    util::FindPose::Settings s;
    s.errorThreshold = p.absolutePoseErrorThreshold;
    s.failureProbability = p.absolutePoseFailureProbability;
    s.minInlierRatio = p.ransacMinInlierRatio;
    s.relaxedMinInlierRatio = p.poseFindingRelaxedMinInlierRatio;
    s.minIterations = p.absolutePoseMinIterations;
    s.maxIterations = p.absolutePoseMaxIterations;
    s.useMle = p.absolutePoseUseMle;
    s.seed = p.ransacSeed;
    s.dlsRefinement = parameters.odometry.poseFindingDlsRefinement;
    s.alignmentFallback = parameters.odometry.poseFinding3d3dFallback;
    return s;
}

}  // namespace tracker
