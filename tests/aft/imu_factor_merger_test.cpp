#include "aft/imu_factor_merger.hpp"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tools/sim/random.hpp"

namespace {

using imu_intervals::KeyFrameState;
using imu_intervals::Step;
using Vector15 = Eigen::Matrix<double, 15, 1>;
namespace so = slam::optimization;

Vector15 residualOf(const aft::NonLinearRecoveredImuFactor& f, const KeyFrameState& a,
                    const KeyFrameState& b) {
    return imu_intervals::evaluateFactor(
        [&f](const double* const* p, double* r, double** j) {
            so::RecoveredImuBlock block;
            block.factor = f;
            return so::RecoveredImuBlock::evaluate<double>(block, p, r, j);
        },
        a, b);
}

Vector15 residualOf(const aft::LinearImuFactorB& f, const KeyFrameState& a,
                    const KeyFrameState& b) {
    return imu_intervals::evaluateFactor(
        [&f](const double* const* p, double* r, double** j) {
            return aft::evaluateMergeResidualB(f, p, r, j);
        },
        a, b);
}

Vector15 residualOf(const aft::LinearImuFactorA& f, const KeyFrameState& a,
                    const KeyFrameState& b) {
    return imu_intervals::evaluateFactor(
        [&f](const double* const* p, double* r, double** j) {
            return aft::evaluateMergeResidualA(f, p, r, j);
        },
        a, b);
}

bool make(aft::ImuPreIntegrator& i, aft::NonLinearRecoveredImuFactor& out) {
    return i.makeImuFactor(out);
}
bool make(aft::ImuPreIntegrator& i, aft::LinearImuFactorB& out) {
    return i.makeLinearizedImuFactor(out);
}
bool make(aft::ImuPreIntegrator& i, aft::LinearImuFactorA& out) {
    return i.makeLinearFactor(out);
}

bool merge(aft::ImuFactorMerger& m,
           const aft::ImuFactorMergeRequest<aft::NonLinearRecoveredImuFactor>& r,
           aft::NonLinearRecoveredImuFactor& out) {
    return m.mergeRecovered(r, out);
}
bool merge(aft::ImuFactorMerger& m, const aft::ImuFactorMergeRequest<aft::LinearImuFactorB>& r,
           aft::LinearImuFactorB& out) {
    return m.mergeLinearized(r, out);
}
bool merge(aft::ImuFactorMerger& m, const aft::ImuFactorMergeRequest<aft::LinearImuFactorA>& r,
           aft::LinearImuFactorA& out) {
    return m.mergeLinear(r, out);
}

// Two consecutive pre-integrated intervals P→K and K→N of 0.25 s each at
// 256 Hz, and the single interval P→N over the same samples.
template <class Factor>
struct Chain {
    KeyFrameState p, k, n;
    Factor first, second, direct;
    // The direct factor's transition and inverse square-root information in
    // the tangent spaces: N's deviation Φ·e_P + S⁻¹·z has residual z.
    Eigen::Matrix<double, 15, 15> phi, sInverse;
    // The first factor's inverse square-root information: K's spread given P.
    Eigen::Matrix<double, 15, 15> firstSInverse;

    Chain() {
        const slam::ResidualWeights weights = imu_intervals::defaultWeights();
        auto integrator = aft::createImuPreIntegrator(weights);
        const auto trajectory = imu_intervals::movingTrajectory();
        const imu_intervals::Interval interval =
            imu_intervals::noiseFreeInterval(*trajectory, 256, 8.0, 0.5, weights.gravity);
        p = interval.start;
        p.velocityBias.tail<6>() << 1e-3, -2e-3, 1e-3, 0.03, 0.01, -0.02;
        const std::size_t half = interval.steps.size() / 2;
        const std::vector<Step> one(interval.steps.begin(), interval.steps.begin() + half);
        const std::vector<Step> two(interval.steps.begin() + half, interval.steps.end());
        imu_intervals::integrateAll(*integrator, p, one);
        k = imu_intervals::predicted(*integrator);
        EXPECT_TRUE(make(*integrator, first));
        aft::LinearImuFactorA firstLinear;
        EXPECT_TRUE(integrator->makeLinearFactor(firstLinear));
        firstSInverse =
            Eigen::Matrix<double, 15, 15>(firstLinear.residualMatrix.rightCols<15>()).inverse();
        imu_intervals::integrateAll(*integrator, k, two);
        n = imu_intervals::predicted(*integrator);
        EXPECT_TRUE(make(*integrator, second));
        imu_intervals::integrateAll(*integrator, p, interval.steps);
        EXPECT_TRUE(make(*integrator, direct));
        aft::LinearImuFactorA linear;
        EXPECT_TRUE(integrator->makeLinearFactor(linear));
        const Eigen::Matrix<double, 15, 15> S = linear.residualMatrix.rightCols<15>();
        sInverse = S.inverse();
        phi = -sInverse * linear.residualMatrix.leftCols<15>();
    }

