// The problem adapter on Ceres Solver: its solver options, result codes,
// normalisation, manifolds and bounds, block costs and linearisation, and
// every block kind against the system's own adapter (costs, gradients
// converted between the two rotation increments, spectra of JᵀJ).

#include "slam/optimization/ceres_problem_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "parameters/parameters.hpp"
#include "tests/aft/adapter_kind_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using Adapter = slam::ProblemAdapter;

// Builds on default parameters with only the planar flag varied. Each call returns a separate
// adapter, so no registered variable or summary carries over between cases.
std::unique_ptr<Adapter> ceresAdapter(bool planar = false) {
    odometry::Parameters parameters;
    parameters.slam.planarKeyFrames = planar;
    return slam::createCeresProblemAdapter(parameters);
}

// Returns a reference even when there is no summary: EXPECT_NE records the failure without leaving
// the function (the ASSERT forms need a void one), and the empty static summary stands in. It is
// static so that the reference outlives the call.
const ceres::Solver::Summary& summaryOf(const Adapter& adapter) {
    const ceres::Solver::Summary* summary = slam::lastCeresSummary(adapter);
    EXPECT_NE(summary, nullptr);
    static const ceres::Solver::Summary none;
    return summary ? *summary : none;
}

// A point and a pose pulled off their values by priors.
struct SmallProblem {
    // The prior means in build differ from these starts: the point is off by 0.5 in x and -1 in z,
    // the position by 0.7 in z. A first solve therefore has a cost to lower.
    double position[3] = {0.1, 0.2, 0.3};
    double orientation[4] = {0, 0, 0, 1};
    double point[3] = {1, 2, 3};
    // No residual block touches this array. Registering it matters through the solver choice and
    // the nine Jacobian columns it takes while variable.
    double velocityBias[9] = {};

    // Variables go in before the blocks that name them, because a block on an unregistered array
    // is refused. The adapter works on these arrays in place and identifies variables by address,
    // so the struct must stay alive and unmoved until the last solve or evaluation.
    void build(Adapter& adapter, bool velocityBiasConstant, bool withVelocityBias = true) {
        adapter.addPoseVariable({position, orientation, false, false});
        adapter.addPointVariable({point, false});
        // Without this state a problem has 6 + 3 = 9 tangent columns; with it variable there are
        // 18.
        if (withVelocityBias)
            adapter.addVelocityBiasVariable({velocityBias, velocityBiasConstant}, false);
        aft::Vector3PriorBlock prior;
        prior.mean = Eigen::Vector3d(1.5, 2, 2);
        prior.variable = point;
        adapter.addVector3Prior(prior);
        slam::optimization::PosePrior pose;
        pose.meanPosition = Eigen::Vector3d(0, 0, 1);
        // Quaternions are stored x, y, z, w. The half angle 0.1 makes this a turn of 0.2 rad about
        // z.
        pose.meanOrientation = Eigen::Vector4d(0, 0, std::sin(0.1), std::cos(0.1));
        pose.position = position;
        pose.orientation = orientation;
        adapter.addPosePrior(pose);
        adapter.finalizeProblem();
    }
};

// A positive damping gives its reciprocal as radius: 0.01 becomes 100. Zero and 1e-30 would go to
// infinity or 1e30 and are capped at 1e16, while a negative or NaN damping falls back to 1e4,
// Ceres's own default radius.
TEST(CeresProblemAdapterTest, InitialTrustRegionRadiusFollowsTheDamping) {
    const struct {
        double damping;
        double radius;
    } cases[] = {{0, 1e16}, {0.01, 100}, {-1, 1e4}, {std::nan(""), 1e4}, {1e-30, 1e16}};
    for (const auto& c : cases) {
        // Each case needs fresh variables: a solve leaves them at the optimum, and a second solve
        // from there might not lower the cost and so not return 0.
        auto adapter = ceresAdapter();
        SmallProblem p;
        p.build(*adapter, true);
        EXPECT_EQ(adapter->solve(10, c.damping), 0) << c.damping;
        const auto& summary = summaryOf(*adapter);
        ASSERT_FALSE(summary.iterations.empty());
        // Entry 0 describes the state before any step, so it still holds the radius handed to
        // Ceres. Later entries change as steps are accepted or rejected.
        EXPECT_DOUBLE_EQ(summary.iterations[0].trust_region_radius, c.radius) << c.damping;
        EXPECT_EQ(summary.num_threads_used, 1);
    }
}

