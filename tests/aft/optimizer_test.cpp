/*
 * Checks the iteration of the damped least-squares optimizer: which steps it accepts, how damping
 * grows, when a run ends and with which status. A linear problem with known steps gives exact
 * expectations, and its reported cost can be bent to force rejections or failures. Small
 * camera-and-point scenes then check convergence, the exported linear system and marginalization.
 * A problem is bound by setup and advanced by run, which may be called again to continue. Most
 * tests run in float and in double.
 */
#include "aft/solver/optimizer.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/aft/toy_problems.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using aft::Optimizer;
using aft::VectorX;

std::string checkMessage(int id) {
    return "Tavirel error: x:" + std::to_string(id);
}

// The residual x − target on one 3-scalar variable, whose reported cost can be
// overridden: `reportedCost`(true cost, trial, trial number) gives it, `trial`
// being true for the evaluation at a point that a non-zero step moved to.
template <class T>
class LinearProblem : public aft::OptimizationProblem<T> {
    using Base = aft::OptimizationProblem<T>;

public:
    LinearProblem(Eigen::Vector3d start, Eigen::Vector3d goal) : values(start), target(goal) {}

    std::int32_t numResiduals() override { return 3; }
    std::int32_t numParameters() override { return 3; }
    std::int32_t numTangentParameters() override { return 3; }
    typename Base::BlockStructure* blockStructure() override { return &structure; }

    // The cost comes from the double values, so a NaN Jacobian leaves it finite and the residuals
    // are rounded to T separately. A callback makes the call count as a linearization; a call for
    // the cost alone does not.
    T evaluate(VectorX<double>& x, typename Base::ResidualBlockCallback* callback) override {
        x = values;
        const Eigen::Matrix<T, 3, 1> r = (values - target).cast<T>();
        double cost = (values - target).squaredNorm();
        // moved is read and cleared here, so a second evaluation at the same point is not a trial.
        // The override sees the number of trials before this one, so the first trial gets 0.
        const bool trial = moved;
        moved = false;
        if (reportedCost)
            cost = reportedCost(cost, trial, trials);
        if (trial)
            ++trials;
        if (callback) {
            ++linearizations;
            const Eigen::Matrix<T, 3, 3, Eigen::RowMajor> J =
                jacobianScale * Eigen::Matrix<T, 3, 3>::Identity();
            callback->beginBlock({r.data(), 3, 0});
            callback->addJacobian({J.data(), 3, 3, 0});
            callback->endBlock();
        }
        return static_cast<T>(cost);
    }

    // Writes x + step into the problem's own values, so the caller decides the base point. A step
    // of exactly zero puts x back without marking the next evaluation as a trial.
    bool plus(const VectorX<double>& x, const VectorX<T>& step) override {
        values = x + step.template cast<double>();
        moved = !step.isZero(0);
        return true;
    }

    Eigen::Vector3d values;
    Eigen::Vector3d target;
    std::function<double(double, bool, int)> reportedCost;
    T jacobianScale = 1;
    int linearizations = 0;
    int trials = 0;
    bool moved = false;
    typename Base::BlockStructure structure;
};

const Eigen::Vector3d kStart(1, 2, 3);
const Eigen::Vector3d kGoal(5, -2, 0);

template <class T>
class OptimizerPrecisionTest : public ::testing::Test {
protected:
    // The optimizer's precision must match that of the problem, or setup refuses it.
    static constexpr bool useFloat = std::is_same<T, float>::value;
    std::unique_ptr<Optimizer> optimizer = aft::createOptimizer(useFloat, 1);
    LinearProblem<T> problem{kStart, kGoal};
};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(OptimizerPrecisionTest, Precisions);

