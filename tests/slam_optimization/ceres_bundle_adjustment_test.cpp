// Whole bundle adjustments through the Ceres adapter: seeded synthetic
// problems of 10, 50 and 200 key frames with 1k, 5k and 20k points, 5 % gross
// outliers and a start 5 cm and 1° off. The adapter must reach the optimum of
// the same problem written here with Ceres automatic differentiation, agree
// with the system's own adapter, and bring the poses back to the truth.

#include <cmath>
#include <cstdio>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "tests/support/synthetic_adapter_problems.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::SyntheticProblem;

// The reprojection residual S·(x/z − o_x, y/z − o_y) of the camera-frame
// point, written independently for automatic differentiation.
struct ReprojectionFunctor {
    Eigen::Vector2d observation;
    Eigen::Matrix2d sqrtInformation;

    template <class T>
    bool operator()(const T* keyFramePosition, const T* keyFrameOrientation, const T* point,
                    const T* cameraPosition, const T* cameraOrientation, T* residuals) const {
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        const Eigen::Map<const Eigen::Quaternion<T>> qk(keyFrameOrientation), qc(cameraOrientation);
        const Vector3 d =
            Eigen::Map<const Vector3>(point) - Eigen::Map<const Vector3>(keyFramePosition);
        const Vector3 pc = qc * (qk.conjugate() * d) + Eigen::Map<const Vector3>(cameraPosition);
        if (!(pc.z() > T(0)))
            return false;
        const Eigen::Matrix<T, 2, 1> e(pc.x() / pc.z() - T(observation.x()),
                                       pc.y() / pc.z() - T(observation.y()));
        Eigen::Map<Eigen::Matrix<T, 2, 1>> r(residuals);
        r = sqrtInformation.cast<T>() * e;
        return true;
    }
};

// The problem with automatic differentiation on Ceres's quaternion manifold,
// solved with the options the adapter uses (Ceres's defaults, dense Schur,
// one thread) and its iteration budget.
double autodiffSolve(SyntheticProblem& p, int maxIterations) {
    // One loss and one manifold shared by every block, declared before the
    // problem that refers to them.
    ceres::EigenQuaternionManifold manifold;
    ceres::HuberLoss loss(double(p.weights.huberScale));
    ceres::Problem::Options problemOptions;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    for (std::size_t k = 0; k < p.positions.size(); ++k) {
        problem.AddParameterBlock(p.positions[k].data(), 3);
        problem.AddParameterBlock(p.orientations[k].data(), 4);
        problem.SetManifold(p.orientations[k].data(), &manifold);
        if (int(k) < p.constantPoses) {
            problem.SetParameterBlockConstant(p.positions[k].data());
            problem.SetParameterBlockConstant(p.orientations[k].data());
        }
    }
    problem.AddParameterBlock(p.cameraPosition.data(), 3);
    problem.AddParameterBlock(p.cameraOrientation.data(), 4);
    problem.SetParameterBlockConstant(p.cameraPosition.data());
    problem.SetParameterBlockConstant(p.cameraOrientation.data());
    for (const auto& b : p.reprojections) {
        auto* cost = new ceres::AutoDiffCostFunction<ReprojectionFunctor, 2, 3, 4, 3, 3, 4>(
            new ReprojectionFunctor{b.observation.cast<double>(),
                                    b.sqrtInformation.cast<double>()});
        problem.AddResidualBlock(cost, &loss, b.keyFramePosition, b.keyFrameOrientation, b.mapPoint,
                                 b.cameraPosition, b.cameraOrientation);
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.num_threads = 1;
    options.max_num_iterations = maxIterations;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    EXPECT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
    return summary.final_cost;
}

// Largest position (m) and rotation (rad) difference of the poses of two
// snapshots.
std::pair<double, double> poseDifferences(const SyntheticProblem& p, const std::vector<double>& now,
                                          const std::vector<double>& truth) {
    const std::size_t n = p.positions.size();
    double position = 0, rotation = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Vector3d a(&now[3 * k]), b(&truth[3 * k]);
        position = std::max(position, (a - b).norm());
        const double* qa = &now[3 * n + 4 * k];
        const double* qb = &truth[3 * n + 4 * k];
        const Eigen::Quaterniond ra(qa[3], qa[0], qa[1], qa[2]), rb(qb[3], qb[0], qb[1], qb[2]);
        rotation = std::max(rotation, ra.angularDistance(rb));
    }
    return {position, rotation};
}

// Against the truth.
std::pair<double, double> poseErrors(const SyntheticProblem& p) {
    return poseDifferences(p, p.snapshot(), p.truth);
}

