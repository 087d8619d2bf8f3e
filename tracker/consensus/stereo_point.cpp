/*
 * Triangulates a pixel pair into a point in camera a's frame, using the relative pose of the two
 * cameras.
 */
#include "tracker/consensus/stereo_point.hpp"

#include <Eigen/LU>

#include "odometry/triangulation/two_view_triangulation.hpp"
#include "tracker/frames/frame_set.hpp"

namespace tracker {

Eigen::Matrix4d cameraBToCameraA(const Frame& a, const Frame& b) {
    // The inverse takes b's frame to the IMU frame, from which a's transform leads on into camera
    // a.
    return a.getImuToCamera() * b.getImuToCamera().inverse();
}

bool triangulatePairPoint(const Camera& cameraA, const Camera& cameraB, const Eigen::Matrix4d& bToA,
                          const Feature::Point& pixelA, const Feature::Point& pixelB,
                          Eigen::Vector3d& point) {
    Eigen::Vector2d na, nb;
    if (!cameraA.pixelToNormalized(Eigen::Vector2d(pixelA.x, pixelA.y), na) ||
        !cameraB.pixelToNormalized(Eigen::Vector2d(pixelB.x, pixelB.y), nb))
        return false;
    Eigen::Vector3d inverseDepth;
    if (!odometry::triangulateTwoView(na, nb, bToA, inverseDepth))
        return false;
    // The solver gives (x/z, y/z, 1/z): (0.1, -0.2, 0.5) has depth 2 and becomes (0.2, -0.4, 2).
    const double depth = 1.0 / inverseDepth.z();
    // Written as a negation so that a NaN depth is refused too.
    if (!(depth > 0.0))
        return false;
    point = Eigen::Vector3d(inverseDepth.x() * depth, inverseDepth.y() * depth, depth);
    return true;
}

}  // namespace tracker
