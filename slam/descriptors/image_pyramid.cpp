/*
 * Holds a stack of 8-bit grey images whose sizes are worked out once, from the image size, level
 * count and scale factor, and whose pixels are refilled on every build. Each level is resampled
 * from the one above it, so levels must be filled in ascending order.
 */
#include "slam/descriptors/image_pyramid.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace slam {

namespace {

class ImagePyramidImpl : public ImagePyramid {
public:
    explicit ImagePyramidImpl(const std::vector<cv::Size>& sizes) {
        levels.reserve(sizes.size());
        for (const cv::Size& size : sizes)
            levels.emplace_back(size, CV_8UC1, cv::Scalar(0));
    }

    // The destinations already have their size and type, so `cv::resize` writes into the existing
    // buffers. An image of another size reallocates level 0 alone; the smaller levels keep their
    // sizes.
    void build(const cv::Mat& image) override {
        image.copyTo(util::at(levels, 0));
        for (std::size_t i = 1; i < levels.size(); ++i)
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_LINEAR);
    }

    std::size_t levelCount() const override { return levels.size(); }

    const cv::Mat& level(std::size_t i) const override { return util::at(levels, i); }

    cv::Mat drawLevels() const override {
        // A deep copy, so that drawing leaves level 0 untouched.
        cv::Mat out = util::at(levels, 0).clone();
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const cv::Rect corner(0, 0, std::min(levels[i].cols, out.cols),
                                  std::min(levels[i].rows, out.rows));
            levels[i](corner).copyTo(out(corner));
        }
        return out;
    }

private:
    std::vector<cv::Mat> levels;
};

}  // namespace

ImagePyramid::~ImagePyramid() = default;

std::vector<cv::Size> pyramidLevelSizes(int width, int height, int levels, float scaleFactor) {
    std::vector<cv::Size> sizes;
    double s = 1.0;
    for (int i = 0; i < levels; ++i) {
        // Scaled from the full size, not from the previous level, so rounding errors don't add up:
        // width 640 at factor 1.2 gives 640, 533 (from 533.33) and 444 (from 444.44).
        const int rows = static_cast<int>(height * s + 0.5);
        const int columns = static_cast<int>(width * s + 0.5);
        sizes.emplace_back(std::max(columns, 1), std::max(rows, 1));
        s /= scaleFactor;
    }
    return sizes;
}

std::unique_ptr<ImagePyramid> createImagePyramid(int width, int height,
                                                 const odometry::ParametersSlam& parameters) {
    return std::make_unique<ImagePyramidImpl>(pyramidLevelSizes(
        width, height, static_cast<int>(parameters.orbPyramidLevels), parameters.orbScaleFactor));
}

}  // namespace slam
