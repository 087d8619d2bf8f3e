// Evaluation through the system's own problem adapter: every kind's tangent
// Jacobians against central differences through the adapter's own update,
// gradients against differences of its cost (one cost convention for every
// kind), the Huber loss, priors on constant variables, and both forms of the
// marginalisation prior.

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "aft/adapter/robust_loss.hpp"
#include "tests/aft/adapter_kind_cases.hpp"
#include "tests/aft/recording_callback.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using adapter_cases::caseWeights;
using adapter_cases::State;
using test_support::RandomInputs;

// Compares what an adapter reports to its callback with central differences taken through a
// double-precision reference adapter that shares the same caller-owned arrays. Control runs from
// registering variables, through adding blocks and finalising, to an evaluation whose callback
// output is copied out. Only then does the reference adapter step the shared arrays and put them
// back. Loss values, cost conventions, constant variables and marginalisation priors are checked
// against closed formulas or recorded call sequences. A block's cost may be queried only after the
// current problem has been evaluated, and the tests of the query order depend on that.
template <class T>
aft::ProblemAdapterImpl<T>& impl(aft::ProblemAdapterWithGetType& adapter) {
    // A reference cast throws std::bad_cast when T is not the scalar the adapter was created with,
    // so each caller derives T from the same flag it passed to createProblemAdapter.
    return dynamic_cast<aft::ProblemAdapterImpl<T>&>(adapter);
}

// Central differences of f(x ⊞ h·e_i) for every tangent direction i, where f
// evaluates the double adapter at its variables' current values.
template <class F>
Eigen::MatrixXd differences(aft::ProblemAdapterImpl<double>& a, F&& f, double h = 1e-6) {
    // x starts uninitialised and the evaluation fills it with the variables' current values. Every
    // step below starts from this copy, so the steps do not accumulate from one direction to the
    // next.
    Eigen::VectorXd x(a.numParameters());
    a.evaluate(x, nullptr);
    const int n = a.numTangentParameters();
    Eigen::MatrixXd out;
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd step = Eigen::VectorXd::Zero(n);
        step[i] = h;
        // plus writes the stepped values into the variables' arrays, which is how f sees them
        // without taking an argument. For an orientation the three tangent components move four
        // stored values, so the quotient is already in tangent coordinates.
        a.plus(x, step);
        const Eigen::VectorXd plus = f();
        // This step also starts from x, not from the point just evaluated, so the two samples lie
        // at x + h and x − h.
        a.plus(x, -step);
        const Eigen::VectorXd minus = f();
        // The number of rows is known only once f has run. With no tangent parameters the loop is
        // skipped and the result stays empty.
        if (out.size() == 0)
            out.resize(plus.size(), n);
        // Truncation error is of order h², while round-off is near 1e-16·|f|/h, about 1e-10·|f| at
        // h = 1e-6. In float the round-off would be near 1e-7/1e-6, a tenth of |f|, so the
        // differences come from the double adapter even when the float one is tested.
        out.col(i) = (plus - minus) / (2 * h);
    }
    // The last sample left the arrays at x − h in the final direction. A zero step writes x back,
    // so a later measurement on the same state starts from the same point.
    a.plus(x, Eigen::VectorXd::Zero(n));
    return out;
}

::testing::AssertionResult near(const Eigen::MatrixXd& got, const Eigen::MatrixXd& expected,
                                double relTol) {
    // The tolerance is relative for large matrices and absolute below 1. With relTol 1e-6, a
    // largest expected entry of 500 allows an error of 5e-4, and a largest entry of 0.01 still
    // allows 1e-6 rather than 1e-8.
    const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
    // Both matrices must have the same shape, and the single worst entry decides. A small column
    // can therefore hide an error that is small next to the largest entry of the whole matrix.
    const double error = (got - expected).cwiseAbs().maxCoeff();
    if (error <= relTol * scale)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error " << error << " of scale " << scale << "\ngot\n"
                                         << got << "\nexpected\n"
                                         << expected;
}

