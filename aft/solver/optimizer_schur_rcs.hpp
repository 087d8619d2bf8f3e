#ifndef TAVIREL_AFT_SOLVER_OPTIMIZER_SCHUR_RCS_HPP
#define TAVIREL_AFT_SOLVER_OPTIMIZER_SCHUR_RCS_HPP

// The Levenberg–Marquardt problem over a Schur-complement system. When the
// driver asks for a relinearisation it evaluates the bound problem with itself
// as the per-block sink and turns every block's residuals and Jacobians into
// the lower blocks of JᵀJ and the right-hand side −Jᵀr (information-form priors
// add their blocks and segments unchanged); the leading variables form the
// reduced system, the coupled group and the map points are eliminated. It also
// solves for the step, builds marginalisation priors and exports the linearised
// problem. Owned by the optimiser; one thread.

#include <memory>

#include "aft/solver/lm_problem.hpp"
#include "aft/solver/schur_matrix.hpp"

namespace aft {

// The Schur-complement problem of precision T on a Schur matrix computing in
// float when `useFloat`, else in double.
template <class T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(bool useFloat);

// The same on a given Schur matrix.
template <class T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(std::unique_ptr<SchurMatrix> schurMatrix);

}  // namespace aft

#endif
