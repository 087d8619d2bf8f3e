#ifndef TAVIREL_TRACKER_STEREO_DISPARITY_HPP
#define TAVIREL_TRACKER_STEREO_DISPARITY_HPP

// Stereo depth of a rectified grey pair by OpenCV's block matcher: a disparity
// image (16-bit signed, OpenCV's fixed point: value / 16 = disparity in
// pixels) of the primary image, 3-D points through the rectifier's
// disparity-to-depth matrix, and colour renderings of disparity and depth.
//
// One instance is used by one tracking thread at a time; disparity bitmaps
// come from its pool and stay valid after the instance is gone.

#include <memory>

#include <Eigen/Core>

#include "util/bitmap.hpp"

namespace tracker {

class StereoDisparity {
public:
    // For rectified images of width x height and the rectifier's matrix.
    static std::unique_ptr<StereoDisparity> create(int width, int height,
                                                   const Eigen::Matrix4d& disparityToDepth);

    virtual ~StereoDisparity();

    // A bitmap of the image size with four 8-bit channels.
    virtual std::unique_ptr<util::Bitmap> createVisualization() const = 0;
    // Block matching of the primary (left) and secondary (right) image, both
    // 8-bit grey of the configured size; OpenCV's errors pass through.
    virtual std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap& first,
                                                           const util::Bitmap& second) = 0;
    // Distance of the pixel's point from the camera centre, or −1 outside the
    // image and below one pixel of disparity.
    virtual float distanceAt(const util::Bitmap& disparity, int x, int y) const = 0;
    // The pixel's point and its squared distance, or −1 as distanceAt.
    virtual float pointAt(const util::Bitmap& disparity, int x, int y,
                          Eigen::Vector3f& point) const = 0;
    virtual void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const = 0;
    virtual void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const = 0;
    // Disparity levels searched: a tenth of the width rounded up to 32.
    virtual int getDisparityCount() const = 0;
};

}  // namespace tracker

#endif
