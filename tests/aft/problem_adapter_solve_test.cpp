// Solving, marginalising and linearising through the system's own problem
// adapter, measured against Ceres Solver on seeded synthetic problems.

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "tests/support/ceres_reference.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/residual_block_check.hpp"
#include "tests/support/synthetic_adapter_problems.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::SyntheticProblem;

template <class T>
aft::ProblemAdapterImpl<T>& impl(aft::ProblemAdapterWithGetType& adapter) {
    return dynamic_cast<aft::ProblemAdapterImpl<T>&>(adapter);
}

double finalCostOf(aft::ProblemAdapterWithGetType& adapter, bool single) {
    return single ? impl<float>(adapter).lastSolve().finalCost
                  : impl<double>(adapter).lastSolve().finalCost;
}

// The start is the truth perturbed by 5 cm and 1°, with 5 % gross outliers.
TEST(ProblemAdapterSolve, ReachesTheCeresOptimum) {
    const struct {
        const char* name;
        SyntheticProblem::Kind kind;
        int keyFrames;
    } problems[] = {
        {"bundle adjustment", SyntheticProblem::kBundleAdjustment, 8},
        {"pose graph", SyntheticProblem::kPoseGraph, 30},
        {"VIO window", SyntheticProblem::kVioWindow, 8},
    };
    for (const auto& c : problems) {
        for (unsigned seed : {1u, 2u}) {
            SyntheticProblem p(c.kind, c.keyFrames, seed);
            double ceresCost;
            {
                test_support::CeresReference reference(p);
                const auto summary = reference.solve(ceres::DENSE_SCHUR, 200);
                ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
                ceresCost = summary.final_cost;
            }
            for (bool single : {false, true}) {
                p.reset();
                auto adapter = aft::createProblemAdapter(p.weights, single);
                p.build(*adapter);
                EXPECT_EQ(adapter->solve(200, -1), 0) << c.name;
                const double cost = finalCostOf(*adapter, single);
                EXPECT_NEAR(cost, ceresCost, (single ? 1e-3 : 1e-6) * ceresCost)
                    << c.name << " seed " << seed << (single ? " float" : " double");
            }
        }
    }
}

TEST(ProblemAdapterSolve, ResultCodes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::array<double, 3> start;
        std::vector<Eigen::Vector3d> means;
        bool constant;
        int iterations;
        int expected;
    } cases[] = {
        {"cost decreases", {1, 2, 3}, {{0, 0, 0}}, false, 10, 0},
        {"converged at the start", {0, 0, 0}, {{0, 0, 0}}, false, 10, 0},
        {"no free variable", {1, 2, 3}, {{0, 0, 0}}, true, 10, 1},
        {"no iteration", {1, 2, 3}, {{0, 0, 0}}, false, 0, 1},
        {"final cost above 1e10", {1, 2, 3}, {{0, 0, 0}, {1e6, 1e6, 1e6}}, false, 10, 2},
        {"not a number", {nan, 0, 0}, {{0, 0, 0}}, false, 10, 2},
    };
    for (const auto& c : cases) {
        for (bool single : {false, true}) {
            std::array<double, 3> value = c.start;
            auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
            adapter->addPointVariable({value.data(), c.constant});
            for (const auto& mean : c.means) {
                aft::Vector3PriorBlock prior;
                prior.mean = mean;
                prior.variable = value.data();
                adapter->addVector3Prior(prior);
            }
            adapter->finalizeProblem();
            EXPECT_EQ(adapter->solve(c.iterations, 0.5), c.expected)
                << c.name << (single ? " float" : " double");
        }
    }
}

