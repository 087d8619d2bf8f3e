/*
 * Derives the transform between the two cameras, pools copies of depth bitmaps, and carries points
 * from the primary view into the second. The constructor computes the matrices once;
 * copyDepthImage builds its pool on first use, because only then is the bitmap shape known.
 * transferPoints takes both the depth and the matrix from the primary image and keeps no state
 * between calls.
 */
#include "tracker/images/image_shared_data.hpp"

#include <Eigen/Geometry>

#include "util/check_ids.hpp"

namespace tracker {

ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters& parametersIn,
                                                  const Image::Transforms& transformsIn)
    : parameters(parametersIn),
      transforms(transformsIn),
      depthFramePool([this] { return DepthFrame::create(parameters); }, "depth frame") {
    // Both transforms go from IMU to camera, so the inverse takes a primary-camera point back to
    // the IMU before the second carries it on. With fewer than two, both matrices stay identity.
    if (transforms.size() >= 2) {
        primaryToSecondary = transforms[1] * transforms[0].inverse();
        secondaryToPrimary = primaryToSecondary.inverse();
    }
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(
    const util::Bitmap& depth) {
    if (!depthImagePool) {
        const int w = depth.getWidth(), h = depth.getHeight(), c = depth.getChannelCount();
        const util::DataType type = depth.getDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h, c, type] { return util::Bitmap::create(w, h, c, type); }, "depth image");
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->next();
    depth.getMat().copyTo(copy->getMat());
    return copy;
}

void RGBDSecondary::transferPoints(const ImageWithDepthMap& primary, const Image::Points& in,
                                   Image::Points& out, std::vector<std::int32_t>& statuses) {
    // Clearing comes before reading, so `out` must not be the same vector as `in`.
    out.clear();
    statuses.clear();
    const DepthFrame& depth = primary.depth();
    const std::shared_ptr<const Camera> camera = depth.getDepthCamera();
    const Eigen::Matrix4d& toSecondary = primary.shared().primaryToSecondary;
    for (const Feature::Point& p : in) {
        Feature::Point result = p;
        std::int32_t status = kStatusLost;
        Eigen::Vector3f point;
        if (depth.hasDepth() && camera && depth.getPoint(Eigen::Vector2f(p.x, p.y), point) > 0) {
            const Eigen::Vector4d h = toSecondary * point.cast<double>().homogeneous();
            Eigen::Vector2d pixel;
            if (camera->rayToPixel(h.head<3>() / h.w(), pixel)) {
                result = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                status = kStatusTracked;
            }
        }
        out.push_back(result);
        statuses.push_back(status);
    }
}

}  // namespace tracker
