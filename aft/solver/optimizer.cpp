/*
 * Hides a problem of precision T and the Levenberg–Marquardt solver iterating on it behind the
 * precision-neutral Optimizer interface. setup stores a plain pointer to the caller's problem, so
 * that problem has to outlive later calls, and then sizes the solver. run drives the solver and
 * translates its status codes, while marginalize and linearize bypass it and go straight to the
 * problem object. Both routes share one damping value on that object, which is why linearize sets
 * it to zero first.
 */
#include "aft/solver/optimizer.hpp"

#include <cmath>
#include <type_traits>

#include "aft/solver/lm_solver.hpp"
#include "aft/solver/optimizer_schur_rcs.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

// Refused only feeds the assertion below; setupFor does the actual refusal by comparing the
// problem's precision with T.
template <class T, class Refused>
class OptimizerImpl : public Optimizer {
    static_assert(!std::is_same<T, Refused>::value, "the refused precision is the other one");

public:
    explicit OptimizerImpl(std::unique_ptr<OptimizerBase<T>> problem)
        : lmProblem(std::move(problem)), solver(createLMSolver<T>(*lmProblem)) {}

    // The solver was created from a reference to *lmProblem, so it has to go first.
    ~OptimizerImpl() override {
        solver.reset();
        lmProblem.reset();
    }

    bool setup(OptimizationProblem<double>& problem, double initialDamping) override {
        return setupFor(problem, initialDamping);
    }
    bool setup(OptimizationProblem<float>& problem, float initialDamping) override {
        return setupFor(problem, initialDamping);
    }

    bool marginalize(int keepBegin, int keepSize, float damping, MatrixX<double>& H,
                     VectorX<double>& h, VectorX<double>& x) override {
        util::check(lmProblem->boundProblem != nullptr, util::kCheckOptimizerNotSetUp);
        return lmProblem->marginalize(*lmProblem->boundProblem, keepBegin, keepSize,
                                      static_cast<double>(damping), H, h, x);
    }

    RunResult run(int maxIterations) override {
        // A budget below 1 returns this as it stands: status 0 and both costs -1.
        RunResult result{0, 0, 0, -1.0, -1.0};
        if (maxIterations < 1)
            return result;
        typename LMSolver<T>::IterationResult last{};
        typename LMSolver<T>::IterationResult lastAccepted{};
        bool anyAccepted = false;
        do {
            // The argument says whether another iteration may follow: a budget of 3 passes true,
            // true, false.
            last = solver->iterate(result.iterations + 1 < maxIterations);
            if (result.iterations == 0)
                result.initialCost = last.cost;
            ++result.iterations;
            if (last.accepted) {
                lastAccepted = last;
                anyAccepted = true;
            } else {
                ++result.rejectedIterations;
            }
        } while (last.status == 1 && result.iterations < maxIterations);
        // A rejected last step does not count: if cost 10 drops to an accepted 8 and the next step
        // is rejected, the final cost is 8.
        result.finalCost = anyAccepted ? lastAccepted.newCost : last.cost;
        // Status 1 means the solver would have continued, so leaving the loop with it means the
        // budget ran out.
        switch (last.status) {
            case 1:
                result.status = 2;
                break;
            case 2:
                result.status = 1;
                break;
            case 4:
                result.status = 3;
                break;
            default:
                result.status = 4;
                break;
        }
        // A run that started or ended at a cost that is not finite failed.
        if (!std::isfinite(result.initialCost) || !std::isfinite(result.finalCost))
            result.status = 4;
        return result;
    }

    // The reduced matrix is the Schur complement of the undamped normal
    // equations, as a fresh optimiser exports it, whatever damping an
    // earlier run or marginalisation left on the Schur matrix (each of them
    // sets its own before it factors).
    double linearize(MatrixX<double>* jacobian, VectorX<double>* residuals,
                     MatrixX<double>* reducedMatrix, VectorX<double>* gradient) override {
        lmProblem->setDamping(0);
        return lmProblem->debugEvaluate(jacobian, residuals, reducedMatrix, gradient);
    }

    int kind() override { return lmProblem->kind(); }

private:
    template <class P, class D>
    bool setupFor(OptimizationProblem<P>& problem, D initialDamping) {
        // The discarded branch is not instantiated, which matters because a problem of precision P
        // cannot be bound to a pointer for precision T.
        if constexpr (!std::is_same<P, T>::value) {
            (void)problem;
            (void)initialDamping;
            util::throwInternalError(util::kCheckOptimizerPrecision);
        } else {
            lmProblem->boundProblem = &problem;
            const int n = problem.numParameters();
            const int m = problem.numTangentParameters();
            solver->init(n, m);
            // Comes after init, which restarts the solver. The comparison is exact, so -1 alone
            // keeps the solver's own starting value.
            if (initialDamping != D(-1))
                solver->setDamping(static_cast<T>(initialDamping));
            // The problem stays bound even when this is false.
            return n != 0 && m != 0;
        }
    }

    std::unique_ptr<OptimizerBase<T>> lmProblem;
    std::unique_ptr<LMSolver<T>> solver;
};

}  // namespace

template <class T, class Refused>
std::unique_ptr<Optimizer> createOptimizerImpl(bool useFloat, int variant) {
    // Variant 0 is an alias of 1. Variant 2 raises an internal error, while others such as 3 or -1
    // raise "not supported".
    if (variant == 0)
        variant = 1;
    if (variant == 2)
        util::throwInternalError(util::kCheckOptimizerVariant);
    if (variant != 1)
        util::throwError("not supported");
    return std::make_unique<OptimizerImpl<T, Refused>>(createOptimizerSchurRCS<T>(useFloat));
}

template std::unique_ptr<Optimizer> createOptimizerImpl<float, double>(bool, int);
template std::unique_ptr<Optimizer> createOptimizerImpl<double, float>(bool, int);

std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int variant) {
    // The flag and T agree here, so the Schur matrix computes in the solver's precision.
    if (useFloat)
        return createOptimizerImpl<float, double>(true, variant);
    return createOptimizerImpl<double, float>(false, variant);
}

}  // namespace aft