// Dense Schur exactly for variable points without a variable velocity/bias.
TEST(CeresProblemAdapterTest, LinearSolverRule) {
    // The third case has velocityBiasConstant false, but the state is never registered there, so
    // the flag has no effect. It shows that absence counts the same as constancy.
    const struct {
        bool withVelocityBias, velocityBiasConstant;
        ceres::LinearSolverType expected;
    } cases[] = {
        {true, false, ceres::SPARSE_NORMAL_CHOLESKY},
        {true, true, ceres::DENSE_SCHUR},
        {false, false, ceres::DENSE_SCHUR},
    };
    for (const auto& c : cases) {
        auto adapter = ceresAdapter();
        SmallProblem p;
        p.build(*adapter, c.velocityBiasConstant, c.withVelocityBias);
        adapter->solve(5, -1);
        // The "given" type is the one asked for in the options; Ceres may replace it in the "used"
        // type when the problem does not suit it. The result code is not checked because only the
        // choice matters here.
        EXPECT_EQ(summaryOf(*adapter).linear_solver_type_given, c.expected);
    }
    // Without points: the default.
    auto adapter = ceresAdapter();
    // Only the pose arrays of the struct are registered. With no points there is nothing for a
    // Schur elimination to remove.
    SmallProblem p;
    adapter->addPoseVariable({p.position, p.orientation, false, false});
    slam::optimization::PosePrior pose;
    pose.position = p.position;
    pose.orientation = p.orientation;
    adapter->addPosePrior(pose);
    adapter->solve(5, -1);
    EXPECT_EQ(summaryOf(*adapter).linear_solver_type_given, ceres::SPARSE_NORMAL_CHOLESKY);
}

// After a solve every orientation, constant ones included, has unit norm; a
// degenerate one fails the solve and stops the walk.
TEST(CeresProblemAdapterTest, SolveNormalisesOrientations) {
    {
        auto adapter = ceresAdapter();
        SmallProblem p;
        double fixedPosition[3] = {0, 0, 0};
        double stretched[4] = {0, 0, 0, 2};
        // Both parts are constant and no block refers to them, so Ceres does not write to this
        // pose. The norm going from 2 to 1 must come from the adapter's own pass after the solve,
        // and 2/2 is exact, hence the plain equality below.
        adapter->addPoseVariable({fixedPosition, stretched, true, true});
        p.build(*adapter, true);
        EXPECT_EQ(adapter->solve(10, -1), 0);
        EXPECT_EQ(Eigen::Vector4d(stretched), Eigen::Vector4d(0, 0, 0, 1));
        EXPECT_NEAR(Eigen::Map<Eigen::Vector4d>(p.orientation).norm(), 1, 1e-15);
    }
    // One quaternion is too short to normalise and one too long, whereas the norm of 2 above is
    // accepted.
    for (const Eigen::Vector4d& degenerate :
         {Eigen::Vector4d(0, 0, 0, 9e-4), Eigen::Vector4d(0, 0, 0, 1001)}) {
        auto adapter = ceresAdapter();
        SmallProblem p;
        double fixedPosition[3] = {0, 0, 0};
        double bad[4] = {degenerate[0], degenerate[1], degenerate[2], degenerate[3]};
        double later[3] = {0, 0, 0};
        double laterOrientation[4] = {0, 0, 0, 3};
        // The order of these two registrations carries the test: the walk is expected to meet the
        // bad orientation first, so an untouched later one shows that it stopped there.
        adapter->addPoseVariable({fixedPosition, bad, true, true});
        adapter->addPoseVariable({later, laterOrientation, true, true});
        p.build(*adapter, true);
        EXPECT_EQ(adapter->solve(10, -1), 2) << degenerate.transpose();
        // Ceres itself converged, so the code 2 comes from the failed normalisation and not from
        // the solver.
        EXPECT_EQ(summaryOf(*adapter).termination_type, ceres::CONVERGENCE);
        // The walk stopped at the bad one.
        EXPECT_EQ(laterOrientation[3], 3);
    }
}

