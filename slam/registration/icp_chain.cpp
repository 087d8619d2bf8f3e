/*
 * Aligns a reading cloud with a reference cloud by repeating match, weigh, minimise and correct
 * until a checker clears the loop flag. Both clouds are copied and filtered once; each pass then
 * moves the filtered reading by the current estimate and composes the resulting increment onto it.
 * Match indices refer to the filtered reference, so the matcher, the outlier filters and the
 * minimiser must all see that same cloud.
 */
#include "slam/registration/icp_chain.hpp"

namespace registration {

IcpChain::IcpChain()
    : transformation(createTransformation("RigidTransformation")),
      inspector(createInspector("NullInspector")) {}

void IcpChain::weigh(const Cloud& reading, const Cloud& reference, const Matches& pairs,
                     Eigen::VectorXf& weights) const {
    const Eigen::Index n = pairs.ids.size();
    weights.resize(n);
    for (Eigen::Index i = 0; i < n; ++i)
        weights(i) = pairs.ids(i) >= 0 ? 1.0f : 0.0f;
    for (const auto& filter : outlierFilters) {
        filter->compute(reading, reference, pairs, filterWeights);
        // A pair that starts at zero or is zeroed by one filter stays at zero for finite weights,
        // so the order of the filters does not matter.
        weights.array() *= filterWeights.array();
    }
}

Eigen::Matrix4f IcpChain::run(const Cloud& reading, const Cloud& reference,
                              const Eigen::Matrix4f& initial) {
    if (!matcher || !errorMinimizer || !transformation)
        throw InvalidElement("ICP chain without matcher, error minimizer or transformation");
    Cloud filteredReference = reference;
    for (const auto& filter : referenceFilters)
        filter->filter(filteredReference);
    Cloud filteredReading = reading;
    for (const auto& filter : readingFilters)
        filter->filter(filteredReading);

    matcher->init(filteredReference);
    Eigen::Matrix4f transform = initial;
    bool iterate = true;
    for (const auto& checker : checkers)
        checker->init(transform, iterate);
    iterations = 0;
    Inspector* inspect = inspector.get();
    if (inspect != nullptr)
        inspect->runStarted();
    Eigen::VectorXf weights;
    try {
        while (iterate) {
            // Moving the original filtered reading each time keeps rounding errors from piling up
            // in the points. The increment is measured on already moved points, hence its place on
            // the left of the product.
            const Cloud step = transformation->compute(filteredReading, transform);
            matcher->findClosests(step, matches);
            weigh(step, filteredReference, matches, weights);
            const Eigen::Matrix4f increment =
                errorMinimizer->compute(step, filteredReference, matches, weights);
            // Products of float matrices drift off the rotation group; the
            // estimate is projected back after every step.
            transform = transformation->correctParameters(increment * transform);
            ++iterations;
            if (inspect != nullptr)
                inspect->iterationDone(iterations, matches, weights);
            for (const auto& checker : checkers)
                checker->check(transform, iterate);
            // Nothing would ever end a chain without checkers.
            if (checkers.empty())
                iterate = false;
        }
    } catch (...) {
        // The count covers only passes whose minimisation and correction succeeded; the inspector
        // hears of the failure before the caller does.
        if (inspect != nullptr)
            inspect->runFinished(iterations, false);
        throw;
    }
    if (inspect != nullptr)
        inspect->runFinished(iterations, true);
    return transform;
}

}  // namespace registration