// Each expected result reads status, iterations, rejected iterations, initial cost and final cost.
// The rows show status 1 for convergence, 2 for a spent iteration budget, 3 for a stall after
// rejections and 4 for a failed cost. The start cost is 16 + 16 + 9 = 41.
TYPED_TEST(OptimizerPrecisionTest, StatusTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double startCost = (kStart - kGoal).squaredNorm();
    struct Case {
        const char* name;
        Eigen::Vector3d start;
        std::function<double(double, bool, int)> reportedCost;
        double initialDamping;
        int maxIterations;
        Optimizer::RunResult expected;
        bool backAtStart;  // the variables hold the start when the run ends
    };
    // No damped step can raise the true cost above 41, so adding 100 to a trial always makes it
    // worse than the start and forces a rejection.
    const auto higher = [](double cost, bool trial, int) { return trial ? cost + 100 : cost; };
    // With J the identity, a step at damping λ leaves λ / (1 + λ) of the error. At 0.5 that is a
    // third, so one iteration leaves a ninth of the cost. Damping 0 stalls at once, since ten
    // times 0 is still 0 and a retry would solve the same system. An equal cost counts as
    // acceptance, which is why that row ends at its budget and away from the start.
    const Case cases[] = {
        {"converged at the start", kGoal, nullptr, -1, 10, {1, 1, 0, 0.0, -1.0}, true},
        {"ten rejections", kStart, higher, -1, 50, {3, 10, 10, startCost, startCost}, true},
        {"negative cost after a step",
         kStart,
         [](double cost, bool trial, int) { return trial ? -1.0 : cost; },
         -1,
         10,
         {4, 1, 1, startCost, startCost},
         true},
        {"damping 0 stalls at the first rejection",
         kStart,
         higher,
         0,
         10,
         {3, 1, 1, startCost, startCost},
         true},
        {"one iteration", kStart, nullptr, 0.5, 1, {2, 1, 0, startCost, startCost / 9}, false},
        {"an unchanged cost is accepted",
         kStart,
         [startCost](double, bool, int) { return startCost; },
         -1,
         3,
         {2, 3, 0, startCost, startCost},
         false},
        {"a NaN trial cost is rejected",
         kStart,
         [nan](double cost, bool trial, int) { return trial ? nan : cost; },
         -1,
         50,
         {3, 10, 10, startCost, startCost},
         true},
        {"an infinite trial cost is rejected",
         kStart,
         [](double cost, bool trial, int) {
             return trial ? std::numeric_limits<double>::infinity() : cost;
         },
         -1,
         50,
         {3, 10, 10, startCost, startCost},
         true},
    };
    // One optimizer serves all rows, so setup also has to clear the status and damping left by the
    // row before. The values are put back before setup because the previous run may have moved
    // them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->problem.values = c.start;
        this->problem.reportedCost = c.reportedCost;
        ASSERT_TRUE(
            this->optimizer->setup(this->problem, static_cast<TypeParam>(c.initialDamping)));
        const Optimizer::RunResult result = this->optimizer->run(c.maxIterations);
        EXPECT_EQ(result.status, c.expected.status);
        EXPECT_EQ(result.iterations, c.expected.iterations);
        EXPECT_EQ(result.rejectedIterations, c.expected.rejectedIterations);
        EXPECT_NEAR(result.initialCost, c.expected.initialCost, 1e-5);
        EXPECT_NEAR(result.finalCost, c.expected.finalCost, 1e-5);
        // Compared exactly: a rejected step must restore the old values, not come close to them.
        if (c.backAtStart)
            EXPECT_EQ(this->problem.values, c.start);
        else
            EXPECT_NE(this->problem.values, c.start);
    }
}

// The dampings tried are 0.01, 0.1 and 1. The accepted step halves the error and lands midway, at
// (3, 0, 1.5). The run ends on that step, so the system has been built once, and the rejections
// reused it.
TYPED_TEST(OptimizerPrecisionTest, RejectedStepsSolveTheSameSystemWithTenfoldDamping) {
    // Two rejections, then acceptance: the system is built at the start and
    // after the accepted step only, and the accepted step used damping 1.
    this->problem.reportedCost = [](double cost, bool trial, int count) {
        return trial && count < 2 ? cost + 100 : cost;
    };
    ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(0.01)));
    const Optimizer::RunResult result = this->optimizer->run(3);
    EXPECT_EQ(result.iterations, 3);
    EXPECT_EQ(result.rejectedIterations, 2);
    EXPECT_EQ(this->problem.linearizations, 1);
    // x + (goal − x) / (1 + λ) with λ = 0.01·10·10.
    EXPECT_LT((this->problem.values - (kStart + (kGoal - kStart) / 2)).norm(), 1e-5);
}

