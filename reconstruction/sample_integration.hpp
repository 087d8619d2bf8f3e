#ifndef TAVIREL_RECONSTRUCTION_SAMPLE_INTEGRATION_HPP
#define TAVIREL_RECONSTRUCTION_SAMPLE_INTEGRATION_HPP

// Signed-distance samples of the surface points into the cell tree. Each
// point gives a zero sample at itself, free-space samples between it and its
// camera (positive, denser near the point) and inside samples behind it along
// its normal (negative, within the truncation of its deepest cell). Weights
// fall with the point's distance from its camera.

#include <random>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_tree.hpp"

namespace reconstruction {

// Integrates the samples of every point of the tree's index, in the index's
// Morton order; the tree's cells must have been rebuilt. `random` is drawn from only with
// random sample spacing, so that fixed spacing repeats exactly.
void integrateSurfaceSamples(CellTree& tree, const odometry::ParametersSlam& parameters,
                             std::mt19937& random);

}  // namespace reconstruction

#endif