struct Size {
    int keyFrames, points;
    bool heavy;
    // The gauge is the first two poses, 7.5 cm apart at 200 key frames: there
    // the optimum of the open arc lies about 10 cm from the truth at its far
    // end, and along that weak direction Ceres's early stop (6e-6 relative in
    // cost) still moves the far poses by centimetres; only printed.
    bool nearTruth;
};

constexpr int kIterations = 200;

class CeresBundleAdjustmentTest : public ::testing::TestWithParam<Size> {};

TEST_P(CeresBundleAdjustmentTest, ReachesTheAutodiffOptimumAndTheTruth) {
    const Size size = GetParam();
    if (size.heavy)
        TAVIREL_SKIP_UNLESS_HEAVY();
    SyntheticProblem p(SyntheticProblem::kBundleAdjustment, size.keyFrames, 5, size.points);
    ASSERT_EQ(int(p.points.size()), size.points);
    const std::pair<double, double> startError = poseErrors(p);

    const double reference = autodiffSolve(p, kIterations);

    p.reset();
    odometry::Parameters parameters;
    parameters.slam.huberLossScale = p.weights.huberScale;
    auto adapter = slam::createCeresProblemAdapter(parameters);
    p.build(*adapter);
    EXPECT_EQ(adapter->solve(kIterations, -1), 0);
    const ceres::Solver::Summary& summary = *slam::lastCeresSummary(*adapter);
    const double ceresCost = summary.final_cost;
    const auto [positionError, rotationError] = poseErrors(p);
    const std::vector<double> ceresState = p.snapshot();

    // The system adapter to convergence, then the Ceres adapter from its
    // optimum: both evaluate the same cost there and Ceres finds no descent.
    p.reset();
    auto own = aft::createProblemAdapter(p.weights, false);
    p.build(*own);
    EXPECT_EQ(own->solve(kIterations, -1), 0);
    const double ownCost =
        dynamic_cast<aft::ProblemAdapterImpl<double>&>(*own).lastSolve().finalCost;
    const auto [ownPositionError, ownRotationError] = poseErrors(p);
    const auto [positionGap, rotationGap] = poseDifferences(p, ceresState, p.snapshot());
    auto check = slam::createCeresProblemAdapter(parameters);
    p.build(*check);
    EXPECT_NE(check->solve(kIterations, -1), 2);
    const double fromOptimum = slam::lastCeresSummary(*check)->final_cost;
    const double atOptimum = slam::lastCeresSummary(*check)->initial_cost;

    std::printf(
        "%d key frames, %zu points, %zu reprojections: Ceres adapter cost %.6g -> %.12g in %d "
        "iterations (%s); autodiff with the same options %.12g; system adapter %.12g, "
        "Ceres adapter there %.12g -> %.12g; poses off the truth by at most %.3f mm and %.4f "
        "deg (start %.1f mm, %.3f deg; system adapter %.3f mm, %.4f deg; the two adapters' poses "
        "%.3f mm, %.4f deg apart)\n",
        size.keyFrames, p.points.size(), p.reprojections.size(), summary.initial_cost, ceresCost,
        int(summary.iterations.size()) - 1, summary.message.c_str(), reference, ownCost, atOptimum,
        fromOptimum, 1e3 * positionError, rotationError * 180 / M_PI, 1e3 * startError.first,
        startError.second * 180 / M_PI, 1e3 * ownPositionError, ownRotationError * 180 / M_PI,
        1e3 * positionGap, rotationGap * 180 / M_PI);
    EXPECT_NEAR(ceresCost, reference, 1e-8 * reference);
    EXPECT_NEAR(atOptimum, ownCost, 1e-9 * ownCost);
    EXPECT_NEAR(fromOptimum, ownCost, 1e-6 * ownCost);
    // Ceres's default function tolerance stops the perturbed start a little
    // above the optimum; how far is printed above.
    EXPECT_GE(ceresCost, fromOptimum * (1 - 1e-9));
    EXPECT_LT(ceresCost, ownCost * (1 + 1e-4));
    if (size.nearTruth) {
        // Ceres's early stop leaves the poses within a millimetre and a
        // hundredth of a degree of the optimum ...
        EXPECT_LT(positionGap, 1e-3);
        EXPECT_LT(rotationGap, 0.01 * M_PI / 180);
        // ... and the optimum is a few millimetres and tenths of a degree
        // from the truth, down from 5 cm and 1°.
        EXPECT_LT(positionError, 0.5 * startError.first);
        EXPECT_LT(rotationError, 0.5 * startError.second);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CeresBundleAdjustmentTest,
                         ::testing::Values(Size{10, 1000, false, true}, Size{50, 5000, false, true},
                                           Size{200, 20000, true, false}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.keyFrames) + "KeyFrames";
                         });

}  // namespace