// A scalar type with the tolerances its results are held to. The expected values come from double
// differences in both cases, so the float tolerances cover the rounding of the tested adapter
// alone.
struct Precision {
    bool single;
    double jacobianTol;
    double gradientTol;
};
constexpr Precision kPrecisions[] = {{false, 1e-6, 1e-6}, {true, 2e-3, 2e-3}};

// The tested adapter (float or double) and a double one over the same state,
// each holding the same block.
struct Pair {
    // Both adapters refer to the arrays of one State, so that State has to outlive the pair, and a
    // step taken through the reference also moves the point at which the tested adapter would
    // evaluate.
    std::unique_ptr<aft::ProblemAdapterWithGetType> tested, reference;

    // add runs twice, for the tested adapter first and the reference second. If it draws random
    // measurements, the caller has to supply two generators in equal states, or the two adapters
    // would hold different blocks.
    template <class Add>
    Pair(State& s, bool single, float huber, Add&& add) {
        tested = aft::createProblemAdapter(caseWeights(huber), single);
        reference = aft::createProblemAdapter(caseWeights(huber), false);
        for (auto* a : {tested.get(), reference.get()}) {
            // Variables come before blocks because a block naming an unregistered array is
            // refused, and the first block closes registration.
            s.registerAll(*a);
            add(*a);
            a->finalizeProblem();
        }
    }
    // Residuals, Jacobian, right-hand side and cost of the tested adapter.
    template <class T>
    double record(aft_test::RecordingCallback<T>& rec) {
        auto& a = impl<T>(*tested);
        // The parameter vector is double for the float adapter as well. It is only an output here,
        // and the values come from the registered arrays.
        aft::VectorX<double> x(a.numParameters());
        return double(a.evaluate(x, &rec));
    }
    aft::ProblemAdapterImpl<double>& ref() { return impl<double>(*reference); }
};

// Results are held by value so that they survive the callback that gathered them and do not change
// when differences later moves the shared arrays.
struct Recorded {
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd rhs;
    Eigen::MatrixXd information;
    double cost;
    // Cost of a second evaluation at the same point that passes no callback. It has to equal cost
    // exactly, as a solver may ask for the cost alone.
    double costWithoutCallback;
    std::vector<std::string> calls;
};

Recorded recordTested(Pair& pair, bool single) {
    Recorded out;
    // The argument's value is unused. Its type selects T, which lets one generic lambda serve both
    // scalar types although the choice is made at run time.
    const auto run = [&](auto tag) {
        using T = decltype(tag);
        auto& a = impl<T>(*pair.tested);
        aft_test::RecordingCallback<T> rec(a.numResiduals(), a.numTangentParameters());
        out.cost = pair.record(rec);
        aft::VectorX<double> x(a.numParameters());
        out.costWithoutCallback = double(a.evaluate(x, nullptr));
        out.jacobian = rec.jacobian;
        out.rhs = rec.rhs;
        out.information = rec.information;
        out.calls = rec.calls;
    };
    if (single)
        run(float());
    else
        run(double());
    return out;
}

// These are the residuals as reported, after the robust scaling. Their differences match the
// reported Jacobian only where the scale is constant, which means for inliers or blocks without a
// loss.
Eigen::VectorXd referenceResiduals(aft::ProblemAdapterImpl<double>& a) {
    aft_test::RecordingCallback<double> rec(a.numResiduals(), a.numTangentParameters());
    Eigen::VectorXd x(a.numParameters());
    a.evaluate(x, &rec);
    return rec.residuals;
}

// The scalar cost is wrapped in a vector of length one so that differences can treat it like
// residuals. The result is then a gradient in the form of a 1 × n row.
Eigen::VectorXd referenceCost(aft::ProblemAdapterImpl<double>& a) {
    Eigen::VectorXd x(a.numParameters());
    return Eigen::VectorXd::Constant(1, a.evaluate(x, nullptr));
}