// Three outcomes are told apart by final cost: 0 when it fell (as in the other tests), 1 when it
// equals the initial cost, 2 when it is too large. The first case shows that size outranks
// progress, since its cost does fall and the code is still 2.
TEST(CeresProblemAdapterTest, ResultCodesOfTheFinalCost) {
    // Two priors 1e6 apart: the optimum costs 3·½·(5e5)²·2 > 1e10.
    {
        auto adapter = ceresAdapter();
        double x[3] = {0, 0, 0};
        adapter->addPointVariable({x, false});
        // The mean of a is left at its default, which the expected costs take as zero.
        aft::Vector3PriorBlock a, b;
        a.variable = b.variable = x;
        b.mean = Eigen::Vector3d::Constant(1e6);
        adapter->addVector3Prior(a);
        adapter->addVector3Prior(b);
        EXPECT_EQ(adapter->solve(20, -1), 2);
        EXPECT_GT(summaryOf(*adapter).final_cost, 1e10);
        // From x = 0 the cost drops from ½·3·1e12 = 1.5e12 to 7.5e11 at the midpoint 5e5, so a
        // lack of progress cannot explain the code.
        EXPECT_LT(summaryOf(*adapter).final_cost, summaryOf(*adapter).initial_cost);
    }
    // Already at the optimum, with a positive cost: equal costs give 1.
    {
        auto adapter = ceresAdapter();
        // x = 1 lies midway between the means 0 and 2, so the two gradients cancel and no step is
        // taken. Each prior costs ½·3·1 = 1.5, and the sum 3.0 is exact in floating point, which
        // allows the exact comparisons.
        double x[3] = {1, 1, 1};
        adapter->addPointVariable({x, false});
        aft::Vector3PriorBlock a, b;
        a.variable = b.variable = x;
        b.mean = Eigen::Vector3d::Constant(2);
        adapter->addVector3Prior(a);
        adapter->addVector3Prior(b);
        EXPECT_EQ(adapter->solve(20, -1), 1);
        EXPECT_EQ(summaryOf(*adapter).final_cost, summaryOf(*adapter).initial_cost);
        EXPECT_EQ(summaryOf(*adapter).final_cost, 3.0);
    }
    // Nothing to optimise.
    auto adapter = ceresAdapter();
    // An empty problem also ends with the code for an unchanged cost instead of an error.
    EXPECT_EQ(adapter->solve(20, -1), 1);
}

