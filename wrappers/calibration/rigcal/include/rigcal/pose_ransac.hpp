#ifndef TAVIREL_RIGCAL_POSE_RANSAC_HPP
#define TAVIREL_RIGCAL_POSE_RANSAC_HPP

// The initial pose of a camera from the target corners of one image: every
// corner unprojected to a unit bearing with the camera's current intrinsics,
// paired with its 3-D target point, and handed to opengv's absolute-pose
// RANSAC with the three-point solver (algorithm 1: three correspondences
// solve, a fourth picks among the solutions). Bearings rather than image-plane
// points, because fisheye rays beyond 90° have no image-plane point. No
// non-linear refinement: the optimiser starts from these poses. The sampler
// prefers samples whose solving points are spread over the target (a pose
// from clustered points is poor, and with no outlier the first model ends
// the search).
//
// The sampler is seeded from the clock unless a seed is given, so two runs of
// the tool may differ slightly; tests and benchmarks give a seed to repeat a
// result. Pure functions; any thread.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "rigcal/se3.hpp"

namespace rigcal {

using Bearings = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// Where one RANSAC's sampler starts: the clock when empty.
using RansacSeed = std::optional<std::uint32_t>;

// Iterations at most (the sampler may stop earlier by its adaptive bound for
// the probability) and that probability.
constexpr int kRansacMaxIterations = 50;
constexpr double kRansacProbability = 0.99;

// The inlier threshold, 1 − cos(atan(√2 / fx)): a correspondence is an
// inlier when its bearing lies within about √2 pixels of the direction to
// its transformed point, at the centre of a camera of focal length fx.
inline double ransacThreshold(double fx) {
    return 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx));
}

// The seed of one image's RANSAC, derived from a run's seed and the image, so
// that the result does not depend on the order in which images are visited.
RansacSeed imageSeed(const RansacSeed& seed, std::int64_t frameTime, std::uint64_t camera);

// `bearings` (unit, camera frame) and `points` (target frame) are parallel.
// On success writes the camera's pose in the target frame (camera → target;
// its rotation re-orthonormalised) and returns the number of inliers under
// `threshold`. Returns 0 and leaves the pose as it was when the search finds
// no model, when the model's rotation is no rotation (not finite, or a
// reflection), and for fewer than 4 correspondences (the kit says so on
// standard error).
std::uint64_t absolutePoseRansac(const Bearings& bearings, const Bearings& points, double threshold,
                                 SE3& T_w_c, const RansacSeed& seed = {});

}  // namespace rigcal

#endif
