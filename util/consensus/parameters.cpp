/*
 * Turns an inlier ratio into a bounded number of iterations, and checks a parameter set, reporting
 * the first rule it breaks.
 */
#include "util/consensus/parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace util {
namespace consensus {

double requiredIterations(const SampleConsensusParameters& parameters, int sampleSize,
                          double inlierRatio) {
    const double minimum = parameters.minIterations;
    const double maximum = parameters.maxIterations;
    if (inlierRatio == 1.0)
        return minimum;
    const double logFailure = std::log(parameters.failureProbability);
    const double allInlier = std::pow(inlierRatio, sampleSize);
    // With failure probability 0.01, ratio 0.5 and samples of five, k is ln 0.01 / ln 0.96875,
    // about 145. Epsilon keeps the divisor below zero: at ratio 0 the logarithm is 0, so k becomes
    // huge and the maximum applies.
    const double k =
        logFailure / (std::log(1.0 - allInlier) - std::numeric_limits<double>::epsilon());
    return std::max(minimum, std::min(k, maximum));
}

const char* parameterProblem(const SampleConsensusParameters& p) {
    if (!p.rng)
        return "no random generator";
    // Negated, like the next two checks, so that NaN is rejected too.
    if (!(p.errorThreshold > 0.0))
        return "error threshold not positive";
    if (!(p.failureProbability > 0.0 && p.failureProbability < 1.0))
        return "failure probability outside (0, 1)";
    if (!(p.minInlierRatio >= 0.0 && p.minInlierRatio <= 1.0))
        return "minimum inlier ratio outside [0, 1]";
    if (p.minIterations < 0 || p.maxIterations < p.minIterations)
        return "iteration bounds crossed or negative";
    return nullptr;
}

}  // namespace consensus
}  // namespace util
