#ifndef TAVIREL_AFT_ADAPTER_CREATE_PROBLEM_ADAPTER_HPP
#define TAVIREL_AFT_ADAPTER_CREATE_PROBLEM_ADAPTER_HPP

// The problem adapter over the system's own solver: Levenberg–Marquardt over a
// Schur-complement system in single or double precision. Variables stay in
// the caller's arrays (read at every evaluation, every trial step written into
// them); the adapter owns copies of the blocks, the weights and its optimiser.
// One thread at a time.

#include <memory>

#include "aft/problem_adapter.hpp"
#include "slam/optimization/residual_weights.hpp"

namespace aft {

// `singlePrecision` selects the float adapter, optimiser and Schur matrix;
// `variant` goes to the optimiser's factory (0 and 1: the Schur-complement
// problem). The problem holds its own copy of `weights`.
std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(
    const slam::ResidualWeights& weights, bool singlePrecision, int variant = 0);

}  // namespace aft

#endif