// Inliers of the Huber loss: the reported Jacobians are those of the
// reported residuals.
TEST(ProblemAdapterEvaluation, EveryKindMatchesDifferencesThroughPlus) {
    for (const Precision& p : kPrecisions) {
        for (const auto& c : adapter_cases::kindCases()) {
            for (unsigned seed : {11u, 12u}) {
                RandomInputs stateInputs(seed);
                State s(stateInputs);
                // Equal seeds make a and b produce the same sequence, and n hands a to the tested
                // adapter and b to the reference. Both get identical measurements, while a single
                // shared generator would have moved on before the second call.
                RandomInputs a(seed + 100), b(seed + 100);
                int n = 0;
                Pair pair(s, p.single, 1e6f, [&](slam::ProblemAdapter& adapter) {
                    c.add(adapter, s, n++ == 0 ? a : b);
                });
                // Recording comes first, while the arrays still hold the untouched state at which
                // the differences are centred.
                const Recorded got = recordTested(pair, p.single);
                // Exact equality is intended: requesting derivatives must not change the cost by
                // even one rounding.
                EXPECT_EQ(got.cost, got.costWithoutCallback) << c.name;
                const Eigen::MatrixXd numeric =
                    differences(pair.ref(), [&] { return referenceResiduals(pair.ref()); });
                EXPECT_TRUE(near(got.jacobian, numeric, p.jacobianTol))
                    << c.name << (p.single ? " float" : " double") << " seed " << seed;
            }
        }
    }
}

// Outliers too: −Jᵀr reported with the scaled residuals is minus the
// gradient of the adapter's cost, for every kind, so the solver's model and
// its acceptance test see one objective.
TEST(ProblemAdapterEvaluation, RightHandSideIsTheNegatedCostGradient) {
    // For an outlier the cost is δ‖r‖ − ½δ², with gradient (δ/‖r‖)·Jᵀr. Residual and Jacobian each
    // carry √(δ/‖r‖), so their product has the same factor. Differences of the scaled residuals
    // would not show this, because the scale itself varies with r, so this test differentiates the
    // cost.
    for (const Precision& p : kPrecisions) {
        for (const auto& c : adapter_cases::kindCases()) {
            RandomInputs stateInputs(21);
            State s(stateInputs);
            RandomInputs a(7), b(7);
            int n = 0;
            // A threshold small enough that reprojections are outliers.
            Pair pair(s, p.single, 1e-3f,
                      [&](slam::ProblemAdapter& adapter) { c.add(adapter, s, n++ == 0 ? a : b); });
            const Recorded got = recordTested(pair, p.single);
            const Eigen::MatrixXd gradient =
                differences(pair.ref(), [&] { return referenceCost(pair.ref()); });
            // The right-hand side is a column and the difference gradient a row, hence the
            // transpose.
            EXPECT_TRUE(near(got.rhs.transpose(), -gradient, p.gradientTol))
                << c.name << (p.single ? " float" : " double");
        }
    }
}