// A stall persists across runs. The second run reports one rejected iteration and the status
// again, with −1 in both costs because nothing was evaluated. Only a new setup, here with the
// default damping, lets a run linearize again.
TYPED_TEST(OptimizerPrecisionTest, AStalledSolverEvaluatesNothingUntilTheNextSetup) {
    this->problem.reportedCost = [](double cost, bool trial, int) {
        return trial ? cost + 100 : cost;
    };
    ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(0)));
    ASSERT_EQ(this->optimizer->run(10).status, 3);
    const int linearizations = this->problem.linearizations;
    const Optimizer::RunResult again = this->optimizer->run(10);
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.iterations, 1);
    EXPECT_EQ(again.rejectedIterations, 1);
    EXPECT_EQ(again.initialCost, -1.0);
    EXPECT_EQ(again.finalCost, -1.0);
    EXPECT_EQ(this->problem.linearizations, linearizations);
    ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(-1)));
    EXPECT_EQ(this->optimizer->run(1).iterations, 1);
    EXPECT_EQ(this->problem.linearizations, linearizations + 1);
}

// The default is 0.01, so one step leaves 0.01 / 1.01 of the error and the cost falls from 41 to
// about 0.004.
TYPED_TEST(OptimizerPrecisionTest, InitialDampingMinusOneKeepsTheDefault) {
    ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(-1)));
    const Optimizer::RunResult result = this->optimizer->run(1);
    const double shrink = 0.01 / 1.01;
    EXPECT_NEAR(result.finalCost, (kStart - kGoal).squaredNorm() * shrink * shrink, 1e-6);
}

TYPED_TEST(OptimizerPrecisionTest, NonFiniteCostsAndFailedSolves) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A start whose cost is not finite fails the run.
    for (const double bad : {nan, std::numeric_limits<double>::infinity()}) {
        // The cost is computed from the values, so one bad coordinate is enough to make it NaN or
        // infinite. Each pass calls setup again, which clears the failure of the last one.
        this->problem.values = Eigen::Vector3d(bad, 0, 0);
        ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(-1)));
        const Optimizer::RunResult result = this->optimizer->run(10);
        EXPECT_EQ(result.status, 4) << bad;
        EXPECT_EQ(result.iterations, 1);
    }
    // A NaN Jacobian makes every linear solve fail: ten rejections stall the run
    // and the variables stay where they were.
    this->problem.values = kStart;
    // The cost does not use the Jacobian, so it stays finite here and the failure comes from the
    // solve alone. That makes it a stall, status 3, and not the status 4 of a bad start.
    this->problem.jacobianScale = static_cast<TypeParam>(nan);
    ASSERT_TRUE(this->optimizer->setup(this->problem, static_cast<TypeParam>(-1)));
    const Optimizer::RunResult result = this->optimizer->run(50);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.rejectedIterations, 10);
    EXPECT_EQ(this->problem.values, kStart);
}

// The order of the checks matters: the refused setup must leave the optimizer without a problem,
// which the marginalize call then shows by failing with the not-set-up check.
TYPED_TEST(OptimizerPrecisionTest, PrecisionVariantsAndSetupErrors) {
    using Other = std::conditional_t<std::is_same<TypeParam, float>::value, double, float>;
    LinearProblem<Other> other(kStart, kGoal);
    EXPECT_EQ(test_support::messageOf([&] { this->optimizer->setup(other, Other(-1)); }),
              checkMessage(util::kCheckOptimizerPrecision));
    EXPECT_EQ(this->optimizer->kind(), 1);
    EXPECT_EQ(test_support::messageOf([&] {
                  aft::MatrixX<double> H;
                  VectorX<double> h, x;
                  this->optimizer->marginalize(0, 3, 0, H, h, x);
              }),
              checkMessage(util::kCheckOptimizerNotSetUp));
    // With no iterations allowed, nothing is evaluated, so the run returns without a problem and
    // its initial cost stays at −1.
    const Optimizer::RunResult none = this->optimizer->run(0);
    EXPECT_EQ(none.iterations, 0);
    EXPECT_EQ(none.initialCost, -1.0);
}

// Variant 0 yields the same kind as variant 1. Variants 2 and 3 are both refused, with different
// messages.
TEST(Optimizer, Variants) {
    for (const bool useFloat : {false, true}) {
        EXPECT_EQ(aft::createOptimizer(useFloat, 0)->kind(), 1);
        EXPECT_EQ(test_support::messageOf([&] { aft::createOptimizer(useFloat, 2); }),
                  checkMessage(util::kCheckOptimizerVariant));
        EXPECT_EQ(test_support::messageOf([&] { aft::createOptimizer(useFloat, 3); }),
                  "Tavirel error: not supported");
    }
}

