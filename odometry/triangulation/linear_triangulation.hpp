#ifndef TAVIREL_ODOMETRY_TRIANGULATION_LINEAR_TRIANGULATION_HPP
#define TAVIREL_ODOMETRY_TRIANGULATION_LINEAR_TRIANGULATION_HPP

// Closed-form triangulation of a whole track: the world point with the smallest
// sum of squared perpendicular distances to all rays, each ray weighted
// equally. Reads the track's poses, coordinates, velocities and its two
// derivative flags; reentrant, no parameters, no state.

#include "odometry/triangulation/triangulation_track.hpp"

namespace odometry {

// Smallest reciprocal condition (1-norm) of the summed ray projectors that the
// method solves; below it the rays do not fix a point (one ray, parallel rays).
constexpr double kLinearTriangulationMinReciprocalCondition = 1e-12;

// A depth at most this times max(1 m, |camera centre|) counts as on the
// camera's image plane: the rays of a purely rotating camera meet at its
// centre, which rounding leaves that close to depth 0 with either sign.
constexpr double kLinearTriangulationMinRelativeDepth = 1e-9;

// Writes `point` and, with `computeDerivatives`, the exact derivatives (camera
// centres held fixed in the orientation columns; the time-shift derivative
// only with `withTimeShift`, otherwise zero). Returns kTriangulationSuccess,
// kTriangulationBehindCamera when the point is not in front of every camera
// (depth 0 included: point and derivatives written) or, when the rays
// do not determine a point, kTriangulationPoorlyDetermined with the result
// untouched. An empty track, or coordinates (velocities, when the time shift is
// differentiated) shorter than the poses, throw std::out_of_range "invalid
// vector subscript".
TriangulationStatus triangulateLinear(const TriangulationTrack& track, TriangulatedPoint& result);

}  // namespace odometry

#endif
