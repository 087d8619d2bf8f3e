#ifndef TAVIREL_UTIL_CONSENSUS_FIVE_POINT_HPP
#define TAVIREL_UTIL_CONSENSUS_FIVE_POINT_HPP

// The minimal solver of calibrated relative pose: the essential matrices E
// with x2ᵀ E x1 = 0 for five pairs of homogeneous normalised points.
//
// The four-dimensional null space of the five epipolar constraints gives
// E = x·X + y·Y + z·Z + W; the ten cubic constraints of an essential matrix
// (det E = 0 and 2·E·Eᵀ·E − trace(E·Eᵀ)·E = 0) are reduced to a Gröbner
// basis by Gauss–Jordan elimination, the x of every solution is a real
// eigenvalue of the 10 × 10 action matrix of x (Hessenberg reduction and
// double-shift QR steps, eigenvalues only), y and z follow by least squares
// from the reduced rows, and each solution is polished by Gauss–Newton steps
// on the ten constraints. Fixed-size arithmetic only: nothing is allocated
// except what `essentials` grows to.

#include <array>
#include <vector>

#include <Eigen/Core>

namespace util {
namespace consensus {

// Appends up to ten essential matrices (unit Frobenius norm) to
// `essentials`; returns how many. Degenerate samples give none.
int solveFivePoint(const std::array<Eigen::Vector3d, 5>& points1,
                   const std::array<Eigen::Vector3d, 5>& points2,
                   std::vector<Eigen::Matrix3d>& essentials);

}  // namespace consensus
}  // namespace util

#endif
