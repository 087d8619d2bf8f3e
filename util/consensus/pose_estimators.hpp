#ifndef TAVIREL_UTIL_CONSENSUS_POSE_ESTIMATORS_HPP
#define TAVIREL_UTIL_CONSENSUS_POSE_ESTIMATORS_HPP

// The calibrated pose estimators of the sample-consensus kit, and the
// many-point PnP solver of pose finding.
//
// Absolute pose: three-point minimal samples (P3P, up to four models); the
// error of a correspondence is the squared distance between its feature and
// the projection (x/z, y/z) of rotation · (X − position), so a threshold of
// 1e-4 accepts 0.01 normalised units.
//
// Relative pose: five-point minimal samples (up to ten essential matrices,
// each decomposed into the rotation and direction of travel that put the
// sample in front of both views); the error of a pair is its squared Sampson
// distance when the pair's point lies in front of both views, and the largest
// double otherwise.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "util/consensus/correspondences.hpp"
#include "util/consensus/estimator.hpp"

namespace util {
namespace consensus {

using AbsolutePoseEstimator = Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose>;
using RelativePoseEstimator = Estimator<FeatureCorrespondence, RelativePose>;

// Non-minimal absolute-pose estimation uses the many-point solver below.
std::unique_ptr<AbsolutePoseEstimator> createCalibratedAbsolutePoseEstimator();
// Non-minimal relative-pose estimation takes the five-point models of the
// first five pairs (pose estimation from more pairs is left to refinement).
std::unique_ptr<RelativePoseEstimator> createRelativePoseEstimator();

// The two rotations an essential matrix allows (the twisted pair) and its
// direction of travel (unit length, sign arbitrary): with either rotation R
// and either sign of t, E is a multiple of [t]×·R. Closed form, no SVD; false
// when E is not of rank two.
struct EssentialDecomposition {
    std::array<Eigen::Matrix3d, 2> rotations;
    Eigen::Vector3d translation;
};
bool decomposeEssential(const Eigen::Matrix3d& essentialMatrix, EssentialDecomposition& out);

// Squared Sampson distance of a pair under an essential matrix.
double squaredSampsonDistance(const Eigen::Matrix3d& essentialMatrix,
                              const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2);

// Camera poses from four or more correspondences by direct least squares:
// every minimum of the algebraic PnP cost (several candidates, best first),
// each as a rotation and translation mapping reference points into the
// camera (x = R·X + t). The reference points are turned by `randomRotation`
// before solving (and the solutions back), which keeps the solver away from
// orientations it cannot represent well. False, outputs cleared, with fewer
// than four correspondences, sizes that differ, or no finite solution.
bool solveDlsPnp(const std::vector<Eigen::Vector2d>& features,
                 const std::vector<Eigen::Vector3d>& points,
                 const Eigen::Quaterniond& randomRotation,
                 std::vector<Eigen::Quaterniond>& rotations,
                 std::vector<Eigen::Vector3d>& translations);

}  // namespace consensus
}  // namespace util

#endif
