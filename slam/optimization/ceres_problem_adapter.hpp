#ifndef TAVIREL_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP
#define TAVIREL_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP

// The problem adapter on Ceres Solver: every variable becomes a Ceres
// parameter block (orientations on Ceres's quaternion manifold, whose
// increment Exp(δ) ⊗ q acts on the left; with slam.planarKeyFrames the pose
// positions keep their z), every residual block a cost function of
// ceres_error_terms.hpp or a ceres::NormalPrior, the four reprojection kinds
// under a Huber loss; solve runs ceres::Solve on one thread. It cannot
// marginalise: addMarginalizationPrior and marginalize throw internal-check
// errors. Block handles are the residual-block ids of Ceres.
//
// Owned by the map optimiser that creates it and used by its thread only.
// The adapter's weights outlive every term it creates.

#include <memory>

#include <ceres/solver.h>

#include "aft/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters& parameters);

// Where a caller or test wants the solver's own account: the summary of the
// latest solve of a Ceres adapter (null for any other adapter, or before the
// first solve).
const ceres::Solver::Summary* lastCeresSummary(const ProblemAdapter& adapter);

}  // namespace slam

#endif
