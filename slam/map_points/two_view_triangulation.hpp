#ifndef TAVIREL_SLAM_MAP_POINTS_TWO_VIEW_TRIANGULATION_HPP
#define TAVIREL_SLAM_MAP_POINTS_TWO_VIEW_TRIANGULATION_HPP

// The point two bearings agree on: the inverse-depth weighted midpoint of the
// closest points of the two rays, with a four-way cheirality test (the point
// must lie in front of both cameras, not on a mirrored ray). Shared by the
// stereo and temporal triangulation and by the placement of track map points.
// A plain function, safe on any thread.

#include <Eigen/Core>

namespace slam {

// `bearingA` in camera A and `bearingB` in camera B are unit vectors;
// `bInA` maps camera-B coordinates into camera A (rotation R, translation t).
// The point, in camera-A coordinates, must satisfy
// minDistance² < |X|² ≤ maxDistance². False, with `point` untouched, for
// parallel rays, a zero baseline, a point behind either camera or out of range.
bool triangulateTwoView(const Eigen::Vector3d& bearingA, const Eigen::Vector3d& bearingB,
                        const Eigen::Matrix4d& bInA, double minDistance, double maxDistance,
                        Eigen::Vector3d& point);

}  // namespace slam

#endif