// A point at (1, 0, 1) seen at u = 1000 by a camera at the origin: the
// Gauss–Newton step along the u gradient carries the point behind the camera
// (infinite cost) unless the damping is near 1000, so with the damping at 0.5
// and growing tenfold per rejection, each of three steps is rejected. More
// iterations let the grown damping take a step that lowers the cost.
TEST(ProblemAdapterSolve, EveryStepRejectedGivesOne) {
    const struct {
        int iterations;
        int expected;
    } cases[] = {{3, 1}, {10, 0}};
    for (const auto& c : cases) {
        for (bool single : {false, true}) {
            std::array<double, 3> zero{0, 0, 0}, camera{0, 0, 0};
            std::array<double, 4> identity{1, 0, 0, 0}, cameraIdentity{1, 0, 0, 0};
            std::array<double, 3> point{1, 0, 1};
            auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
            adapter->addPoseVariable({zero.data(), identity.data(), true, true});
            adapter->addPointVariable({point.data(), false});
            slam::ProblemAdapter::CameraVariables cameraVariables;
            cameraVariables.position = camera.data();
            cameraVariables.orientation = cameraIdentity.data();
            cameraVariables.positionConstant = cameraVariables.orientationConstant = true;
            adapter->addCameraVariables(cameraVariables);
            slam::optimization::ReprojectionError b;
            b.observation = Eigen::Vector2f(1000, 0);
            b.keyFramePosition = zero.data();
            b.keyFrameOrientation = identity.data();
            b.mapPoint = point.data();
            b.cameraPosition = camera.data();
            b.cameraOrientation = cameraIdentity.data();
            adapter->addReprojectionError(b);
            adapter->finalizeProblem();
            EXPECT_EQ(adapter->solve(c.iterations, 0.5), c.expected)
                << c.iterations << (single ? " float" : " double");
            if (c.expected == 1) {
                // Every rejection took the point back to its start.
                EXPECT_EQ(point, (std::array<double, 3>{1, 0, 1}));
                const auto& run =
                    single ? impl<float>(*adapter).lastSolve() : impl<double>(*adapter).lastSolve();
                EXPECT_EQ(run.rejectedIterations, c.iterations);
            }
        }
    }
}

// The store keeps one marginalisation prior: a second one between two clears
// would replace the first (whose information would be lost) and be counted
// twice. It is refused, the first keeps its cost and gradient, and after
// clear a prior is taken again.
TEST(ProblemAdapterSolve, SecondMarginalizationPriorIsRefused) {
    for (bool single : {false, true}) {
        std::array<double, 3> x{1, 0, 0};
        const auto priorAt = [](double mean) {
            slam::MarginalizationPrior prior;
            prior.form = slam::MarginalizationPrior::kInformationForm;
            prior.matrix = Eigen::Matrix3d::Identity();
            prior.vector = Eigen::Vector3d::Zero();
            prior.linearizationPoint = Eigen::Vector3d(mean, 0, 0);
            return prior;
        };
        auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
        for (int round = 0; round < 2; ++round) {
            const std::string label =
                std::string(single ? "float" : "double") + " round " + std::to_string(round);
            adapter->addPointVariable({x.data(), false});
            // ½·δᵀHδ at δ = (1, 0, 0): 0.5.
            const auto first = adapter->addMarginalizationPrior(priorAt(0), {x.data()});
            EXPECT_EQ(test_support::messageOf(
                          [&] { adapter->addMarginalizationPrior(priorAt(1), {x.data()}); }),
                      "Tavirel error: x:" + std::to_string(aft::kCheckAdapterSecondPrior))
                << label;
            adapter->finalizeProblem();
            adapter->evaluateResiduals();
            EXPECT_EQ(adapter->evaluateResidualBlockCost(first), 0.5) << label;
            Eigen::VectorXd gradient;
            EXPECT_EQ(adapter->linearize(nullptr, nullptr, nullptr, &gradient), 0.5) << label;
            EXPECT_EQ(gradient, Eigen::VectorXd(Eigen::Vector3d(-1, 0, 0))) << label;
            adapter->clear();
        }
    }
}

