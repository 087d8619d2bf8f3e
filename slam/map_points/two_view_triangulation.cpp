#include "slam/map_points/two_view_triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace slam {

bool triangulateTwoView(const Eigen::Vector3d& f0, const Eigen::Vector3d& f1,
                        const Eigen::Matrix4d& bInA, double minDistance, double maxDistance,
                        Eigen::Vector3d& point) {
    const Eigen::Matrix3d R = bInA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bInA.topRightCorner<3, 1>();
    const Eigen::Vector3d rf1 = R * f1;
    const Eigen::Vector3d m0 = rf1.cross(f0);
    const Eigen::Vector3d m1 = rf1.cross(t);
    const double a = t.cross(f0).norm();
    const double n0 = m0.norm();
    const double n1 = m1.norm();
    // Parallel rays or no baseline: the depths below are not defined.
    if (!(n0 > 0.0) || !(a + n1 > 0.0))
        return false;
    const double lambda1 = a / n0;
    const double lambda0 = n1 / n0;
    const double w = n1 / (a + n1);

    // Of the four sign choices of the two depths, the one that brings the rays
    // closest must be the one with both points in front.
    const Eigen::Vector3d p1 = lambda1 * rf1;
    const Eigen::Vector3d p0 = lambda0 * f0;
    const double c0 = (t + p1 - p0).squaredNorm();
    const double c1 = (t + p1 + p0).squaredNorm();
    const double c2 = (t - p1 - p0).squaredNorm();
    const double c3 = (t - p1 + p0).squaredNorm();
    if (!(c0 <= std::min({c1, c2, c3})))
        return false;

    const Eigen::Vector3d x = w * (t + lambda1 * (rf1 + f0));
    const double d2 = x.squaredNorm();
    if (!std::isfinite(d2) || !(minDistance * minDistance < d2) ||
        !(d2 <= maxDistance * maxDistance))
        return false;
    point = x;
    return true;
}

}  // namespace slam
