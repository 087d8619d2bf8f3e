#ifndef TAVIREL_UTIL_CONSENSUS_SAMPLE_CONSENSUS_HPP
#define TAVIREL_UTIL_CONSENSUS_SAMPLE_CONSENSUS_HPP

// Sample consensus over a model estimator: RANSAC, PROSAC and exhaustive
// RANSAC, which differ only in their sampler. A run with N data and sample
// size s:
//   - the iteration limit starts at the maximum iterations, capped by the
//     iterations required for the minimum inlier ratio when that is positive;
//   - each iteration draws a sample, estimates its models and scores every
//     valid one on all data (a model stops being scored once its cost
//     reaches the best so far: it cannot win); a model with a lower cost than the best so far
//     becomes the best, and when its inlier ratio is at least s / N the limit
//     drops to the iterations required for that ratio;
//   - the run ends at the limit (or when the exhaustive sampler has no
//     combination left); the best model's inliers form the summary, with the
//     number of samples drawn and the confidence 1 − (1 − ratio^s)^iterations.
// A run in which no sample gives a model fails and leaves the caller's model
// as it was; so does a run with fewer than s data.
//
// The object refers to the parameter set and to the estimator for its whole
// life; both belong to the owner, who uses all three on one thread.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "util/check_ids.hpp"
#include "util/consensus/estimator.hpp"
#include "util/consensus/parameters.hpp"
#include "util/consensus/quality_measurement.hpp"
#include "util/consensus/sampler.hpp"
#include "util/error.hpp"

namespace util {
namespace consensus {

template <class ModelEstimator>
class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    SampleConsensusEstimator(const SampleConsensusParameters& parameters, ModelEstimator& estimator)
        : parameters(parameters), estimator(estimator) {}
    virtual ~SampleConsensusEstimator() = default;
    SampleConsensusEstimator(const SampleConsensusEstimator&) = delete;
    SampleConsensusEstimator& operator=(const SampleConsensusEstimator&) = delete;

    // Builds the sampler and the quality measure; false when the parameter
    // set cannot drive a run (see parameterProblem).
    bool initialize() {
        if (parameterProblem(parameters) != nullptr || estimator.sampleSize() < 1)
            return false;
        sampler = createSampler();
        quality = parameters.useMle ? createMleQualityMeasurement(parameters.errorThreshold)
                                    : createInlierSupport(parameters.errorThreshold);
        // Room for the models of any minimal sample of the kit's solvers (at
        // most ten), so that a rare sample with many does not allocate.
        models.reserve(10);
        return true;
    }

    // One run over `data`. True with `model` and `summary` filled when some
    // sample gave a model; see the file comment.
    bool estimate(const std::vector<Datum>& data, Model& model, SampleConsensusSummary& summary) {
        util::check(sampler != nullptr, util::kCheckConsensusUninitialised);
        const int n = static_cast<int>(data.size());
        const int s = estimator.sampleSize();
        summary.inliers.clear();
        summary.numInputData = n;
        summary.numIterations = 0;
        summary.confidence = 0.0;
        if (!sampler->initialize(n))
            return false;

        double limit = parameters.maxIterations;
        if (parameters.minInlierRatio > 0.0)
            limit = std::min(limit, requiredIterations(parameters, s, parameters.minInlierRatio));

        double bestCost = std::numeric_limits<double>::max();
        double bestRatio = 0.0;
        bool found = false;
        int iteration = 0;
        for (; iteration < limit; ++iteration) {
            if (!sampler->sample(sampleIndices))
                break;
            sampleData.clear();
            for (int index : sampleIndices)
                sampleData.push_back(data[static_cast<std::size_t>(index)]);
            models.clear();
            if (!estimator.estimateModel(sampleData, models))
                continue;
            for (const Model& candidate : models) {
                if (!estimator.isValidModel(candidate))
                    continue;
                int inlierCount = 0;
                const double cost = boundedCost(data, candidate, bestCost, inlierCount);
                if (!(cost < bestCost))
                    continue;
                best = candidate;
                bestCost = cost;
                found = true;
                bestRatio = static_cast<double>(inlierCount) / n;
                if (bestRatio >= static_cast<double>(s) / n)
                    limit = std::min(limit, requiredIterations(parameters, s, bestRatio));
            }
        }
        summary.numIterations = iteration;
        if (!found)
            return false;
        estimator.residuals(data, best, residuals);
        quality->inliers(residuals, summary.inliers);
        summary.confidence = 1.0 - std::pow(1.0 - std::pow(bestRatio, s), iteration);
        model = best;
        return true;
    }

protected:
    virtual std::unique_ptr<Sampler> createSampler() const = 0;
    int sampleSizeOf() const { return estimator.sampleSize(); }

    const SampleConsensusParameters& parameters;

private:
    // The cost of `model` on all data, scored in blocks; once the cost so far
    // reaches `bound` the model cannot become the best and the rest is not
    // scored (the cost returned is then only known not to be below `bound`).
    double boundedCost(const std::vector<Datum>& data, const Model& model, double bound,
                       int& inlierCount) {
        double cost = 0.0;
        for (std::size_t start = 0; start < data.size(); start += block.size()) {
            const std::size_t count = std::min(block.size(), data.size() - start);
            estimator.cappedResiduals(data.data() + start, count, model, parameters.errorThreshold,
                                      block.data());
            cost = quality->accumulate(block.data(), count, cost, inlierCount);
            if (!(cost < bound))
                break;
        }
        return cost;
    }

    ModelEstimator& estimator;
    std::unique_ptr<Sampler> sampler;
    std::unique_ptr<QualityMeasurement> quality;
    // Scratch, kept between runs.
    std::vector<int> sampleIndices;
    std::vector<Datum> sampleData;
    std::vector<Model> models;
    std::vector<double> residuals;
    std::array<double, 64> block;
    Model best{};
};

template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;

protected:
    std::unique_ptr<Sampler> createSampler() const override {
        return createRandomSampler(this->parameters.rng, this->sampleSizeOf());
    }
};

template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;

protected:
    std::unique_ptr<Sampler> createSampler() const override {
        return createProsacSampler(this->parameters.rng, this->sampleSizeOf());
    }
};

template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;

protected:
    std::unique_ptr<Sampler> createSampler() const override {
        return createExhaustiveSampler(this->sampleSizeOf());
    }
};

// The message of a variant that cannot be initialised.
extern const char* const kConsensusInitializationMessage;

// Makes the variant numbered `type` (kProsac, kExhaustiveRansac, any other:
// kRansac) over the estimator and the parameter set, both kept by reference,
// and initialises it. A parameter set that cannot drive a run is an engine
// error ("Could not initialize ransac estimator for estimating two view
// reconstructions").
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> createRansacVariant(
    int type, const SampleConsensusParameters& parameters, ModelEstimator& estimator) {
    std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> consensus;
    if (type == kProsac)
        consensus = std::make_unique<Prosac<ModelEstimator>>(parameters, estimator);
    else if (type == kExhaustiveRansac)
        consensus = std::make_unique<ExhaustiveRansac<ModelEstimator>>(parameters, estimator);
    else
        consensus = std::make_unique<Ransac<ModelEstimator>>(parameters, estimator);
    if (!consensus->initialize())
        util::throwError("%s", kConsensusInitializationMessage);
    return consensus;
}

}  // namespace consensus
}  // namespace util

#endif
