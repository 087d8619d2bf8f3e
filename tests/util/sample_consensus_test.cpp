#include "util/consensus/sample_consensus.hpp"

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"

namespace {

using namespace util::consensus;
using test_support::errorOf;

// A one-dimensional model: the common value of its sample. A sample of
// unequal values gives no model, so a run over distinct values finds nothing.
class ValueEstimator : public Estimator<double, double> {
public:
    explicit ValueEstimator(int size) : size(size) {}
    int sampleSize() const override { return size; }
    bool estimateModel(const std::vector<double>& data, std::vector<double>& models) override {
        for (double d : data) {
            if (d != data[0])
                return false;
        }
        models.push_back(data[0]);
        return true;
    }
    bool estimateModelNonMinimal(const std::vector<double>& data,
                                 std::vector<double>& models) override {
        return estimateModel(data, models);
    }
    double error(const double& datum, const double& model) const override {
        return std::abs(datum - model);
    }

private:
    int size;
};

std::vector<double> repeated(double value, int count) {
    return std::vector<double>(count, value);
}

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<double> spaced(double first, double step, int count) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i)
        v.push_back(first + step * i);
    return v;
}

SampleConsensusParameters parameters(double threshold, int minIterations, int maxIterations) {
    SampleConsensusParameters p;
    p.rng = std::make_shared<RandomGenerator>(4649);
    p.errorThreshold = threshold;
    p.failureProbability = 0.01;
    p.minIterations = minIterations;
    p.maxIterations = maxIterations;
    return p;
}

std::vector<int> range(int first, int end) {
    std::vector<int> v;
    for (int i = first; i < end; ++i)
        v.push_back(i);
    return v;
}

// Expected iteration counts follow from the rule: a run goes on while
// iteration < limit, and limit = required(ratio) = ln(p) / ln(1 − ratio^s),
// clamped to [minimum, maximum].
TEST(SampleConsensus, IterationLimitCostAndSummaryRules) {
    struct Case {
        std::string name;
        int variant;
        bool useMle;
        int sampleSize;
        std::vector<double> data;
        double threshold;
        double minInlierRatio;
        int minIterations;
        int maxIterations;
        bool success;
        int iterations;
        std::vector<int> inliers;
        double model;  // −99: untouched
        double confidence;
    };
    const std::vector<double> clusters =
        concat(repeated(0.0, 5), {9.5, 9.7, 9.9, 10.1, 10.3, 10.45});
    // clang-format off
    const std::vector<Case> cases = {
        // name, variant, MLE, s, data, θ, minimum ratio, iterations min and max;
        // expected: success, iterations, inliers, model, confidence.
        // Every datum an inlier: the limit drops to the minimum at the first model.
        {"allInliersRansac", kRansac, false, 2, repeated(5.0, 20), 0.5, 0.1, 10, 100,
         true, 10, range(0, 20), 5.0, 1.0},
        {"allInliersProsac", kProsac, true, 2, repeated(5.0, 20), 0.5, 0.1, 10, 100,
         true, 10, range(0, 20), 5.0, 1.0},
        {"allInliersExhaustive", kExhaustiveRansac, false, 2, repeated(5.0, 20), 0.5, 0.1, 10, 100,
         true, 10, range(0, 20), 5.0, 1.0},
        // Half inliers, first sample an inlier: required(0.5) = ln 0.01 / ln 0.5 = 6.64, so
        // iterations 0 to 6 run.
        {"halfInliers", kExhaustiveRansac, false, 1, concat(repeated(0.0, 10), spaced(1, 1, 10)),
         0.5, 0.0, 2, 100, true, 7, range(0, 10), 0.0, 1.0 - std::pow(0.5, 7)},
        // The minimum inlier ratio caps the limit before any model: required(0.5) again.
        {"minimumRatioCapsTheLimit", kExhaustiveRansac, false, 1, spaced(0, 10, 20), 0.5, 0.5, 2,
         1000, true, 7, {0}, 0.0, 1.0 - std::pow(1.0 - 0.05, 7)},
        // Without a minimum ratio the limit starts at the maximum; no sample gives a model, so
        // the run fails after all of them and the model stays untouched.
        {"noModelRansac", kRansac, true, 2, spaced(0, 1, 20), 0.5, 0.0, 5, 30,
         false, 30, {}, -99.0, 0.0},
        {"noModelProsac", kProsac, false, 2, spaced(0, 1, 20), 0.5, 0.0, 5, 30,
         false, 30, {}, -99.0, 0.0},
        // The exhaustive sampler stops after its last combination (C(6, 2) = 15).
        {"noModelExhaustive", kExhaustiveRansac, false, 2, spaced(0, 1, 6), 0.5, 0.0, 5, 30,
         false, 15, {}, -99.0, 0.0},
        {"fewerDataThanSampleSize", kRansac, false, 3, {1.0, 1.0}, 0.5, 0.0, 5, 30,
         false, 0, {}, -99.0, 0.0},
        // Inlier support counts outliers: the six loose data at 10 beat the five exact zeros
        // (cost 5 < 6; then required(6/11) = 5.84). MLE adds min(error, θ): the zeros cost
        // 6·θ = 6, the model 9.5 costs 2.95 + 5 = 7.95, so the zeros win (required(5/11) = 7.6).
        {"inlierSupportPrefersMoreInliers", kExhaustiveRansac, false, 1, clusters, 1.0, 0.0, 1, 100,
         true, 6, range(5, 11), 9.5, 1.0 - std::pow(1.0 - 6.0 / 11.0, 6)},
        {"mlePrefersTighterInliers", kExhaustiveRansac, true, 1, clusters, 1.0, 0.0, 1, 100,
         true, 8, range(0, 5), 0.0, 1.0 - std::pow(1.0 - 5.0 / 11.0, 8)},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleConsensusParameters set = parameters(c.threshold, c.minIterations, c.maxIterations);
        set.minInlierRatio = c.minInlierRatio;
        set.useMle = c.useMle;
        ValueEstimator estimator(c.sampleSize);
        auto consensus = createRansacVariant(c.variant, set, estimator);
        double model = -99.0;
        SampleConsensusSummary summary;
        summary.inliers = {42};  // cleared by every run
        EXPECT_EQ(consensus->estimate(c.data, model, summary), c.success);
        EXPECT_EQ(summary.numIterations, c.iterations);
        EXPECT_EQ(summary.inliers, c.inliers);
        EXPECT_EQ(summary.numInputData, static_cast<int>(c.data.size()));
        EXPECT_EQ(model, c.model);
        EXPECT_NEAR(summary.confidence, c.confidence, 1e-12);
    }
}