// With planar key frames a pose keeps its z and has two position columns;
// camera positions keep three.
TEST(CeresProblemAdapterTest, PlanarKeyFramesHoldTheirHeight) {
    auto adapter = ceresAdapter(true);
    SmallProblem p;
    p.build(*adapter, true, false);
    double cameraPosition[3] = {0, 0, 0.5};
    double cameraOrientation[4] = {0, 0, 0, 1};
    Adapter::CameraVariables camera;
    camera.position = cameraPosition;
    camera.orientation = cameraOrientation;
    // The camera gets the same kind of prior as the pose. Any difference in column count therefore
    // comes from how a variable was registered, not from the block that uses it.
    adapter->addCameraVariables(camera);
    slam::optimization::PosePrior prior;
    prior.meanPosition = Eigen::Vector3d(1, 1, 2);
    prior.position = cameraPosition;
    prior.orientation = cameraOrientation;
    adapter->addPosePrior(prior);

    // Columns count the tangent sizes of the free variables, so a height held by the manifold
    // shows up as a missing column.
    Eigen::MatrixXd jacobian;
    adapter->linearize(&jacobian, nullptr, nullptr, nullptr);
    // Pose 2 + 3, point 3, camera 3 + 3.
    EXPECT_EQ(jacobian.cols(), 14);
    // The pose prior asks for z = 1 and the start is 0.3. The height has no tangent direction, so
    // it must come back bit for bit, which is why the next check is exact.
    EXPECT_EQ(adapter->solve(50, -1), 0);
    EXPECT_EQ(p.position[2], 0.3);
    // Moved to the priors, within Ceres's default tolerances.
    EXPECT_NEAR(p.position[0], 0, 1e-3);
    EXPECT_NEAR(cameraPosition[2], 2, 1e-3);

    // The same problem without the flag: 3 + 3 for the pose and 3 for the point. With the flag
    // this part had 8 columns.
    auto free = ceresAdapter(false);
    SmallProblem q;
    q.build(*free, true, false);
    free->linearize(&jacobian, nullptr, nullptr, nullptr);
    EXPECT_EQ(jacobian.cols(), 9);
}

// A robust pose-graph constraint registers its switch within [0, 1].
TEST(CeresProblemAdapterTest, SwitchVariableIsBounded) {
    // One start on the upper bound and one beyond each end. Unprojected, 1.5 would cost ½(2.25·9 +
    // 0.25) = 10.25 instead of 4.5, and -0.5 would cost 2.25 instead of 0.5, so the initial cost
    // reveals whether the bounds took effect.
    for (const double start : {1.0, 1.5, -0.5}) {
        auto adapter = ceresAdapter();
        double pA[3] = {0, 0, 0}, qA[4] = {0, 0, 0, 1}, pB[3] = {3, 0, 0}, qB[4] = {0, 0, 0, 1};
        // Both poses are constant, which leaves the switch as the only unknown and gives the
        // problem a closed-form optimum.
        adapter->addPoseVariable({pA, qA, true, true});
        adapter->addPoseVariable({pB, qB, true, true});
        double switchValue = start;
        slam::optimization::RobustPoseGraphConstraint block;
        block.relativePosition = Eigen::Vector3d(0, 0, 0);  // 3 m off: an outlier
        block.switchPriorWeight = 1;
        block.positionA = pA;
        block.orientationA = qA;
        block.positionB = pB;
        block.orientationB = qB;
        block.switchVariable = &switchValue;
        adapter->addRobustPoseGraphConstraint(block);
        // Cost ½(s²·9 + (1 − s)²); Ceres starts from the start projected
        // into the bounds, so an outside start costs what its bound costs.
        const double clamped = std::clamp(start, 0.0, 1.0);
        const double boundCost = 0.5 * (clamped * clamped * 9 + (1 - clamped) * (1 - clamped));
        // At s = 0.1 the cost is ½(0.09 + 0.81) = 0.45, below the initial cost of all three starts
        // (4.5, 4.5 and 0.5), hence code 0 each time.
        EXPECT_EQ(adapter->solve(50, -1), 0) << start;
        EXPECT_NEAR(summaryOf(*adapter).initial_cost, boundCost, 1e-12) << start;
        // The optimum s = 1/(1 + 9) lies inside.
        EXPECT_GE(switchValue, 0);
        EXPECT_LE(switchValue, 1);
        EXPECT_NEAR(switchValue, 0.1, 1e-3);
    }
}