// The loss takes the squared norm s. With δ = 2, s = 16 means ‖r‖ = 4, so the cost is 2·4 − 2 = 6
// = 1.5δ² and the scale is √(2/4). At s = δ² the quadratic and linear branches both give 2, so the
// row on the threshold also fixes the scale there at 1.
TEST(ProblemAdapterEvaluation, HuberTable) {
    const double delta = 2;
    const struct {
        double s;
        double cost;
        double scale;
    } rows[] = {
        {0, 0, 1},
        {0.25 * delta * delta, 0.125 * delta * delta, 1},
        {delta * delta, 0.5 * delta * delta, 1},
        {4 * delta * delta, 1.5 * delta * delta, std::sqrt(0.5)},
        {100 * delta * delta, 9.5 * delta * delta, std::sqrt(0.1)},
    };
    for (const auto& row : rows) {
        const auto withDerivatives = aft::huberLoss<double>(row.s, true, delta);
        EXPECT_DOUBLE_EQ(withDerivatives.cost, row.cost) << row.s;
        EXPECT_DOUBLE_EQ(withDerivatives.jacobianScale, row.scale) << row.s;
        EXPECT_DOUBLE_EQ(withDerivatives.residualScale, row.scale) << row.s;
        EXPECT_EQ(withDerivatives.curvatureCorrection, 0.0);
        // Without derivatives only the cost is compared; it must not depend on that flag.
        EXPECT_DOUBLE_EQ(aft::huberLoss<double>(row.s, false, delta).cost, row.cost);
        const auto single = aft::huberLoss<float>(float(row.s), true, float(delta));
        EXPECT_FLOAT_EQ(single.cost, float(row.cost));
        EXPECT_FLOAT_EQ(single.jacobianScale, float(row.scale));
        // The trivial loss: ½s, nothing scaled.
        const auto trivial = aft::trivialLoss<double>(row.s, true);
        EXPECT_EQ(trivial.cost, 0.5 * row.s);
        EXPECT_EQ(trivial.jacobianScale, 1.0);
        EXPECT_EQ(trivial.residualScale, 1.0);
    }
    // A residual of (3, 4) costs 12.5 inside the threshold 10.
    EXPECT_EQ(aft::huberLoss<double>(25, false, 10).cost, 12.5);

    // Through the adapter: a threshold of 0, below 0 or NaN is the trivial loss.
    RandomInputs r(8);
    State s(r);
    slam::optimization::ReprojectionError block;
    block.observation = Eigen::Vector2f(0.4f, 0.3f);
    block.keyFramePosition = s.position[0];
    block.keyFrameOrientation = s.orientation[0];
    block.mapPoint = s.point;
    block.cameraPosition = s.cameraPosition;
    block.cameraOrientation = s.cameraOrientation;
    // A negative start marks that no cost has been stored yet, since the costs are not negative.
    // The first threshold, 1e9, keeps the block an inlier, so its cost ½s becomes the value the
    // other three must equal exactly.
    double expected = -1;
    for (float threshold : {1e9f, 0.f, -1.f, std::numeric_limits<float>::quiet_NaN()}) {
        auto adapter = aft::createProblemAdapter(caseWeights(threshold), false);
        s.registerAll(*adapter);
        const auto handle = adapter->addReprojectionError(block);
        adapter->finalizeProblem();
        // The cost query reads values gathered here, so each new adapter needs its own evaluation
        // first.
        adapter->evaluateResiduals();
        const double cost = adapter->evaluateResidualBlockCost(handle);
        if (expected < 0)
            expected = cost;
        EXPECT_EQ(cost, expected) << threshold;
    }
}

// Plain kinds cost ½‖r‖² like the reprojections (not ‖r‖²).
TEST(ProblemAdapterEvaluation, OneCostConvention) {
    // The residual is (3, 4, 0), so ½‖r‖² is 12.5 where ‖r‖² would be 25. The threshold of 1
    // passed below would give 1·5 − ½ = 4.5 if this prior went through the Huber loss, so 12.5
    // also shows that it does not.
    double value[3] = {3, 4, 0};
    for (bool single : {false, true}) {
        auto adapter = aft::createProblemAdapter(caseWeights(1), single);
        adapter->addPointVariable({value, false});
        aft::Vector3PriorBlock prior;
        prior.variable = value;
        const auto handle = adapter->addVector3Prior(prior);
        adapter->finalizeProblem();
        adapter->evaluateResiduals();
        EXPECT_EQ(adapter->evaluateResidualBlockCost(handle), 12.5);
    }
}

