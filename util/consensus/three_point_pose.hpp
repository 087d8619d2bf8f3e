#ifndef TAVIREL_UTIL_CONSENSUS_THREE_POINT_POSE_HPP
#define TAVIREL_UTIL_CONSENSUS_THREE_POINT_POSE_HPP

// The minimal solver of calibrated absolute pose: the camera centre and
// orientation from the bearings of three known world points, in Kneip,
// Scaramuzza and Siegwart's parametrisation (CVPR 2011). The camera centre
// lies in a plane through the first two world points, turned by θ about the
// line between them; inside that plane it sits on a circle fixed by the angle
// between the first two bearings. The third bearing gives a quartic in cos θ,
// solved in closed form (Ferrari), so the candidates come out in the fixed
// order of that formula. Fixed-size arithmetic only: nothing is allocated.

#include <array>

#include <Eigen/Core>

#include "util/consensus/correspondences.hpp"

namespace util {
namespace consensus {

// Writes one pose per root of the quartic that is a cosine (up to four, in
// the formula's order; the real parts of complex roots are taken as roots,
// so the caller must check each candidate against its sample) to `poses` and
// returns how many. Bearings must be unit length. Degenerate samples
// (coincident or collinear world points, parallel first bearings) give none.
int solveThreePointPose(const std::array<Eigen::Vector3d, 3>& bearings,
                        const std::array<Eigen::Vector3d, 3>& points,
                        std::array<CalibratedAbsolutePose, 4>& poses);

}  // namespace consensus
}  // namespace util

#endif