// One reprojection far beyond the Huber scale: the block cost is ½‖r‖²,
// linearize and solve give ½ρ(‖r‖²).
TEST(CeresProblemAdapterTest, BlockCostIgnoresTheHuberLoss) {
    // The parameters stay in scope because the expected robust cost is computed from the same
    // Huber scale the adapter was created with.
    odometry::Parameters parameters;
    auto adapter = slam::createCeresProblemAdapter(parameters);
    double tk[3] = {0, 0, 0}, qk[4] = {0, 0, 0, 1}, point[3] = {0.3, 0.2, 4};
    double tc[3] = {0, 0, 0}, qc[4] = {0, 0, 0, 1};
    adapter->addPoseVariable({tk, qk, false, false});
    adapter->addPointVariable({point, false});
    Adapter::CameraVariables camera;
    camera.position = tc;
    camera.orientation = qc;
    camera.positionConstant = camera.orientationConstant = true;
    adapter->addCameraVariables(camera);
    slam::optimization::ReprojectionError block;
    block.observation = Eigen::Vector2f(0.2f, 0.1f);
    block.sqrtInformation = Eigen::Matrix2f::Identity() * 100;
    block.keyFramePosition = tk;
    block.keyFrameOrientation = qk;
    block.mapPoint = point;
    block.cameraPosition = tc;
    block.cameraOrientation = qc;
    const auto handle = adapter->addReprojectionError(block);
    ASSERT_NE(handle, 0u);

    // With identity poses the point is already in camera coordinates and projects to (0.075,
    // 0.05). Less the observation (0.2, 0.1) and times 100 this is (-12.5, -5), so s is about
    // 181.25 and the plain cost about 90.6. The observation is cast from float so that both sides
    // share its rounding.
    const Eigen::Vector2d r =
        100 * (Eigen::Vector2d(0.3 / 4, 0.2 / 4) - block.observation.cast<double>());
    const double s = r.squaredNorm();
    const double delta = double(parameters.slam.huberLossScale);
    // At or below delta² the Huber loss is the identity, the two costs would coincide and the test
    // would show nothing.
    ASSERT_GT(s, delta * delta);
    const double robust = 0.5 * (2 * delta * std::sqrt(s) - delta * delta);
    EXPECT_NEAR(adapter->evaluateResidualBlockCost(handle), 0.5 * s, 1e-9 * s);
    EXPECT_NEAR(adapter->linearize(nullptr, nullptr, nullptr, nullptr), robust, 1e-9 * s);
    // The solve comes after the other evaluations because it may move the pose and the point, for
    // which the expected values were computed. One iteration is enough, as only the initial cost
    // is read.
    adapter->solve(1, -1);
    EXPECT_NEAR(summaryOf(*adapter).initial_cost, robust, 1e-9 * s);

    // A point behind the camera cannot be evaluated: an infinite cost.
    point[2] = -4;
    // The handle stays valid after a solve, and the evaluation reads the point array as it is now.
    EXPECT_TRUE(std::isinf(adapter->evaluateResidualBlockCost(handle)));
}

// linearize: the same cost with any outputs, residual-count × tangent-count
// Jacobian, JᵀJ and −Jᵀr consistent with it.
TEST(CeresProblemAdapterTest, LinearizeShapesAndProducts) {
    // One random source feeds the state and then each block in turn, so the seed fixes the whole
    // problem.
    test_support::RandomInputs random(3);
    adapter_cases::State state(random);
    state.constantFirstPose = true;
    auto adapter = ceresAdapter();
    state.registerAll(*adapter);
    for (const auto& kind : adapter_cases::kindCases())
        EXPECT_NE(kind.add(*adapter, state, random), 0u) << kind.name;
    Eigen::MatrixXd j, h;
    Eigen::VectorXd r, g;
    // The two costs are compared exactly: asking for matrices must not change how the cost is
    // computed.
    const double none = adapter->linearize(nullptr, nullptr, nullptr, nullptr);
    const double all = adapter->linearize(&j, &r, &h, &g);
    EXPECT_EQ(none, all);
    // Free: pose 1 (3 + 3), two velocity/bias states, the point, the camera (3 + 3).
    const int tangent = 6 + 18 + 3 + 6;
    EXPECT_EQ(j.cols(), tangent);
    EXPECT_EQ(j.rows(), r.size());
    EXPECT_EQ(h.rows(), tangent);
    EXPECT_EQ(h.cols(), tangent);
    EXPECT_EQ(g.size(), tangent);
    // The tolerances are relative to the largest entry, since blocks of different kinds bring
    // entries of very different size into one matrix.
    const double scale = h.cwiseAbs().maxCoeff();
    EXPECT_LE((h - j.transpose() * j).cwiseAbs().maxCoeff(), 1e-12 * scale);
    // g holds -Jᵀr, the right-hand side of the normal equations, so the sum with Jᵀr must vanish.
    EXPECT_LE((g + j.transpose() * r).cwiseAbs().maxCoeff(), 1e-9 * g.cwiseAbs().maxCoeff());
}