TEST(ProblemAdapterEvaluation, ConstantVariablesAreNotReported) {
    RandomInputs r(9);
    State s(r);
    for (bool single : {false, true}) {
        auto adapter = aft::createProblemAdapter(caseWeights(1), single);
        // Every variable in this problem is constant, leaving no tangent parameters at all.
        for (int k = 0; k < 2; ++k)
            adapter->addPoseVariable({s.position[k], s.orientation[k], true, true});
        adapter->addVelocityBiasVariable({s.velocityBias[0], true}, false);
        adapter->addPointVariable({s.point, true});
        aft::Vector3PriorBlock v3;
        v3.mean = Eigen::Vector3d(1, 2, 3);
        v3.variable = s.point;
        aft::Vector4PriorBlock v4;
        v4.variable = s.orientation[0];
        aft::VelocityBiasPriorBlock vb;
        vb.variable = s.velocityBias[0];
        slam::optimization::PoseGraphConstraint edge;
        edge.positionA = s.position[0];
        edge.orientationA = s.orientation[0];
        edge.positionB = s.position[1];
        edge.orientationB = s.orientation[1];
        adapter->addVector3Prior(v3);
        adapter->addVector4Prior(v4);
        adapter->addVelocityBiasPrior(vb);
        adapter->addPoseGraphConstraint(edge);
        adapter->finalizeProblem();
        const auto check = [&](auto tag) {
            using T = decltype(tag);
            auto& a = impl<T>(*adapter);
            // The callback gets a width of 1 because the adapter's own tangent count is 0 here.
            // The priors still occupy 3 + 4 + 9 = 16 residual rows, which is why the pose-graph
            // block begins at row 16.
            aft_test::RecordingCallback<T> rec(a.numResiduals(), 1);
            aft::VectorX<double> x(a.numParameters());
            const T cost = a.evaluate(x, &rec);
            // Priors report nothing; the pose-graph block opens and closes.
            EXPECT_EQ(rec.calls, (std::vector<std::string>{"begin 6@16", "end"}));
            // Constant variables remove the Jacobians but not the cost.
            EXPECT_GT(cost, T(0));
        };
        if (single)
            check(float());
        else
            check(double());
    }
}

// A prior over the second pose and its velocity-and-bias state (13 tangent
// components, two orientations' worth of log differences).
struct PriorCase {
    // The list below stores pointers into this member. A copied PriorCase would keep pointing at
    // the arrays of the original, so the tests hold it in place and capture it by reference.
    State s;
    std::vector<double*> list;
    slam::MarginalizationPrior prior;

    explicit PriorCase(int form, RandomInputs& r) : s(r) {
        list = {s.position[1], s.orientation[1], s.velocityBias[1], s.orientation[0]};
        // Tangent sizes follow the order of the list: 3 + 3 + 9 + 3 = 18 columns. The rows are 7
        // in form 1 and 18 otherwise.
        const int n = 3 + 3 + 9 + 3;
        prior.form = form;
        const int rows = form == 1 ? 7 : n;
        // J is an owning matrix, which matters because the Map reads a temporary that dies at the
        // end of this statement. Declaring J with auto would leave it dangling.
        const Eigen::MatrixXd J =
            Eigen::Map<const Eigen::MatrixXd>(r.vector(rows * n, 1).data(), rows, n);
        // Form 1 stores J itself. The other form stores JᵀJ, which is symmetric and cannot be
        // negative definite in any direction, as an information matrix must be.
        prior.matrix = form == 1 ? J : Eigen::MatrixXd(J.transpose() * J);
        prior.vector = r.vector(rows, 1);
        // The point holds stored values, not tangents, so each orientation takes four entries and
        // the total is 20.
        prior.linearizationPoint.resize(3 + 4 + 9 + 4);
        // A linearisation point near the state.
        int o = 0;
        for (double* v : list) {
            const int size = v == s.velocityBias[1] ? 9 : (v == s.position[1] ? 3 : 4);
            Eigen::VectorXd value = Eigen::Map<Eigen::VectorXd>(v, size);
            // An orientation is moved by a small rotation, since adding noise to its four numbers
            // would take it off unit length.
            if (size == 4) {
                value = test_support::incrementOrientation(v, r.vector3(0.1));
            } else {
                value += r.vector(size, 0.1);
            }
            prior.linearizationPoint.segment(o, size) = value;
            o += size;
        }
    }
};