// Priors that are not positive semi-definite. Added, one would let its cost
// fall without bound: diag(1, −1, 1) at δ = (0, 0.5, 0) costs −0.125, which
// passed as 0 and a solve reported convergence. They are refused when added,
// up to rounding below 0 (kSemidefiniteTolerance of the largest eigenvalue),
// which is taken as 0.
TEST(ProblemAdapterSolve, IndefinitePriorsAreRefused) {
    const double tolerance = aft::kSemidefiniteTolerance;
    Eigen::Matrix3d coupled;
    coupled << 1, 2, 0, 2, 1, 0, 0, 0, 1;  // eigenvalues 3, −1, 1
    const struct {
        const char* name;
        Eigen::Matrix3d matrix;
        bool refused;
    } cases[] = {
        {"a negative eigenvalue", Eigen::Vector3d(1, -1, 1).asDiagonal(), true},
        {"negative definite", -Eigen::Matrix3d::Identity(), true},
        {"coupled, eigenvalues 3, -1, 1", coupled, true},
        {"beyond rounding", Eigen::Vector3d(1, -2 * tolerance, 1).asDiagonal(), true},
        {"within rounding", Eigen::Vector3d(1, -0.5 * tolerance, 1).asDiagonal(), false},
        {"singular", Eigen::Vector3d(1, 0, 1).asDiagonal(), false},
    };
    for (const auto& c : cases) {
        for (bool single : {false, true}) {
            const std::string label = std::string(c.name) + (single ? " float" : " double");
            std::array<double, 3> x{0, 0.5, 0};
            slam::MarginalizationPrior prior;
            prior.form = slam::MarginalizationPrior::kInformationForm;
            prior.matrix = c.matrix;
            prior.vector = Eigen::Vector3d::Zero();
            prior.linearizationPoint = Eigen::Vector3d::Zero();
            auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
            adapter->addPointVariable({x.data(), false});
            const std::string message = test_support::messageOf(
                [&] { adapter->addMarginalizationPrior(prior, {x.data()}); });
            EXPECT_EQ(message, c.refused ? "Tavirel error: x:" +
                                               std::to_string(aft::kCheckAdapterIndefinitePrior)
                                         : "<no error>")
                << label;
            // A refused prior took no handle and left no prior behind.
            aft::Vector3PriorBlock pull;
            pull.variable = x.data();
            EXPECT_EQ(adapter->addVector3Prior(pull), c.refused ? 1u : 2u) << label;
            adapter->finalizeProblem();
            adapter->evaluateResiduals();
            EXPECT_GE(adapter->evaluateResidualBlockCost(1), 0.0) << label;
        }
    }
}

// With its gauge free, a bundle adjustment marginalised onto one pose leaves
// a prior that is only rounding: its eigenvalues have both signs (double
// −8e-7 against 1e-7; float −507 against 267), and added to a later problem
// it would make that problem unbounded. marginalize fails on it, as on its
// other numerical failures. A linear part outside the range of the
// information (no minimum along it) gives its true, negative cost, which the
// solver reports as a failure, not as convergence.
TEST(ProblemAdapterSolve, IndefiniteMarginalsAndUnboundedPriorsFail) {
    for (bool single : {false, true}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SyntheticProblem p(SyntheticProblem::kBundleAdjustment, 8, seed);
            p.constantPoses = 0;
            auto adapter = aft::createProblemAdapter(p.weights, single);
            p.build(*adapter);
            slam::MarginalizationPrior marginal;
            EXPECT_FALSE(adapter->marginalize({p.positions[0].data(), p.orientations[0].data()}, 0,
                                              marginal))
                << seed << (single ? " float" : " double");
        }
        // H = diag(1, 1, 0) with b = (0, 0, 1): the model falls along the third
        // axis, to −0.5 at δ = (0, 0, 0.5).
        std::array<double, 3> x{0, 0, 0.5};
        slam::MarginalizationPrior prior;
        prior.form = slam::MarginalizationPrior::kInformationForm;
        prior.matrix = Eigen::Vector3d(1, 1, 0).asDiagonal();
        prior.vector = Eigen::Vector3d(0, 0, 1);
        prior.linearizationPoint = Eigen::Vector3d::Zero();
        auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
        adapter->addPointVariable({x.data(), false});
        const auto handle = adapter->addMarginalizationPrior(prior, {x.data()});
        adapter->finalizeProblem();
        adapter->evaluateResiduals();
        EXPECT_EQ(adapter->evaluateResidualBlockCost(handle), -0.5) << single;
        EXPECT_EQ(adapter->solve(10, -1), 2) << single;
    }
}

// Pose graph of eight poses: the prior on the first two summarises every
// block that also involves the others.
struct Split {
    SyntheticProblem p{SyntheticProblem::kPoseGraph, 8, 5};
    // Blocks among poses 0 and 1 only (the pose prior and edge 1→0), and the rest.
    std::vector<slam::optimization::PoseGraphConstraint> kept, rest;

