#ifndef TAVIREL_UTIL_CONSENSUS_PARAMETERS_HPP
#define TAVIREL_UTIL_CONSENSUS_PARAMETERS_HPP

// The settings and the outcome of one sample-consensus run, and the rule that
// turns an inlier ratio into an iteration count.

#include <memory>
#include <vector>

#include "util/consensus/random_generator.hpp"

namespace util {
namespace consensus {

// The variants a run can use; any other number selects plain RANSAC.
constexpr int kRansac = 0;
constexpr int kProsac = 1;
constexpr int kExhaustiveRansac = 3;

// Settings of a run. The consensus object refers to the set for its whole
// life, so the owner keeps it next to the object.
struct SampleConsensusParameters {
    std::shared_ptr<RandomGenerator> rng;  // shared by the runs of one owner
    double errorThreshold = 1.0;           // a datum is an inlier below it
    double failureProbability = 0.01;      // of missing an all-inlier sample
    double minInlierRatio = 0.0;           // caps the iterations when positive
    int minIterations = 100;
    int maxIterations = 1000;
    bool useMle = false;  // score by the truncated error sum instead of the outlier count
};

struct SampleConsensusSummary {
    std::vector<int> inliers;  // indices into the data, ascending
    int numInputData = 0;
    int numIterations = 0;    // samples drawn
    double confidence = 0.0;  // 1 − (1 − ratio^s)^iterations of the best model
};

// Iterations that draw an all-inlier sample of `sampleSize` with probability
// 1 − failure probability when `inlierRatio` of the data are inliers, within
// [minimum, maximum] iterations; the minimum when every datum is an inlier.
double requiredIterations(const SampleConsensusParameters& parameters, int sampleSize,
                          double inlierRatio);

// Why the set cannot drive a run (no generator, a threshold that is not
// positive, a failure probability outside (0, 1), a ratio outside [0, 1],
// negative or crossed iteration bounds), or null when it can.
const char* parameterProblem(const SampleConsensusParameters& parameters);

}  // namespace consensus
}  // namespace util

#endif
