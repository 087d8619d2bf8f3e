#ifndef TAVIREL_AFT_SOLVER_LM_PROBLEM_HPP
#define TAVIREL_AFT_SOLVER_LM_PROBLEM_HPP

// The problem that the Levenberg–Marquardt driver works through: evaluation
// with or without rebuilding the linear system, damping, the step solve and
// its application. `OptimizerBase` binds it to one `OptimizationProblem`; the
// Schur-complement problem is its only implementation. T is the precision of
// the step, the right-hand side and the linear system; parameter vectors,
// dampings and exported matrices are double. Owned by the optimiser; one thread.

#include <cstdint>

#include "aft/solver/matrix_types.hpp"
#include "aft/solver/optimization_problem.hpp"

namespace aft {

template <class T>
class LMProblem {
public:
    // Gathers the current values into x and returns the cost; with
    // `relinearize` the linear system is rebuilt at that point.
    virtual T evaluate(VectorX<double>& x, bool relinearize) = 0;
    virtual void setDamping(double damping) = 0;
    // Called after each rejected step with the damping that was used.
    virtual void onStepRejected(double damping) = 0;
    // False when no step could be computed.
    virtual bool solveStep(VectorX<T>& step) = 0;
    // Writes x ⊞ step into the variables; x itself does not change.
    virtual void applyStep(const VectorX<double>& x, const VectorX<T>& step) = 0;
    virtual T evaluateProblem(OptimizationProblem<T>& problem, VectorX<double>& x,
                              bool relinearize) = 0;
    // A dense prior on the reduced scalars [keepBegin, keepBegin + keepSize) at
    // the current values, which are gathered into x.
    virtual bool marginalize(OptimizationProblem<T>& problem, int keepBegin, int keepSize,
                             double damping, MatrixX<double>& H, VectorX<double>& h,
                             VectorX<double>& x) = 0;
    // The right-hand side and, when asked, the damped reduced matrix at the
    // current values.
    virtual bool exportNormalEquations(VectorX<double>& x, VectorX<double>& gradient,
                                       OptimizationProblem<T>& problem,
                                       MatrixX<double>* reducedMatrix) = 0;
    virtual int kind() = 0;
    virtual ~LMProblem() = default;
};

// The part of an LM problem that is the same for every linear system: the
// bound problem, evaluation and update through it, and the dense export.
template <class T>
class OptimizerBase : public LMProblem<T> {
public:
    T evaluate(VectorX<double>& x, bool relinearize) override {
        return this->evaluateProblem(*boundProblem, x, relinearize);
    }
    void applyStep(const VectorX<double>& x, const VectorX<T>& step) override {
        boundProblem->plus(x, step);
    }
    bool exportNormalEquations(VectorX<double>&, VectorX<double>&, OptimizationProblem<T>&,
                               MatrixX<double>*) override {
        return false;
    }

    // Evaluates the bound problem once at its current values and fills each
    // output that is given: the dense Jacobian (one row per residual, one column
    // per tangent parameter), the residuals, the damped reduced matrix and the
    // right-hand side. Returns the cost.
    double debugEvaluate(MatrixX<double>* jacobian, VectorX<double>* residuals,
                         MatrixX<double>* reducedMatrix, VectorX<double>* gradient);

    // The problem of the last setup; not owned, null before.
    OptimizationProblem<T>* boundProblem = nullptr;
};

extern template class OptimizerBase<float>;
extern template class OptimizerBase<double>;

}  // namespace aft

#endif