    Split() {
        for (const auto& e : p.edges) {
            const bool inner =
                e.positionA == p.positions[1].data() && e.positionB == p.positions[0].data();
            (inner ? kept : rest).push_back(e);
        }
    }
    void registerPoses(slam::ProblemAdapter& a, int count) {
        for (int k = 0; k < count; ++k)
            a.addPoseVariable({p.positions[k].data(), p.orientations[k].data(), false, false});
    }
    void addKept(slam::ProblemAdapter& a) {
        for (const auto& b : p.posePriors)
            a.addPosePrior(b);
        for (const auto& e : kept)
            a.addPoseGraphConstraint(e);
    }
    std::vector<double*> firstTwo() {
        return {p.positions[0].data(), p.orientations[0].data(), p.positions[1].data(),
                p.orientations[1].data()};
    }
};

TEST(ProblemAdapterSolve, MarginalizeTwoPoses) {
    for (bool single : {false, true}) {
        Split s;
        auto adapter = aft::createProblemAdapter(s.p.weights, single);
        s.registerPoses(*adapter, 8);
        for (const auto& e : s.rest)
            adapter->addPoseGraphConstraint(e);
        s.addKept(*adapter);
        adapter->finalizeProblem();
        slam::MarginalizationPrior prior;
        ASSERT_TRUE(adapter->marginalize(s.firstTwo(), 0, prior));
        EXPECT_EQ(prior.form, 0);
        ASSERT_EQ(prior.matrix.rows(), 12);
        ASSERT_EQ(prior.matrix.cols(), 12);
        ASSERT_EQ(prior.vector.size(), 12);
        ASSERT_EQ(prior.linearizationPoint.size(), 14);
        EXPECT_EQ(prior.linearizationPoint[7], s.p.positions[1][0]);
        EXPECT_EQ(prior.linearizationPoint[10], s.p.orientations[1][0]);
        // The opposite order swaps the 6×6 blocks and the segments.
        const std::vector<double*> swapped = {s.p.positions[1].data(), s.p.orientations[1].data(),
                                              s.p.positions[0].data(), s.p.orientations[0].data()};
        slam::MarginalizationPrior other;
        ASSERT_TRUE(adapter->marginalize(swapped, 0, other));
        EXPECT_EQ(other.matrix.block(0, 0, 6, 6), prior.matrix.block(6, 6, 6, 6));
        EXPECT_EQ(other.matrix.block(6, 0, 6, 6), prior.matrix.block(0, 6, 6, 6));
        EXPECT_EQ(other.vector.head(6), prior.vector.tail(6));
        EXPECT_EQ(other.linearizationPoint.head(7), prior.linearizationPoint.tail(7));
        // The layout check: the points to keep must be the leading ones.
        EXPECT_EQ(test_support::messageOf(
                      [&] { adapter->marginalize({s.p.positions[2].data()}, 0, prior); }),
                  "Tavirel error: x:" + std::to_string(util::kCheckAdapterMarginalizedVariables));
    }
}

TEST(ProblemAdapterSolve, ReaddedPriorReproducesTheFullSolution) {
    for (bool single : {false, true}) {
        Split s;
        // The full problem, solved.
        auto full = aft::createProblemAdapter(s.p.weights, single);
        s.registerPoses(*full, 8);
        for (const auto& e : s.rest)
            full->addPoseGraphConstraint(e);
        s.addKept(*full);
        full->finalizeProblem();
        ASSERT_EQ(full->solve(100, -1), 0);
        const std::vector<double> solution = s.p.snapshot();

        // The blocks that involve the other poses, marginalised there.
        auto rest = aft::createProblemAdapter(s.p.weights, single);
        s.registerPoses(*rest, 8);
        for (const auto& e : s.rest)
            rest->addPoseGraphConstraint(e);
        rest->finalizeProblem();
        slam::MarginalizationPrior prior;
        ASSERT_TRUE(rest->marginalize(s.firstTwo(), 0, prior));

        // The kept blocks with the prior, from a moved start.
        s.p.positions[1][0] += 0.05;
        s.p.positions[0][2] -= 0.03;
        const Eigen::Vector4d turned = test_support::incrementOrientation(
            s.p.orientations[1].data(), Eigen::Vector3d(0.01, -0.02, 0.005));
        std::copy(turned.data(), turned.data() + 4, s.p.orientations[1].begin());
        auto reduced = aft::createProblemAdapter(s.p.weights, single);
        s.registerPoses(*reduced, 2);
        reduced->addMarginalizationPrior(prior, s.firstTwo());
        s.addKept(*reduced);
        reduced->finalizeProblem();
        ASSERT_EQ(reduced->solve(100, -1), 0);
        const double tol = single ? 1e-4 : 1e-7;
        for (int k = 0; k < 2; ++k) {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(s.p.positions[k][i], solution[3 * k + i], tol) << k << i;
            // Orientations (q and −q alike) up to normalisation.
            const Eigen::Vector4d q = Eigen::Map<Eigen::Vector4d>(s.p.orientations[k].data());
            const Eigen::Vector4d expected(&solution[3 * 8 + 4 * k]);
            EXPECT_NEAR(std::abs(q.normalized().dot(expected.normalized())), 1.0, tol) << k;
        }
    }
}

