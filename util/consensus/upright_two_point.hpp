#ifndef TAVIREL_UTIL_CONSENSUS_UPRIGHT_TWO_POINT_HPP
#define TAVIREL_UTIL_CONSENSUS_UPRIGHT_TWO_POINT_HPP

// Absolute pose with a partially known rotation: the rotation turns about a
// known axis, so two point-ray pairs fix the angle and the translation.

#include <array>

#include <Eigen/Geometry>

namespace util {
namespace consensus {

// Solutions (R about `axis`, t) with R·point_i + t along +ray_i for both
// pairs, at most two, written to the front of the arrays; returns their
// number. 0 when both rays are perpendicular to the axis within 1e-9 (the
// angle is then undetermined), for a zero axis, and for degenerate pairs.
int solveUprightTwoPoint(const Eigen::Vector3d& axis, const std::array<Eigen::Vector3d, 2>& points,
                         const std::array<Eigen::Vector3d, 2>& rays,
                         std::array<Eigen::Quaterniond, 2>& rotations,
                         std::array<Eigen::Vector3d, 2>& translations);

}  // namespace consensus
}  // namespace util

#endif
