// Properties every residual-block kind shares, one table row per kind: zero
// residual at a consistent state, analytic Jacobians against central
// differences through each variable's increment (q ⊗ exp(2d) for
// orientations), partial Jacobian requests, and single precision agreeing
// with double precision also around 1e6 m.

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using residual_cases::Instance;
using residual_cases::KindCase;
using test_support::evaluateAll;
using test_support::evaluateBlock;
using test_support::RandomInputs;

const Eigen::Vector3d kFarOrigin(1e6, -1e6, 5e5);

double largestEntry(const test_support::BlockEvaluation& e) {
    double m = e.residuals.cwiseAbs().maxCoeff();
    for (const auto& j : e.jacobians) {
        if (j.size())
            m = std::max(m, j.cwiseAbs().maxCoeff());
    }
    return m;
}

class ResidualKindTest : public ::testing::TestWithParam<KindCase> {
protected:
    // A consistent state around `origin`, then every variable moved off it.
    Instance generic(unsigned seed, const Eigen::Vector3d& origin = Eigen::Vector3d::Zero()) {
        RandomInputs random(seed);
        Instance instance = GetParam().make(random, origin);
        instance.blocks = random.perturbed(instance.blocks, 0.05);
        return instance;
    }
};

TEST_P(ResidualKindTest, ZeroAtAConsistentState) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        for (const Eigen::Vector3d& origin : {Eigen::Vector3d::Zero().eval(), kFarOrigin}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", origin " << origin.x());
            RandomInputs random(seed);
            const Instance instance = GetParam().make(random, origin);
            const auto d =
                evaluateAll(instance.evaluateDouble, instance.blocks, instance.residualCount);
            const auto f =
                evaluateAll(instance.evaluateFloat, instance.blocks, instance.residualCount);
            EXPECT_TRUE(d.result && d.complete);
            EXPECT_TRUE(f.result && f.complete);
            // Double rounding of positions near 1e6 m is 1e-10 m, weighted.
            const double far = origin.norm() > 0 ? 1e-6 : 1e-9;
            EXPECT_LE(d.residuals.cwiseAbs().maxCoeff(), far) << d.residuals.transpose();
            // Single precision: rounding of the state, amplified by the weights.
            EXPECT_LE(f.residuals.cwiseAbs().maxCoeff(), 1e-6 * std::max(1.0, largestEntry(d)))
                << f.residuals.transpose();
        }
    }
}

TEST_P(ResidualKindTest, JacobiansMatchCentralDifferences) {
    for (const unsigned seed : {4u, 5u, 6u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const Instance instance = generic(seed);
        const double scale =
            std::max(1.0, largestEntry(evaluateAll(instance.evaluateDouble, instance.blocks,
                                                   instance.residualCount)));
        EXPECT_TRUE(test_support::jacobiansMatchCentralDifferences(
            instance.evaluateDouble, instance.evaluateDouble, instance.blocks,
            instance.residualCount, 1e-7 * scale, 1e-5));
        EXPECT_TRUE(test_support::jacobiansMatchCentralDifferences(
            instance.evaluateFloat, instance.evaluateDouble, instance.blocks,
            instance.residualCount, 2e-5 * scale, 1e-4));
    }
}

TEST_P(ResidualKindTest, PartialJacobianRequestsAgree) {
    const Instance instance = generic(7);
    EXPECT_TRUE(test_support::partialRequestsAgree(instance.evaluateDouble, instance.blocks,
                                                   instance.residualCount, 1e-12));
    EXPECT_TRUE(test_support::partialRequestsAgree(instance.evaluateFloat, instance.blocks,
                                                   instance.residualCount, 1e-5));
}

// Single precision forms the differences of world positions in double, so far
// from the origin it keeps the accuracy it has near it. (The orientation-only
// kinds have no positions: for them this is a plain precision comparison.)
TEST_P(ResidualKindTest, FloatAgreesWithDoubleFarFromTheOrigin) {
    for (const unsigned seed : {8u, 9u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const Instance far = generic(seed, kFarOrigin);
        const auto d = evaluateAll(far.evaluateDouble, far.blocks, far.residualCount);
        const auto f = evaluateAll(far.evaluateFloat, far.blocks, far.residualCount);
        const double scale = std::max(1.0, largestEntry(d));
        EXPECT_LE((f.residuals - d.residuals).cwiseAbs().maxCoeff(), 2e-5 * scale)
            << "float " << f.residuals.transpose() << "\ndouble " << d.residuals.transpose();
        for (std::size_t b = 0; b < far.blocks.size(); ++b) {
            EXPECT_LE((f.jacobians[b] - d.jacobians[b]).cwiseAbs().maxCoeff(), 2e-5 * scale)
                << "block " << b;
        }
        // The same state near the origin: the same residuals, in double.
        const Instance near = generic(seed);
        const auto n = evaluateBlock(near.evaluateDouble, near.blocks, near.residualCount, {});
        EXPECT_LE((n.residuals - d.residuals).cwiseAbs().maxCoeff(), 1e-6 * scale);
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, ResidualKindTest,
                         ::testing::ValuesIn(residual_cases::kindCases()),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