// The exported linearisation: Jacobian and residuals of every block, the
// right-hand side −Jᵀr, and a cost in the same convention as the solver's.
TEST(ProblemAdapterSolve, Linearize) {
    SyntheticProblem p(SyntheticProblem::kVioWindow, 4, 7);
    auto adapter = aft::createProblemAdapter(p.weights, false);
    p.build(*adapter);
    Eigen::MatrixXd J, S;
    Eigen::VectorXd r, g;
    const double cost = adapter->linearize(&J, &r, &S, &g);
    auto& a = impl<double>(*adapter);
    EXPECT_EQ(J.rows(), a.numResiduals());
    EXPECT_EQ(J.cols(), a.numTangentParameters());
    EXPECT_EQ(S.rows(), a.blockStructure()->leadingTangentSize);
    // Robust blocks hand over scaled residuals and Jacobians, so −Jᵀr is the
    // exported right-hand side also with outliers.
    EXPECT_LE((-J.transpose() * r - g).cwiseAbs().maxCoeff(), 1e-9 * g.cwiseAbs().maxCoeff());
    aft::VectorX<double> x(a.numParameters());
    EXPECT_EQ(cost, a.evaluate(x, nullptr));
}

// The exported system matrix is the undamped one, as a fresh adapter exports
// it, not damped with whatever an earlier solve or marginalisation left: a
// unit prior on a position gives the diagonal 1 on a fresh adapter, after a
// marginalisation with damping 1000 (which left 1001) and after a solve
// (which left 1.001).
TEST(ProblemAdapterSolve, LinearizeDampingDoesNotDependOnHistory) {
    for (bool single : {false, true}) {
        std::array<double, 3> position{1, 2, 3};
        std::array<double, 4> orientation{0, 0, 0, 1};
        auto adapter = aft::createProblemAdapter(slam::ResidualWeights(), single);
        adapter->addPoseVariable({position.data(), orientation.data(), false, false});
        aft::Vector3PriorBlock prior;
        prior.variable = position.data();
        adapter->addVector3Prior(prior);
        adapter->finalizeProblem();
        const auto diagonal = [&] {
            Eigen::MatrixXd S;
            adapter->linearize(nullptr, nullptr, &S, nullptr);
            return Eigen::VectorXd(S.diagonal());
        };
        Eigen::VectorXd expected(6);
        expected << 1, 1, 1, 0, 0, 0;
        const double tol = single ? 1e-7 : 1e-15;
        EXPECT_LE((diagonal() - expected).cwiseAbs().maxCoeff(), tol) << "fresh " << single;
        slam::MarginalizationPrior marginal;
        ASSERT_TRUE(adapter->marginalize({position.data(), orientation.data()}, 1000, marginal));
        EXPECT_LE((diagonal() - expected).cwiseAbs().maxCoeff(), tol) << "marginalised " << single;
        // A linear problem: its matrix is the same at the solution.
        ASSERT_EQ(adapter->solve(10, -1), 0);
        EXPECT_LE((diagonal() - expected).cwiseAbs().maxCoeff(), tol) << "solved " << single;
    }
}

}  // namespace