// A problem with no cameras, points or observations is an ordinary false from setup, not an error.
TEST(Optimizer, EmptyProblemIsNotSetUp) {
    aft_test::BundleAdjustmentProblem<double> empty({}, {}, {});
    auto optimizer = aft::createOptimizer(false, 1);
    EXPECT_FALSE(optimizer->setup(empty, -1.0));
}

template <class T>
class ToyProblemTest : public ::testing::Test {};
TYPED_TEST_SUITE(ToyProblemTest, Precisions);

// Converges from a perturbed start to the exact scene.
template <class T>
void expectConverges(const aft_test::ToyScene& truth, const aft_test::ToyScene& start,
                     double tolerance) {
    aft_test::BundleAdjustmentProblem<T> problem(start.cameras, start.points, start.observations);
    auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 1);
    ASSERT_TRUE(optimizer->setup(problem, T(-1)));
    const Optimizer::RunResult result = optimizer->run(50);
    EXPECT_EQ(result.status, 1);
    // Makes sure the start really was off the solution, since a run that begins converged would
    // also report status 1.
    EXPECT_GT(result.initialCost, 1e-3);
    // Counts accepted steps alone, so rejections on the way don't use up the limit.
    EXPECT_LT(result.iterations - result.rejectedIterations, 20);
    for (std::size_t j = 0; j < truth.points.size(); ++j)
        EXPECT_LT((problem.points[j].position - truth.points[j].position).norm(), tolerance) << j;
    for (std::size_t i = 0; i < truth.cameras.size(); ++i) {
        EXPECT_LT((problem.cameras[i].position - truth.cameras[i].position).norm(), tolerance) << i;
        // The angle between the two rotations in radians. It is the same for q and −q, which stand
        // for one rotation, so the sign of the quaternion doesn't matter.
        const double angle =
            aft_test::toQuaternion(problem.cameras[i].orientation)
                .angularDistance(aft_test::toQuaternion(truth.cameras[i].orientation));
        EXPECT_LT(angle, tolerance) << i;
    }
}

TYPED_TEST(ToyProblemTest, PointTriangulationConverges) {
    // Every camera constant: the points are the only variables (nothing reduced).
    const aft_test::ToyScene truth = aft_test::makeToyScene(4, 4, 5, false, 2);
    expectConverges<TypeParam>(truth, aft_test::perturbed(truth, 0.3, 3), 1e-3);
}

TYPED_TEST(ToyProblemTest, BundleAdjustmentConverges) {
    // Two constant cameras fix the gauge; three cameras and the points are free.
    const aft_test::ToyScene truth = aft_test::makeToyScene(5, 2, 30, false, 4);
    expectConverges<TypeParam>(truth, aft_test::perturbed(truth, 0.05, 5), 1e-3);
}

// Rebuilds each exported quantity from the Jacobian and the residuals. The cost must equal the
// squared norm of r, and g is −Jᵀr, so g + Jᵀr must vanish up to rounding.
TYPED_TEST(ToyProblemTest, LinearizationExportsTheProblem) {
    const aft_test::ToyScene truth = aft_test::makeToyScene(3, 1, 4, false, 6);
    const aft_test::ToyScene start = aft_test::perturbed(truth, 0.05, 7);
    aft_test::BundleAdjustmentProblem<TypeParam> problem(start.cameras, start.points,
                                                         start.observations);
    auto optimizer = aft::createOptimizer(std::is_same<TypeParam, float>::value, 1);
    optimizer->setup(problem, TypeParam(-1));
    aft::MatrixX<double> J, S;
    VectorX<double> r, g;
    const double cost = optimizer->linearize(&J, &r, &S, &g);
    EXPECT_NEAR(cost, r.squaredNorm(), 1e-6 * cost);
    const double tolerance = std::is_same<TypeParam, float>::value ? 1e-4 : 1e-10;
    EXPECT_LT((g + J.transpose() * r).norm(), tolerance * g.norm());
    // The reduced matrix is the Schur complement on the 12 camera scalars, at
    // the damping last set (none yet).
    const Eigen::MatrixXd H = J.transpose() * J;
    // One of the three cameras is constant, so the two free ones take the first 2 · 6 = 12 scalars
    // and the points the rest. This is the coupling between the two groups, cameras in the rows.
    const Eigen::MatrixXd hrp = H.topRightCorner(12, H.cols() - 12);
    const Eigen::MatrixXd expected =
        H.topLeftCorner(12, 12) -
        hrp * H.bottomRightCorner(H.cols() - 12, H.cols() - 12).ldlt().solve(hrp.transpose());
    EXPECT_LT((S - expected).norm(), 10 * tolerance * expected.norm());
    // Marginalising onto the first free camera.
    aft::MatrixX<double> prior;
    VectorX<double> priorRhs, x;
    // Keeps the 6 scalars from offset 0, so the prior is 6 × 6. x holds the full parameter vector,
    // and as camera 0 is constant it begins with the position of camera 1, unchanged because no
    // run has moved it.
    ASSERT_TRUE(optimizer->marginalize(0, 6, 0.01f, prior, priorRhs, x));
    EXPECT_EQ(prior.rows(), 6);
    EXPECT_EQ(x.size(), problem.numParameters());
    EXPECT_EQ(x.head<3>(), start.cameras[1].position);
}

}  // namespace

