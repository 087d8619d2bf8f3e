#ifndef TAVIREL_TESTS_TRACKER_SAMPLE_IMAGES_HPP
#define TAVIREL_TESTS_TRACKER_SAMPLE_IMAGES_HPP

// Real photographs for image-processing tests and benchmarks: Debian's
// opencv-doc sample data (installed by scripts/setup).

#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace test_support {

inline std::string opencvSamplePath(const std::string& name) {
    return "/usr/share/doc/opencv-doc/examples/data/" + name;
}

// A 640 x 480 grey crop of a photograph of a building (rich in corners).
inline cv::Mat samplePhoto640x480() {
    const std::string path = opencvSamplePath("building.jpg");
    const cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty())
        throw std::runtime_error("cannot read " + path);
    return image(cv::Rect(100, 60, 640, 480)).clone();
}

// `image` moved by (dx, dy) pixels with bilinear interpolation; uncovered
// pixels repeat the border.
inline cv::Mat translated(const cv::Mat& image, double dx, double dy) {
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace test_support

#endif