TEST(CeresProblemAdapterTest, ClearStartsAFreshProblem) {
    auto adapter = ceresAdapter();
    SmallProblem p;
    p.build(*adapter, false);
    Eigen::MatrixXd j;
    adapter->linearize(&j, nullptr, nullptr, nullptr);
    // The velocity/bias state has no residual but still takes its nine columns, because it is
    // registered as variable.
    EXPECT_EQ(j.cols(), 6 + 3 + 9);
    adapter->clear();
    // j still has 18 columns from the call above; an empty problem must shrink it to 0 × 0 and not
    // leave the old contents.
    EXPECT_EQ(adapter->linearize(&j, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(j.rows(), 0);
    EXPECT_EQ(j.cols(), 0);
    // The same arrays register again, and the flags start over: no variable
    // velocity/bias now, so bundle adjustment goes by dense Schur.
    p.build(*adapter, false, false);
    adapter->linearize(&j, nullptr, nullptr, nullptr);
    EXPECT_EQ(j.cols(), 6 + 3);
    adapter->solve(5, -1);
    EXPECT_EQ(summaryOf(*adapter).linear_solver_type_given, ceres::DENSE_SCHUR);
}

// Both directions are refused: taking in a marginalisation prior as a block, and producing one
// from the problem. The point named in each call is registered, so an unknown variable cannot be
// the cause.
TEST(CeresProblemAdapterTest, MarginalisationIsRefused) {
    auto adapter = ceresAdapter();
    SmallProblem p;
    p.build(*adapter, false);
    slam::MarginalizationPrior prior;
    EXPECT_EQ(test_support::messageOf([&] { adapter->addMarginalizationPrior(prior, {p.point}); }),
              "Tavirel error: x:360");
    EXPECT_EQ(test_support::messageOf([&] { adapter->marginalize({p.point}, 0, prior); }),
              "Tavirel error: x:420");
}

// Misuse that Ceres itself would answer by aborting the process is refused
// with internal-check errors, and nothing is added.
TEST(CeresProblemAdapterTest, MisuseIsRefused) {
    const auto check = [](int id) { return "Tavirel error: x:" + std::to_string(id); };
    auto adapter = ceresAdapter();
    SmallProblem p;
    p.build(*adapter, false);
    // The position is valid here; a single NaN in the orientation is enough to refuse the pose.
    double nanPosition[3] = {0, 0, 0};
    double nanOrientation[4] = {std::nan(""), 0, 0, 1};
    EXPECT_EQ(test_support::messageOf([&] {
                  adapter->addPoseVariable({nanPosition, nanOrientation, true, true});
              }),
              check(util::kCheckCeresVariable));
    // build has already registered this point, and registering an address twice is refused.
    EXPECT_EQ(test_support::messageOf([&] {
                  adapter->addPointVariable({p.point, false});
              }),
              check(util::kCheckCeresVariable));
    double unregistered[3] = {0, 0, 0};
    aft::Vector3PriorBlock prior;
    prior.variable = unregistered;
    EXPECT_EQ(test_support::messageOf([&] { adapter->addVector3Prior(prior); }),
              check(util::kCheckCeresBlockVariables));
    // A 9-value block given to a 3-value prior.
    prior.variable = p.velocityBias;
    EXPECT_EQ(test_support::messageOf([&] { adapter->addVector3Prior(prior); }),
              check(util::kCheckCeresBlockVariables));
    // Both ends are the same pose, so one residual block would list the same parameter block
    // twice, which Ceres does not allow.
    slam::optimization::PoseGraphConstraint self;
    self.positionA = self.positionB = p.position;
    self.orientationA = self.orientationB = p.orientation;
    EXPECT_EQ(test_support::messageOf([&] { adapter->addPoseGraphConstraint(self); }),
              check(util::kCheckCeresBlockVariables));
    Adapter::IntrinsicsPrior intrinsics;
    // The count fits the three-value array; what is inconsistent is having more unit entries than
    // entries.
    intrinsics.count = 3;
    intrinsics.unitCount = 4;
    intrinsics.intrinsics = p.point;
    EXPECT_EQ(test_support::messageOf([&] { adapter->addIntrinsicsPrior(intrinsics); }),
              check(util::kCheckCeresIntrinsicsPrior));
    EXPECT_EQ(test_support::messageOf([&] { adapter->evaluateResidualBlockCost(12345); }),
              check(util::kCheckCeresUnknownBlock));
    Eigen::VectorXd r;
    adapter->linearize(nullptr, &r, nullptr, nullptr);
    // Only the point prior (3) and the pose prior (6) from build remain. A refused block that had
    // still been added would show up as extra rows.
    EXPECT_EQ(r.size(), 3 + 6);
}

// An intrinsics prior: mean 1 on the unit entries, 0 on the rest, weight·I.
TEST(CeresProblemAdapterTest, IntrinsicsPrior) {
    auto adapter = ceresAdapter();
    double tc[3] = {0, 0, 0}, qc[4] = {0, 0, 0, 1}, theta[4] = {1.5, 0.5, 0.25, -0.5};
    Adapter::CameraVariables camera;
    camera.position = tc;
    camera.orientation = qc;
    camera.intrinsics = theta;
    camera.intrinsicsCount = 4;
    camera.noIntrinsics = false;
    // With the camera pose constant, the four intrinsics are the only unknowns.
    camera.positionConstant = camera.orientationConstant = true;
    adapter->addCameraVariables(camera);
    Adapter::IntrinsicsPrior prior;
    prior.weight = 10;
    prior.count = 4;
    prior.unitCount = 2;
    prior.intrinsics = theta;
    const auto handle = adapter->addIntrinsicsPrior(prior);
    // The first two entries have mean 1 and the others 0, so the differences are 0.5, -0.5, 0.25
    // and -0.5. The weight multiplies the residual and enters the cost squared: ½·100·0.8125 =
    // 40.625.
    const double expected = 0.5 * 100 * (0.25 + 0.25 + 0.0625 + 0.25);
    EXPECT_NEAR(adapter->evaluateResidualBlockCost(handle), expected, 1e-12);
    EXPECT_EQ(adapter->solve(20, -1), 0);
    // Entries 0 and 3 stand for the two groups, one pulled to mean 1 and one to mean 0.
    EXPECT_NEAR(theta[0], 1, 1e-6);
    EXPECT_NEAR(theta[3], 0, 1e-6);
}

// For each block kind, the same random problem is built in both adapters and compared in cost,
// block cost, gradient per variable and spectrum of JᵀJ. Columns are not compared directly,
// because the adapters differ in rotation increment and may differ in column order.
TEST(CeresProblemAdapterTest, EveryKindMatchesTheSystemAdapter) {
    odometry::Parameters parameters;
    const slam::ResidualWeights weights(parameters);
    for (const auto& kind : adapter_cases::kindCases()) {
        SCOPED_TRACE(kind.name);
        // Equal seeds give equal problems only while both sides draw in the same order: first the
        // state, then the block. An extra draw on one side would make every later value differ.
        test_support::RandomInputs r1(21), r2(21);
        adapter_cases::State ceresState(r1), ownState(r2);
        auto ceres = slam::createCeresProblemAdapter(parameters);
        auto own = aft::createProblemAdapter(weights, false);
        ceresState.registerAll(*ceres);
        ownState.registerAll(*own);
        const auto hc = kind.add(*ceres, ceresState, r1);
        const auto ho = kind.add(*own, ownState, r2);
        own->finalizeProblem();
        ceres->finalizeProblem();

        // The system adapter's matrix output is its reduced (Schur) matrix:
        // its JᵀJ and −Jᵀr come from its Jacobian and residuals.
        Eigen::MatrixXd jc, hcM, jo;
        Eigen::VectorXd rc, gc, ro;
        const double costCeres = ceres->linearize(&jc, &rc, &hcM, &gc);
        const double costOwn = own->linearize(&jo, &ro, nullptr, nullptr);
        const Eigen::MatrixXd hoM = jo.transpose() * jo;
        const Eigen::VectorXd go = -jo.transpose() * ro;
        EXPECT_NEAR(costCeres, costOwn, 1e-9 * std::max(1.0, costOwn));
        own->evaluateResiduals();
        EXPECT_NEAR(ceres->evaluateResidualBlockCost(hc), own->evaluateResidualBlockCost(ho),
                    1e-9 * std::max(1.0, costOwn));

        // Gradients per variable: the system adapter's increment q ⊗ exp(2d)
        // is Exp(2R(q)d) ⊗ q, so its gradient is R(q)ᵀ times Ceres's.
        const auto& impl = dynamic_cast<aft::ProblemAdapterImpl<double>&>(*own);
        // The system adapter reports each variable's offset through its record. On the Ceres side
        // the offset is summed up along the list below, so that list must follow the column order
        // of the Ceres adapter; swapping two entries would compare the wrong segments.
        int ceresOffset = 0;
        const std::vector<std::pair<double*, double*>> variables = {
            {ceresState.position[0], ownState.position[0]},
            {ceresState.orientation[0], ownState.orientation[0]},
            {ceresState.position[1], ownState.position[1]},
            {ceresState.orientation[1], ownState.orientation[1]},
            {ceresState.velocityBias[0], ownState.velocityBias[0]},
            {ceresState.velocityBias[1], ownState.velocityBias[1]},
            {ceresState.point, ownState.point},
            {ceresState.cameraPosition, ownState.cameraPosition},
            {ceresState.cameraOrientation, ownState.cameraOrientation},
        };
        // The floor of 1 keeps the tolerance from collapsing when a gradient is nearly zero.
        const double gradientScale = std::max(1.0, go.cwiseAbs().maxCoeff());
        for (const auto& [c, o] : variables) {
            const aft::VariableRecord* record = impl.findVariable(o);
            ASSERT_NE(record, nullptr);
            // Guards the segment taken from go below against running past its end.
            ASSERT_LE(record->tangentOffset + record->tangentSize, go.size());
            const int n = record->tangentSize;
            Eigen::VectorXd converted = gc.segment(ceresOffset, n);
            if (record->size == 4) {
                // The arrays store x, y, z, w, while Eigen's constructor takes w first. Both
                // increments carry the factor 2, so it cancels and only the rotation remains to be
                // converted.
                const Eigen::Quaterniond q(c[3], c[0], c[1], c[2]);
                converted = q.toRotationMatrix().transpose() * converted;
            }
            EXPECT_LE((converted - go.segment(record->tangentOffset, n)).cwiseAbs().maxCoeff(),
                      1e-8 * gradientScale)
                << "variable at Ceres column " << ceresOffset;
            ceresOffset += n;
        }
        // The two JᵀJ are congruent by an orthogonal change of coordinates.
        ASSERT_EQ(hcM.rows(), hoM.rows());
        // The solver returns eigenvalues in increasing order, so they can be compared entry by
        // entry without matching columns. This also covers the coupling between variables, which
        // the gradients do not show.
        const Eigen::VectorXd ec =
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(hcM).eigenvalues();
        const Eigen::VectorXd eo =
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(hoM).eigenvalues();
        EXPECT_LE((ec - eo).cwiseAbs().maxCoeff(), 1e-8 * std::max(1.0, eo.cwiseAbs().maxCoeff()));
    }
}

}  // namespace
