/*
 * Estimates which part of one camera's image another camera sees by projecting four border
 * midpoints. A pixel becomes a ray in the source camera, is carried through the IMU frame into the
 * target camera and is projected there; probes that land inside move one edge of the rectangle.
 */
#include "tracker/frames/overlap_rect.hpp"

#include <limits>

#include <Eigen/LU>

#include "tracker/frames/frame_set.hpp"

namespace tracker {

bool projectPixelToFrame(const Eigen::Vector2d& pixel, Eigen::Vector2d& out, const Frame& source,
                         const Frame& target, float distance) {
    const double inf = std::numeric_limits<double>::infinity();
    out = Eigen::Vector2d(inf, inf);
    if (!source.camera || !target.camera)
        return false;
    // The NaN start value exposes a conversion that wrote nothing, since its return value is
    // ignored.
    Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    // A ray written at the edge of the field of view is still usable here.
    (void)source.camera->pixelToRay(pixel, ray);
    if (!ray.allFinite())
        return false;
    const Eigen::Matrix4d& sourceT = source.getImuToCamera();
    const Eigen::Matrix4d& targetT = target.getImuToCamera();
    Eigen::Vector3d carried;
    if (distance >= 0.0f) {
        const Eigen::Vector4d point(distance * ray.x(), distance * ray.y(), distance * ray.z(),
                                    1.0);
        // With an identity source, a target shifted by 0.1 in x, ray (0, 0, 1) and distance 50,
        // this gives (0.1, 0, 50). At infinity the shift vanishes, so the other branch only
        // rotates.
        carried = (targetT * sourceT.inverse() * point).head<3>();
    } else {
        const Eigen::Matrix3d sourceR = sourceT.topLeftCorner<3, 3>();
        carried = targetT.topLeftCorner<3, 3>() * sourceR.inverse() * ray;
    }
    Eigen::Vector2d projected(inf, inf);
    (void)target.camera->rayToPixel(carried, projected);
    out = projected;
    // The upper bounds are exclusive, and infinite or NaN coordinates fail the test.
    return out.x() >= 0.0 && out.x() < target.getCameraWidth() && out.y() >= 0.0 &&
           out.y() < target.getCameraHeight();
}

bool computeOverlapRect(std::uint64_t sourceIndex, std::uint64_t targetIndex, const Frame& source,
                        const Frame& target, OverlapRect& rect, float distance) {
    const int w = source.getCameraWidth();
    const int h = source.getCameraHeight();
    rect.sourceIndex = sourceIndex;
    rect.targetIndex = targetIndex;
    rect.left = 0.0f;
    rect.top = 0.0f;
    rect.right = static_cast<float>(target.getCameraWidth());
    rect.bottom = static_cast<float>(target.getCameraHeight());

    bool stored = false;
    Eigen::Vector2d p;
    if (projectPixelToFrame(Eigen::Vector2d(0, h / 2), p, source, target, distance)) {
        rect.left = static_cast<float>(p.x());
        stored = true;
    }
    // Requiring x beyond the left edge keeps the edges from crossing. If the left probe lands at
    // 200 in a 640 wide target and this one misses, the rectangle spans 200 to 640.
    if (projectPixelToFrame(Eigen::Vector2d(w, h / 2), p, source, target, distance) &&
        p.x() > rect.left) {
        rect.right = static_cast<float>(p.x());
        stored = true;
    }
    if (projectPixelToFrame(Eigen::Vector2d(w / 2, 0), p, source, target, distance)) {
        rect.top = static_cast<float>(p.y());
        stored = true;
    }
    if (projectPixelToFrame(Eigen::Vector2d(w / 2, h), p, source, target, distance) &&
        p.y() > rect.top) {
        rect.bottom = static_cast<float>(p.y());
        stored = true;
    }
    return stored;
}

}  // namespace tracker
