/*
 * Carries pixels from one camera to another by turning each into a 3D point and projecting that
 * into the second camera. With a pose the point comes from the odometry's track or, failing that,
 * from the pixel's ray at an assumed distance; without one the ray passes through the fixed camera
 * transforms. The output starts as a copy of the input and is overwritten only where a projection
 * succeeds.
 */
#include "tracker/point_prediction.hpp"

#include <Eigen/Dense>

#include "odometry/vio_adapter.hpp"
#include "tracker/frames/frame_set.hpp"

namespace tracker {

namespace {

bool project(const Camera& camera, const Eigen::Vector3d& point, Feature::Point& out) {
    Eigen::Vector2d pixel;
    if (!camera.rayToPixel(point, pixel, nullptr))
        return false;
    // Written only on success, so a caller that passes the point itself keeps the old pixel on
    // failure.
    out = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    return true;
}

bool unproject(const Camera& camera, const Feature::Point& p, Eigen::Vector3d& ray) {
    if (!camera.pixelToRay(Eigen::Vector2d(p.x, p.y), ray))
        return false;
    // With unit length, `ray * distance` lies at that distance from the camera, not at that depth:
    // (0.75, 0, 1) becomes (0.6, 0, 0.8), and a distance of 5 gives (3, 0, 4).
    ray.normalize();
    return true;
}

}  // namespace

void predictPoints(const odometry::VioAdapter& adapter, const odometry::Parameters& parameters,
                   const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& ids,
                   const Frame& frameA, const Frame& frameB, int a, int b,
                   std::vector<Feature::Point>& out) {
    out.assign(points.begin(), points.end());
    if (!frameA.camera || !frameB.camera)
        return;
    const Camera& cameraA = *frameA.camera;
    const Camera& cameraB = *frameB.camera;
    const Eigen::Matrix4d& imuToA = frameA.getImuToCamera();
    const Eigen::Matrix4d& imuToB = frameB.getImuToCamera();
    const double distance = parameters.tracker.stereoInitialDepth;
    if (!adapter.isReady()) {
        if (a != 0 || b != 0)
            return;
        // Read from right to left: camera A to IMU, then IMU to camera B.
        const Eigen::Matrix4d aToB = imuToB * imuToA.inverse();
        for (Feature::Point& p : out) {
            Eigen::Vector3d ray;
            if (!unproject(cameraA, p, ray))
                continue;
            const Eigen::Vector3d inB = (aToB * (ray * distance).homogeneous()).head<3>();
            project(cameraB, inB, p);
        }
        return;
    }
    Eigen::Matrix4d cameraAToWorld, worldToCameraB;
    if (a == 1)
        adapter.getPreviousCameraPose(cameraAToWorld, imuToA);
    else
        adapter.getCurrentCameraPose(cameraAToWorld, imuToA);
    if (b == 1)
        adapter.getPreviousInverseCameraPose(worldToCameraB, imuToB);
    else
        adapter.getCurrentInverseCameraPose(worldToCameraB, imuToB);
    // Limits only the track lookup; a point the lookup rejects still falls back to the assumed
    // distance.
    const bool allowTriangulation = !parameters.tracker.predictFromKnownPointsOnly;
    const double minDistance = parameters.odometry.minTrackPointDistance;
    for (std::size_t i = 0; i < out.size(); ++i) {
        Feature::Point& p = out[i];
        Eigen::Vector3d world;
        // `ids` may be shorter than `points`; the rest are looked up as -1.
        const std::int32_t id = i < ids.size() ? ids[i] : -1;
        if (!adapter.getTrackPoint(id, allowTriangulation, minDistance, -1.0, -1.0, world)) {
            Eigen::Vector3d ray;
            if (!unproject(cameraA, p, ray))
                continue;
            world = (cameraAToWorld * (ray * distance).homogeneous()).head<3>();
        }
        project(cameraB, (worldToCameraB * world.homogeneous()).head<3>(), p);
    }
}

}  // namespace tracker
