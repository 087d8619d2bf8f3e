#ifndef TAVIREL_SLAM_DESCRIPTORS_IMAGE_PYRAMID_HPP
#define TAVIREL_SLAM_DESCRIPTORS_IMAGE_PYRAMID_HPP

// The scale pyramid of the SLAM key-point detector: level 0 is a copy of the
// image, every further level the previous one shrunk by `slam.orbScaleFactor`
// (bilinear). Levels are allocated once for the image size given at creation
// and refilled by every `build`. Owned by one detector, used by one thread.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace slam {

class ImagePyramid {
public:
    virtual ~ImagePyramid();
    // Refills every level from an 8-bit grey image; level 0 takes the image's
    // size. "invalid vector subscript" for a pyramid without levels.
    virtual void build(const cv::Mat& image) = 0;
    virtual std::size_t levelCount() const = 0;
    // "invalid vector subscript" past the last level.
    virtual const cv::Mat& level(std::size_t i) const = 0;
    // Level 0 with every smaller level copied over its top-left corner in turn.
    virtual cv::Mat drawLevels() const = 0;
};

// Level i of `levels` for a width × height image: each side × scale^-i,
// rounded (at least one pixel).
std::vector<cv::Size> pyramidLevelSizes(int width, int height, int levels, float scaleFactor);

// `slam.orbPyramidLevels` levels for width × height images.
std::unique_ptr<ImagePyramid> createImagePyramid(int width, int height,
                                                 const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