TEST(ProblemAdapterEvaluation, MarginalizationPriorForms) {
    for (const Precision& p : kPrecisions) {
        for (int form : {0, 1}) {
            // The generator is recreated for each combination, so float and double are tested with
            // the same prior. Adding it draws no random numbers, and one captured case can serve
            // both adapters of the pair.
            RandomInputs r(31);
            PriorCase c(form, r);
            Pair pair(c.s, p.single, 1, [&](slam::ProblemAdapter& adapter) {
                // One block first so that the prior sits at row offset 3.
                aft::Vector3PriorBlock v3;
                v3.variable = c.s.point;
                adapter.addVector3Prior(v3);
                adapter.addMarginalizationPrior(c.prior, c.list);
            });
            const Recorded got = recordTested(pair, p.single);
            const Eigen::MatrixXd gradient =
                differences(pair.ref(), [&] { return referenceCost(pair.ref()); });
            EXPECT_TRUE(near(got.rhs.transpose(), -gradient, p.gradientTol)) << form;
            EXPECT_GE(got.cost, 0.0);
            // Only this form has residual rows whose Jacobian can be differenced. The information
            // form is covered by the gradient check above and the call counts below.
            if (form == 1) {
                const Eigen::MatrixXd numeric =
                    differences(pair.ref(), [&] { return referenceResiduals(pair.ref()); });
                EXPECT_TRUE(near(got.jacobian, numeric, p.jacobianTol));
                // Seven one-row blocks at offsets 3 … 9, each with its four
                // variables (velocity-and-bias at 36 .. in the coupled group).
                for (int row = 0; row < 7; ++row) {
                    // The first block takes calls 0 to 2: begin, one Jacobian, end. Each prior row
                    // then takes six: begin, four Jacobians, end. Row 2 therefore starts at call
                    // 15 and ends at call 20.
                    EXPECT_EQ(got.calls[3 + row * 6], "begin 1@" + std::to_string(3 + row));
                    EXPECT_EQ(got.calls[3 + row * 6 + 5], "end");
                }
            } else {
                // Four gradient segments and sixteen information blocks, no block scope.
                int gradients = 0, hessians = 0, begins = 0;
                for (const auto& call : got.calls) {
                    // rfind with position 0 can match only at the start, so this is a prefix test
                    // whose result adds 0 or 1.
                    gradients += call.rfind("gradient", 0) == 0;
                    hessians += call.rfind("hessian", 0) == 0;
                    begins += call.rfind("begin", 0) == 0;
                }
                EXPECT_EQ(gradients, 4);
                // Four variables give 4 × 4 ordered pairs, so both halves of the symmetric matrix
                // are reported. The single begin counted below belongs to the preceding point
                // prior.
                EXPECT_EQ(hessians, 16);
                EXPECT_EQ(begins, 1);
            }
        }
    }
}

TEST(ProblemAdapterEvaluation, InformationPriorModelAndQuaternionSign) {
    RandomInputs r(32);
    PriorCase c(0, r);
    auto adapter = aft::createProblemAdapter(caseWeights(1), false);
    c.s.registerAll(*adapter);
    const auto handle = adapter->addMarginalizationPrior(c.prior, c.list);
    adapter->finalizeProblem();
    // At the linearisation point the model sits at ½bᵀH⁻¹b above its
    // minimum 0; −x₀ for an orientation is the same point.
    const auto place = [&](bool negate) {
        // o walks the stored sizes 3, 4, 9 and 4, and the sign flips only for the entries of size
        // 4. The arrays are written directly, behind the adapter's back, so an evaluation has to
        // follow each placement before the cost is queried.
        int o = 0;
        for (double* v : c.list) {
            const int size = v == c.s.velocityBias[1] ? 9 : (v == c.s.position[1] ? 3 : 4);
            for (int k = 0; k < size; ++k)
                v[k] = (negate && size == 4 ? -1 : 1) * c.prior.linearizationPoint[o + k];
            o += size;
        }
    };
    place(false);
    adapter->evaluateResiduals();
    const double atPoint = adapter->evaluateResidualBlockCost(handle);
    const Eigen::VectorXd b = c.prior.vector;
    // With zero displacement the quadratic and linear terms vanish, leaving the constant that
    // lifts the model's minimum to 0. The expected value solves H·y = b instead of inverting H,
    // and the tolerance scales with the cost.
    EXPECT_NEAR(atPoint, 0.5 * b.dot(c.prior.matrix.ldlt().solve(b)), 1e-9 * atPoint);
    place(true);
    adapter->evaluateResiduals();
    EXPECT_NEAR(adapter->evaluateResidualBlockCost(handle), atPoint, 1e-9 * atPoint);
}