TEST(SampleConsensus, RequiredIterations) {
    SampleConsensusParameters set = parameters(1.0, 50, 500);
    set.failureProbability = 1e-4;
    EXPECT_EQ(requiredIterations(set, 3, 1.0), 50.0);
    EXPECT_EQ(requiredIterations(set, 2, 0.1), 500.0);  // 916 before the clamp
    EXPECT_EQ(requiredIterations(set, 2, 0.99), 50.0);  // 2 before the clamp
    EXPECT_NEAR(requiredIterations(set, 2, 0.3), std::log(1e-4) / std::log(1.0 - 0.09), 1e-9);
    EXPECT_EQ(requiredIterations(set, 5, 0.0), 500.0);
}

TEST(SampleConsensus, SamplersDrawWhatTheyPromise) {
    auto rng = std::make_shared<RandomGenerator>(7);
    std::vector<int> sample;

    auto random = createRandomSampler(rng, 3);
    EXPECT_FALSE(random->initialize(2));
    ASSERT_TRUE(random->initialize(5));
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(random->sample(sample));
        ASSERT_EQ(sample.size(), 3u);
        EXPECT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u);
        for (int s : sample) {
            EXPECT_TRUE(s >= 0 && s < 5);
            seen.insert(s);
        }
    }
    EXPECT_EQ(seen.size(), 5u);

    // PROSAC starts with the best data and widens its pool towards the whole list.
    auto prosac = createProsacSampler(rng, 3);
    ASSERT_TRUE(prosac->initialize(50));
    ASSERT_TRUE(prosac->sample(sample));
    EXPECT_EQ(std::set<int>(sample.begin(), sample.end()), (std::set<int>{0, 1, 2}));
    // The pool is the whole list after the growth limit (200000 samples).
    int largest = 0;
    for (int i = 0; i < 200000; ++i) {
        ASSERT_TRUE(prosac->sample(sample));
        EXPECT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u);
        for (int s : sample)
            largest = std::max(largest, s);
    }
    EXPECT_EQ(largest, 49);

    auto exhaustive = createExhaustiveSampler(2);
    ASSERT_TRUE(exhaustive->initialize(4));
    std::vector<std::vector<int>> all;
    while (exhaustive->sample(sample))
        all.push_back(sample);
    EXPECT_EQ(all, (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    ASSERT_TRUE(exhaustive->initialize(3));  // starts over
    ASSERT_TRUE(exhaustive->sample(sample));
    EXPECT_EQ(sample, (std::vector<int>{0, 1}));
}

TEST(SampleConsensus, SameSeedSameRun) {
    const std::vector<double> data = concat(repeated(1.0, 8), spaced(3.0, 1.0, 12));
    auto run = [&](std::uint32_t seed) {
        SampleConsensusParameters set = parameters(0.5, 1, 40);
        set.rng = std::make_shared<RandomGenerator>(seed);
        ValueEstimator estimator(1);
        auto consensus = createRansacVariant(kRansac, set, estimator);
        std::vector<int> trace;
        for (int k = 0; k < 5; ++k) {
            double model = 0.0;
            SampleConsensusSummary summary;
            consensus->estimate(data, model, summary);
            trace.push_back(summary.numIterations);
            trace.push_back(static_cast<int>(model));
        }
        return trace;
    };
    EXPECT_EQ(run(4649), run(4649));
}

TEST(SampleConsensus, UnusableParametersAreAnError) {
    struct Case {
        std::string name;
        void (*change)(SampleConsensusParameters&);
    };
    const std::vector<Case> cases = {
        {"noGenerator", [](SampleConsensusParameters& p) { p.rng.reset(); }},
        {"zeroThreshold", [](SampleConsensusParameters& p) { p.errorThreshold = 0.0; }},
        {"failureProbabilityOne", [](SampleConsensusParameters& p) { p.failureProbability = 1; }},
        {"failureProbabilityZero", [](SampleConsensusParameters& p) { p.failureProbability = 0; }},
        {"ratioAboveOne", [](SampleConsensusParameters& p) { p.minInlierRatio = 1.5; }},
        {"crossedBounds", [](SampleConsensusParameters& p) { p.maxIterations = 10; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleConsensusParameters set = parameters(0.5, 20, 30);
        c.change(set);
        ValueEstimator estimator(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(
            errorOf<std::runtime_error>([&] { createRansacVariant(kRansac, set, estimator); }),
            "Tavirel error: Could not initialize ransac estimator for estimating two view "
            "reconstructions");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // A run of an object that was never initialised is an internal error.
    const SampleConsensusParameters set = parameters(0.5, 1, 2);
    ValueEstimator estimator(1);
    Ransac<ValueEstimator> uninitialised(set, estimator);
    double model = 0.0;
    SampleConsensusSummary summary;
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  uninitialised.estimate({1.0, 1.0}, model, summary);
              }),
              "Tavirel error: x:" + std::to_string(util::kCheckConsensusUninitialised));
}

TEST(SampleConsensus, QualityMeasures) {
    const std::vector<double> residuals = {0.0, 0.5, 1.0, 2.0, std::nan("")};
    int count = 0;
    EXPECT_EQ(createInlierSupport(1.0)->cost(residuals, count), 3.0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(createMleQualityMeasurement(1.0)->cost(residuals, count), 0.5 + 3.0);
    EXPECT_EQ(count, 2);
    std::vector<int> inliers;
    createMleQualityMeasurement(1.0)->inliers(residuals, inliers);
    EXPECT_EQ(inliers, (std::vector<int>{0, 1}));
}

// Scoring in consecutive runs of data (as a run does, stopping early) gives
// the cost and inlier count of scoring everything at once, for every split.
TEST(SampleConsensus, CostsAddUpOverConsecutiveRuns) {
    const std::vector<double> residuals = {0.25, 3.0, std::nan(""), 0.5, 1.0, 0.0, 0.125, 7.0};
    struct Case {
        std::string name;
        std::unique_ptr<QualityMeasurement> measure;
    };
    Case cases[] = {{"inlier support", createInlierSupport(1.0)},
                    {"MLE", createMleQualityMeasurement(1.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int wholeCount = 0;
        const double whole = c.measure->cost(residuals, wholeCount);
        for (std::size_t split = 0; split <= residuals.size(); ++split) {
            int count = 0;
            double cost = c.measure->accumulate(residuals.data(), split, 0.0, count);
            EXPECT_LE(cost, whole) << "split " << split;  // never decreases
            cost = c.measure->accumulate(residuals.data() + split, residuals.size() - split, cost,
                                         count);
            EXPECT_EQ(cost, whole) << "split " << split;
            EXPECT_EQ(count, wholeCount) << "split " << split;
        }
    }
}

// Counts the data each model is scored on.
class CountingValueEstimator : public ValueEstimator {
public:
    using ValueEstimator::ValueEstimator;
    void cappedResiduals(const double* data, std::size_t count, const double& model, double cap,
                         double* out) const override {
        scored += count;
        ValueEstimator::cappedResiduals(data, count, model, cap, out);
    }
    mutable std::size_t scored = 0;
};

// Once a model's cost reaches the best one's, the rest of the data is not
// scored; the outcome is the one of scoring everything.
TEST(SampleConsensus, ModelsThatCannotWinAreNotScoredToTheEnd) {
    // 400 inliers at 1, then 400 distinct outliers: after the first inlier
    // sample (cost 400), an outlier's model reaches that cost within its
    // first 400 data.
    const std::vector<double> data = concat(repeated(1.0, 400), spaced(10.0, 1.0, 400));
    const SampleConsensusParameters set = parameters(0.5, 40, 40);
    CountingValueEstimator estimator(1);
    Ransac<CountingValueEstimator> ransac(set, estimator);
    ASSERT_TRUE(ransac.initialize());
    double model = 0.0;
    SampleConsensusSummary summary;
    ASSERT_TRUE(ransac.estimate(data, model, summary));
    EXPECT_EQ(model, 1.0);
    EXPECT_EQ(summary.inliers, range(0, 400));
    EXPECT_EQ(summary.numIterations, 40);
    // Scoring every model on everything takes 40 × 800. An inlier model is
    // scored to the end, an outlier model on about its first 448 data: about
    // three quarters of that for half inlier samples.
    EXPECT_LT(estimator.scored, 40u * 800u * 85u / 100u);
}

}  // namespace