    aft::ImuFactorMergeRequest<Factor> request(float dt = 0.5f) const {
        return {first,          second,         p.pose,         k.pose, n.pose,
                p.velocityBias, k.velocityBias, n.velocityBias, dt};
    }
    aft::ImuFactorMergeRequest<Factor> request(const KeyFrameState& middle) const {
        return {first,
                second,
                p.pose,
                middle.pose,
                n.pose,
                p.velocityBias,
                middle.velocityBias,
                n.velocityBias,
                0.5f};
    }
};

// The merged factor against the factor of the whole interval P→N: at 200
// state pairs within 3σ of the direct factor (P moved freely, N moved with
// it and by up to 3σ of the interval's noise) both costs agree to well under
// 1 %, whether K is taken at its prediction or moved by 1σ of the first
// factor (the factors are then linearised away from where they were made).
// At the predicted states the merged residual is zero, like both factors'.
// For every form of the factor.
template <class Factor>
void checkMergeAgainstDirectIntegration(const char* name) {
    SCOPED_TRACE(name);
    const Chain<Factor> chain;
    auto merger = aft::createImuFactorMerger();
    sim::Random random(5610);
    Vector15 kMove;
    for (int j = 0; j < 15; ++j)
        kMove[j] = random.normal();
    const KeyFrameState middles[2] = {chain.k,
                                      imu_intervals::moved(chain.k, chain.firstSInverse * kMove)};
    const char* middleNames[2] = {"K predicted", "K moved by 1 sigma"};
    for (int m = 0; m < 2; ++m) {
        Factor merged;
        ASSERT_TRUE(merge(*merger, chain.request(middles[m]), merged));
        if (m == 0) {
            EXPECT_LE(residualOf(merged, chain.p, chain.n).cwiseAbs().maxCoeff(), 1e-6);
        }
        Vector15 pScale;
        pScale << Eigen::Vector3d::Constant(0.05), Eigen::Vector3d::Constant(5e-3),
            Eigen::Vector3d::Constant(0.02), Eigen::Vector3d::Constant(1e-3),
            Eigen::Vector3d::Constant(0.01);
        double largest = 0, sum = 0;
        for (int i = 0; i < 200; ++i) {
            Vector15 eP, z;
            for (int j = 0; j < 15; ++j) {
                eP[j] = pScale[j] * random.uniform(-1, 1);
                z[j] = std::clamp(random.normal(), -3.0, 3.0);
            }
            const Vector15 eN = chain.phi * eP + chain.sInverse * z;
            const KeyFrameState a = imu_intervals::moved(chain.p, eP);
            const KeyFrameState b = imu_intervals::moved(chain.n, eN);
            const double direct = 0.5 * residualOf(chain.direct, a, b).squaredNorm();
            const double cost = 0.5 * residualOf(merged, a, b).squaredNorm();
            const double relative = std::abs(cost - direct) / direct;
            largest = std::max(largest, relative);
            sum += relative;
        }
        std::printf(
            "%s, %s: merged against direct cost over 200 states within 3 sigma: "
            "mean relative difference %.3e, largest %.3e\n",
            name, middleNames[m], sum / 200, largest);
        EXPECT_LT(largest, 0.01) << middleNames[m];
    }
}

TEST(ImuFactorMergerTest, MergedFactorMatchesTheFactorOfTheWholeInterval) {
    checkMergeAgainstDirectIntegration<aft::NonLinearRecoveredImuFactor>("recovered");
    checkMergeAgainstDirectIntegration<aft::LinearImuFactorB>("linearised");
    checkMergeAgainstDirectIntegration<aft::LinearImuFactorA>("linear");
}

TEST(ImuFactorMergerTest, MergedTimeSpanIsTheGivenOne) {
    const Chain<aft::NonLinearRecoveredImuFactor> chain;
    auto merger = aft::createImuFactorMerger();
    aft::NonLinearRecoveredImuFactor merged;
    ASSERT_TRUE(merger->mergeRecovered(chain.request(0.7f), merged));
    EXPECT_EQ(merged.deltaTime, 0.7f);  // not the factors' 0.25 + 0.25
    const Chain<aft::LinearImuFactorB> linearized;
    aft::LinearImuFactorB mergedB;
    ASSERT_TRUE(merger->mergeLinearized(linearized.request(0.7f), mergedB));
    EXPECT_EQ(mergedB.deltaTime, 0.7f);
}

// When neither factor determines part of K (here its biases), K cannot be
// eliminated: the merge fails and writes nothing, and the merger recovers
// for the next merge.
template <class Factor>
void checkUndeterminedMiddleState(const char* name, int firstBiasColumns, int secondBiasColumns) {
    SCOPED_TRACE(name);
    const Chain<Factor> chain;
    Factor first = chain.first, second = chain.second;
    first.residualMatrix.middleCols(firstBiasColumns, 6).setZero();
    second.residualMatrix.middleCols(secondBiasColumns, 6).setZero();
    auto merger = aft::createImuFactorMerger();
    Factor out;
    out.residualOffset.setConstant(42);
    const aft::ImuFactorMergeRequest<Factor> request{first,
                                                     second,
                                                     chain.p.pose,
                                                     chain.k.pose,
                                                     chain.n.pose,
                                                     chain.p.velocityBias,
                                                     chain.k.velocityBias,
                                                     chain.n.velocityBias,
                                                     0.5f};
    EXPECT_FALSE(merge(*merger, request, out));
    EXPECT_EQ(out.residualOffset, Vector15::Constant(42));
    EXPECT_TRUE(merge(*merger, chain.request(), out));
}

TEST(ImuFactorMergerTest, UndeterminedMiddleStateFailsAndWritesNothing) {
    // Columns of the second state's biases in the first factor, of the first
    // state's in the second.
    checkUndeterminedMiddleState<aft::NonLinearRecoveredImuFactor>("recovered", 17, 11);
    checkUndeterminedMiddleState<aft::LinearImuFactorB>("linearised", 12, 3);
    checkUndeterminedMiddleState<aft::LinearImuFactorA>("linear", 24, 9);
}

}  // namespace
