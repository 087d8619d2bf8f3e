/*
 * Translates the tracker's parameters into the settings that the sample-consensus estimators and
 * the pose finder take. Three of the functions differ only in which thresholds and limits they
 * pick, and hand them to parameterSet, which adds the shared seed and inlier ratio.
 * findPoseSettings fills its own structure directly.
 */
#include "tracker/consensus/consensus_settings.hpp"

#include <cmath>
#include <memory>

#include "parameters/parameters.hpp"

namespace tracker {

namespace {

util::consensus::SampleConsensusParameters parameterSet(const odometry::ParametersTracker& p,
                                                        double errorThreshold,
                                                        double failureProbability,
                                                        int maxIterations, int minIterations,
                                                        bool useMle) {
    util::consensus::SampleConsensusParameters set;
    // A new generator on each call means that two sets built from the same parameters start the
    // same random sequence and do not advance each other's.
    set.rng = std::make_shared<util::consensus::RandomGenerator>(p.ransacSeed);
    set.minInlierRatio = p.ransacMinInlierRatio;
    set.errorThreshold = errorThreshold;
    set.failureProbability = failureProbability;
    set.maxIterations = maxIterations;
    set.minIterations = minIterations;
    set.useMle = useMle;
    return set;
}

}  // namespace

util::consensus::SampleConsensusParameters twoViewConsensusParameters(
    const odometry::ParametersTracker& p) {
    return parameterSet(p, p.twoViewErrorThreshold, p.twoViewFailureProbability,
                        p.twoViewMaxIterations, p.twoViewMinIterations, p.twoViewUseMle);
}

util::consensus::SampleConsensusParameters absolutePoseConsensusParameters(
    const odometry::ParametersTracker& p) {
    return parameterSet(p, p.absolutePoseErrorThreshold, p.absolutePoseFailureProbability,
                        p.absolutePoseMaxIterations, p.absolutePoseMinIterations,
                        p.absolutePoseUseMle);
}

util::consensus::SampleConsensusParameters uprightConsensusParameters(
    const odometry::ParametersTracker& p) {
    // The angle is given in degrees. An inlier angle of 10° gives 1 − 0.9848 ≈ 0.0152, and a wider
    // angle up to 180° gives a larger threshold.
    return parameterSet(p, 1.0 - std::cos(p.uprightInlierAngle / 180.0 * M_PI),
                        p.uprightFailureProbability, p.uprightMaxIterations, p.uprightMinIterations,
                        p.uprightUseMle);
}

// Takes the whole parameter tree because two switches lie outside the tracker group. Unlike the
// sets above, the result carries the seed itself and not a generator.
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
