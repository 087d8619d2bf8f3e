#ifndef TAVIREL_TESTS_TRACKER_IMAGE_FIXTURES_HPP
#define TAVIREL_TESTS_TRACKER_IMAGE_FIXTURES_HPP

// Inputs of the image-factory tests and benchmarks.

#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/sample_images.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/images/image.hpp"
#include "util/bitmap.hpp"

namespace test_support {

// The sample photograph, read once.
inline const cv::Mat& photo() {
    static const cv::Mat image = samplePhoto640x480();
    return image;
}

inline std::unique_ptr<util::Bitmap> bitmapCopy(const cv::Mat& mat) {
    auto b = util::Bitmap::createLike(mat);
    mat.copyTo(b->getMat());
    return b;
}

// The sample photograph as an RGB bitmap (red, green, blue in memory order).
inline std::unique_ptr<util::Bitmap> rgbPhoto(const cv::Mat& grey) {
    cv::Mat rgb(grey.size(), CV_8UC3);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            const int v = grey.at<std::uint8_t>(y, x);
            rgb.at<cv::Vec3b>(y, x) =
                cv::Vec3b(v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2));
        }
    return bitmapCopy(rgb);
}

inline const std::vector<Eigen::Matrix4d>& monoTransforms() {
    static const std::vector<Eigen::Matrix4d> transforms{Eigen::Matrix4d::Identity()};
    return transforms;
}

}  // namespace test_support

#endif
