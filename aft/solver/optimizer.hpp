#ifndef TAVIREL_AFT_SOLVER_OPTIMIZER_HPP
#define TAVIREL_AFT_SOLVER_OPTIMIZER_HPP

// The optimiser that a problem adapter owns: it binds the adapter's problem,
// runs Levenberg–Marquardt iterations on it and forwards marginalisation and
// linearisation to its Schur-complement problem. The solver precision is fixed
// at creation; a problem of the other precision is refused. Call `setup` before
// `run`, `marginalize` or `linearize`; each `setup` restarts the solver. One
// thread at a time.

#include <cstdint>
#include <memory>

#include "aft/solver/matrix_types.hpp"
#include "aft/solver/optimization_problem.hpp"

namespace aft {

class Optimizer {
public:
    struct RunResult {
        // 1 converged, 2 iteration budget used up, 3 stalled (ten consecutive
        // rejections or a damping of 0), 4 failed (a negative or non-finite cost).
        std::int32_t status;
        std::int32_t iterations;
        std::int32_t rejectedIterations;
        // Cost of the first iteration, -1 when it evaluated nothing usable.
        double initialCost;
        // New cost of the last accepted iteration, else the cost of the last
        // iteration; -1 when the problem was converged at the start.
        double finalCost;
    };

    // Binds `problem`; with an initial damping other than -1 the solver starts
    // from it instead of 0.01. False when the problem has no parameters.
    virtual bool setup(OptimizationProblem<double>& problem, double initialDamping) = 0;
    virtual bool setup(OptimizationProblem<float>& problem, float initialDamping) = 0;
    // A dense prior (H, h) on the reduced scalars [keepBegin, keepBegin +
    // keepSize) at the current values, which are gathered into x.
    virtual bool marginalize(int keepBegin, int keepSize, float damping, MatrixX<double>& H,
                             VectorX<double>& h, VectorX<double>& x) = 0;
    virtual RunResult run(int maxIterations) = 0;
    // One evaluation at the current values; fills each output given (dense
    // Jacobian, residuals, reduced matrix, right-hand side) and returns the
    // cost. The reduced matrix is undamped, whatever an earlier run or
    // marginalisation left.
    virtual double linearize(MatrixX<double>* jacobian, VectorX<double>* residuals,
                             MatrixX<double>* reducedMatrix, VectorX<double>* gradient) = 0;
    // 1: the Schur-complement problem.
    virtual int kind() = 0;
    virtual ~Optimizer() = default;
};

// The single-precision optimiser when `useFloat`, else the double one. Variant 0
// and 1 give the Schur-complement problem.
std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int variant);

// The optimiser of solver precision T, refusing problems of precision Refused.
template <class T, class Refused>
std::unique_ptr<Optimizer> createOptimizerImpl(bool useFloat, int variant);

}  // namespace aft

#endif
