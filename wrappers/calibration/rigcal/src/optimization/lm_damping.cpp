/*
 * Lowers the damping after an accepted step and raises it after a rejected one, within its bounds.
 */
#include "rigcal/optimization/lm_damping.hpp"

namespace rigcal {

double dampingAfterAcceptance(double lambda, double step_quality, double lambda_min) {
    // Quality 0.5 keeps lambda; quality 1 gives f = 0, so the factor is 1/3.
    const double f = 1.0 - std::pow(2.0 * step_quality - 1.0, 3);
    const double factor = f > 1.0 / 3.0 ? f : 1.0 / 3.0;
    const double candidate = lambda * factor;
    return candidate > lambda_min ? candidate : lambda_min;
}

void dampingAfterRejection(double& lambda, double& lambda_growth, double lambda_max) {
    const double grown = lambda_growth * lambda;
    lambda = grown < lambda_max ? grown : lambda_max;
    lambda_growth *= 2.0;
}

}  // namespace rigcal