namespace {

// Within a run the driver builds the system at a trial point that follows an
// accepted step while it evaluates it, and does not evaluate a point whose
// cost it knows; between runs it does neither. So a run, and the same
// iterations run one at a time, must take the same steps to the same values.
TYPED_TEST(ToyProblemTest, ARunTakesTheStepsOfItsIterationsRunOneAtATime) {
    using T = TypeParam;
    const aft_test::ToyScene truth = aft_test::makeToyScene(5, 2, 30, false, 4);
    struct Case {
        const char* name;
        double perturbation;
        T initialDamping;
        int iterations;
    };
    // From the far start a small damping overshoots, so rejected steps come
    // between accepted ones before the run converges.
    for (const Case c : {Case{"near start", 0.3, T(-1), 12}, Case{"far start", 1.0, T(1e-6), 25}}) {
        SCOPED_TRACE(c.name);
        const aft_test::ToyScene start = aft_test::perturbed(truth, c.perturbation, 3);
        // Two problems from one start, each with its own optimizer, so neither run can influence
        // the other.
        aft_test::BundleAdjustmentProblem<T> whole(start.cameras, start.points, start.observations);
        aft_test::BundleAdjustmentProblem<T> single(start.cameras, start.points,
                                                    start.observations);
        auto first = aft::createOptimizer(std::is_same<T, float>::value, 1);
        auto second = aft::createOptimizer(std::is_same<T, float>::value, 1);
        ASSERT_TRUE(first->setup(whole, c.initialDamping));
        ASSERT_TRUE(second->setup(single, c.initialDamping));
        const Optimizer::RunResult together = first->run(c.iterations);
        int iterations = 0, rejected = 0;
        Optimizer::RunResult last{};
        // Each run(1) does one iteration and returns status 2 while there is more to do; any other
        // status ends the loop. The counts can agree only if damping and the current point carry
        // over from one run to the next without a new setup. The condition stops the loop even if
        // the single steps never converge.
        while (iterations < together.iterations) {
            last = second->run(1);
            iterations += last.iterations;
            rejected += last.rejectedIterations;
            if (last.status != 2)
                break;
        }
        EXPECT_EQ(iterations, together.iterations);
        EXPECT_EQ(rejected, together.rejectedIterations);
        EXPECT_EQ(last.status, together.status);
        // Confirms that this case does what it was chosen for: at least one rejection, then
        // convergence within the 25 iterations.
        if (std::string(c.name) == "far start") {
            EXPECT_GT(rejected, 0);
            EXPECT_EQ(together.status, 1);
        }
        // Exact equality is intended. Both ways must perform the same arithmetic, so even a
        // difference in the last bit means that they took different steps.
        for (std::size_t i = 0; i < start.cameras.size(); ++i) {
            EXPECT_EQ(whole.cameras[i].position, single.cameras[i].position) << i;
            EXPECT_EQ(whole.cameras[i].orientation, single.cameras[i].orientation) << i;
        }
        for (std::size_t j = 0; j < start.points.size(); ++j)
            EXPECT_EQ(whole.points[j].position, single.points[j].position) << j;
    }
}

}  // namespace
