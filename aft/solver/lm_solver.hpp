#ifndef TAVIREL_AFT_SOLVER_LM_SOLVER_HPP
#define TAVIREL_AFT_SOLVER_LM_SOLVER_HPP

// The Levenberg–Marquardt driver: one iteration at a time on an `LMProblem`,
// whose variables are the optimisation state. A step is tried, evaluated, and
// either accepted (the damping shrinks tenfold and the system is rebuilt at the
// new point) or taken back (the damping grows tenfold and the same system is
// solved again). Ten consecutive rejections, or a damping of 0 that cannot
// grow, stall the driver. Within a run, a trial that follows an accepted step
// builds the system at its point while it evaluates it, and the cost of a point
// is not evaluated twice. Owned by the optimiser; one thread.

#include <cstdint>
#include <memory>

#include "aft/solver/lm_problem.hpp"

namespace aft {

template <class T>
class LMSolver {
public:
    struct IterationResult {
        // Solver status after the iteration: 1 running, 2 converged, 3 failed
        // (a negative or non-finite cost), 4 stalled.
        std::int32_t status;
        // The outcome of the iteration stands.
        bool accepted;
        // Cost at the start of the iteration, or -1.
        double cost;
        // Cost after the step, -1 when there is none.
        double newCost;
    };

    // Sizes the buffers (n parameters, m tangent parameters) and restarts:
    // status running, damping 0.01, the system rebuilt at the next iteration.
    virtual void init(std::int64_t numParameters, std::int64_t numTangentParameters) = 0;
    virtual void setDamping(T damping) = 0;
    // One iteration. `anotherFollows` says that the caller will iterate
    // again unless this iteration ends the run: the driver may then build the
    // linear system at its trial point (see lm_solver.cpp).
    virtual IterationResult iterate(bool anotherFollows) = 0;
    virtual ~LMSolver() = default;
};

// A driver of `problem`, which must outlive it.
template <class T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T>& problem);

}  // namespace aft

#endif