// A cost query reads the values that the last evaluation of the current
// problem gathered. After clear the buffer still holds the previous
// problem's values, and with as many parameters they would be read as the new
// problem's: 7 where the new point costs 700.
TEST(ProblemAdapterEvaluation, CostQueryAfterClearNeedsANewEvaluation) {
    for (bool single : {false, true}) {
        const std::string label = single ? "float" : "double";
        // Half the squared norms are ½(4 + 9 + 1) = 7 and ½(400 + 900 + 100) = 700. Both problems
        // have three parameters and one block, so neither a size check nor a handle check could
        // tell them apart.
        std::array<double, 3> first{2, 3, 1}, second{20, 30, 10};
        auto adapter = aft::createProblemAdapter(caseWeights(1), single);
        // The adapter keeps the address of x, so the argument is a reference to an array that
        // outlives the problem.
        const auto build = [&](std::array<double, 3>& x) {
            adapter->addPointVariable({x.data(), false});
            aft::Vector3PriorBlock prior;
            prior.variable = x.data();
            const auto handle = adapter->addVector3Prior(prior);
            adapter->finalizeProblem();
            return handle;
        };
        const auto firstHandle = build(first);
        adapter->evaluateResiduals();
        EXPECT_EQ(adapter->evaluateResidualBlockCost(firstHandle), 7.0) << label;
        adapter->clear();
        const auto handle = build(second);
        EXPECT_EQ(
            test_support::messageOf([&] { adapter->evaluateResidualBlockCost(handle); }),
            "Tavirel error: x:" + std::to_string(util::kCheckAdapterCostQueryBeforeEvaluation))
            << label;
        adapter->evaluateResiduals();
        EXPECT_EQ(adapter->evaluateResidualBlockCost(handle), 700.0) << label;
        // Marginalisation gathers the values too.
        adapter->clear();
        std::array<double, 4> identity{0, 0, 0, 1};
        adapter->addPoseVariable({first.data(), identity.data(), false, false});
        aft::Vector3PriorBlock prior;
        prior.variable = first.data();
        const auto again = adapter->addVector3Prior(prior);
        adapter->finalizeProblem();
        slam::MarginalizationPrior marginal;
        // No evaluateResiduals follows the clear, so the query below can succeed only through the
        // values gathered by this call.
        ASSERT_TRUE(adapter->marginalize({first.data(), identity.data()}, 0, marginal)) << label;
        EXPECT_EQ(adapter->evaluateResidualBlockCost(again), 7.0) << label;
    }
}

TEST(ProblemAdapterEvaluation, UnknownPriorFormReportsNothing) {
    for (bool single : {false, true}) {
        RandomInputs r(33);
        // The case is built with form 0 and then relabelled, so its sizes are consistent and
        // adding it succeeds. The unknown form is refused only during evaluation.
        PriorCase c(0, r);
        c.prior.form = 2;
        auto adapter = aft::createProblemAdapter(caseWeights(1), single);
        c.s.registerAll(*adapter);
        adapter->addMarginalizationPrior(c.prior, c.list);
        adapter->finalizeProblem();
        const auto run = [&](auto tag) {
            using T = decltype(tag);
            auto& a = impl<T>(*adapter);
            aft_test::RecordingCallback<T> rec(a.numResiduals(), a.numTangentParameters());
            aft::VectorX<double> x(a.numParameters());
            EXPECT_EQ(test_support::messageOf([&] { a.evaluate(x, &rec); }),
                      "Tavirel error: x:" + std::to_string(util::kCheckMarginalizationPriorForm));
            // The refusal must come before the first report, otherwise the callback would be left
            // with part of a system.
            EXPECT_TRUE(rec.calls.empty());
        };
        if (single)
            run(float());
        else
            run(double());
    }
}

}  // namespace
