#include "slam/mapper/aligner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "parameters/json_helpers.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// How many target pixels a depth sample covers on each side: a target twice
// the depth size fills 3 × 3 blocks, equal sizes single pixels. The small
// margin keeps an exact multiple from spreading one pixel more.
int spread(int target, int depth) {
    const double ratio = static_cast<double>(target) / static_cast<double>(depth);
    return std::max(0, static_cast<int>(ratio - 0.01));
}

}  // namespace

Aligner::Aligner(std::shared_ptr<const tavirel::Camera> camera, int depthWidth, int depthHeight,
                 int targetWidth, int targetHeight)
    : depthCamera(std::move(camera)),
      targetWidth(targetWidth),
      targetHeight(targetHeight),
      depthWidth(depthWidth),
      depthHeight(depthHeight),
      spreadX(spread(targetWidth, depthWidth)),
      spreadY(spread(targetHeight, depthHeight)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    rays.assign(static_cast<std::size_t>(depthWidth) * static_cast<std::size_t>(depthHeight),
                Eigen::Vector2d(nan, nan));
    for (int y = 0; y < depthHeight; ++y) {
        for (int x = 0; x < depthWidth; ++x) {
            tavirel::Vector3d ray;
            const tavirel::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
            if (depthCamera->pixelToRay(pixel, ray) && ray.z > 0.0)
                rays[static_cast<std::size_t>(x + y * depthWidth)] =
                    Eigen::Vector2d(ray.x / ray.z, ray.y / ray.z);
        }
    }
}

bool Aligner::fits(int depthW, int depthH, int targetW, int targetH) const {
    return depthW == depthWidth && depthH == depthHeight && targetW == targetWidth &&
           targetH == targetHeight;
}

std::shared_ptr<tavirel::mapping::Frame> Aligner::align(
    const tavirel::mapping::Frame& target, const tavirel::mapping::Frame& depth) const {
    tavirel::Bitmap& depthImage = *depth.image;
    if (depthImage.getColorFormat() != tavirel::ColorFormat::GRAY16)
        util::throwError("getAlignedDepthFrame needs a 16-bit depth image");
    const cv::Mat source = depthImage.asOpenCV();

    // Both poses map camera coordinates to the world, so this maps depth-camera
    // coordinates into the target camera's. Taken from the frames at every call:
    // a target of another key frame gets its own transform.
    const Eigen::Matrix4d depthToTarget =
        api::fromArray4x4(target.cameraPose.pose.asMatrix()).inverse() *
        api::fromArray4x4(depth.cameraPose.pose.asMatrix());

    std::shared_ptr<util::Bitmap> aligned = util::Bitmap::createFromColorFormat(
        targetWidth, targetHeight, tavirel::ColorFormat::GRAY16);
    cv::Mat& out = aligned->getMat();
    const tavirel::Camera& targetCamera = *target.cameraPose.camera;
    const double scale = depth.depthScale;

    for (int y = 0; y < depthHeight; ++y) {
        const std::uint16_t* row = source.ptr<std::uint16_t>(y);
        for (int x = 0; x < depthWidth; ++x) {
            const std::uint16_t raw = row[x];
            if (raw == 0)
                continue;
            const Eigen::Vector2d& ray = rays[static_cast<std::size_t>(x + y * depthWidth)];
            if (std::isnan(ray.x()))
                continue;
            const double d = static_cast<float>(static_cast<double>(raw) * scale);
            const Eigen::Vector4d p(d * ray.x(), d * ray.y(), d, 1.0);
            Eigen::Vector4d q = depthToTarget * p;
            q /= q.w();
            // Behind the target camera (or not a number): no surface it sees.
            if (!(q.z() > 0.0))
                continue;
            tavirel::PixelCoordinates pixel;
            if (!targetCamera.rayToPixel({q.x(), q.y(), q.z()}, pixel))
                continue;
            // Truncated toward zero, so (-1, 0) still lands in column or row 0;
            // compared before the conversion, which a NaN or a huge value would
            // not survive.
            if (!(pixel.x > -1.0f && pixel.y > -1.0f && pixel.x < static_cast<float>(targetWidth) &&
                  pixel.y < static_cast<float>(targetHeight)))
                continue;
            const int u = static_cast<int>(pixel.x);
            const int v = static_cast<int>(pixel.y);
            if (u >= targetWidth || v >= targetHeight)
                continue;
            // A depth beyond what 16 bits hold would wrap to a near one, and a
            // value of 0 means "no depth": leave both out.
            const double units = std::trunc(q.z() / scale);
            if (!(units >= 1.0 && units <= 65535.0))
                continue;
            const auto z = static_cast<std::uint16_t>(units);
            const int top = std::max(0, v - spreadY);
            const int bottom = std::min(targetHeight - 1, v + spreadY);
            const int left = std::max(0, u - spreadX);
            const int right = std::min(targetWidth - 1, u + spreadX);
            for (int j = top; j <= bottom; ++j) {
                std::uint16_t* line = out.ptr<std::uint16_t>(j);
                for (int i = left; i <= right; ++i) {
                    if (line[i] == 0 || line[i] > z)
                        line[i] = z;
                }
            }
        }
    }

    auto frame = std::make_shared<tavirel::mapping::Frame>();
    frame->cameraPose = target.cameraPose;
    frame->image = std::move(aligned);
    frame->depthScale = depth.depthScale;
    return frame;
}

}  // namespace slam
