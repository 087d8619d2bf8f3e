#ifndef TAVIREL_UTIL_REPROJECTION_REFINEMENT_HPP
#define TAVIREL_UTIL_REPROJECTION_REFINEMENT_HPP

// Polishes a camera pose by Gauss-Newton on the reprojection error of
// 2-D/3-D correspondences (normalised image points). Algebraic solvers such
// as DLS minimise an object-space error that weights each point by its
// squared depth: with noisy points their pose can sit several times its own
// standard error away from the reprojection optimum. A step is kept only when
// it lowers the error, so the result is never worse than the start.
//
// A free function; no state, any thread.

#include <vector>

#include <Eigen/Core>

#include "util/consensus/correspondences.hpp"

namespace util {

// `pose` (reference to camera) is refined in place over the correspondences
// listed in `indices`; a step that puts one of them behind the camera is not
// kept. Returns the number of steps kept.
int refinePoseByReprojection(
    const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
    const std::vector<int>& indices, Eigen::Matrix4d& pose, int maxIterations = 10);

// The sum of squared reprojection errors of the listed correspondences at
// `pose`; infinite when one of them is not in front of the camera.
double reprojectionCost(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                        const std::vector<int>& indices, const Eigen::Matrix4d& pose);

}  // namespace util

#endif
