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

// The Aloe stereo pair (rectified) with its ground-truth disparity, at half
// size cropped to 640 x 480: grey left and right images and the disparity of
// the left image in pixels of this size (0 where unknown).
struct StereoSample {
    cv::Mat left;
    cv::Mat right;
    cv::Mat disparity;  // CV_32F
};

inline StereoSample aloeStereoPair640x480() {
    auto read = [](const std::string& name, int flags) {
        const std::string path = opencvSamplePath(name);
        const cv::Mat image = cv::imread(path, flags);
        if (image.empty())
            throw std::runtime_error("cannot read " + path);
        return image;
    };
    const cv::Mat left = read("aloeL.jpg", cv::IMREAD_GRAYSCALE);
    const cv::Mat right = read("aloeR.jpg", cv::IMREAD_GRAYSCALE);
    const cv::Mat truth = read("aloeGT.png", cv::IMREAD_GRAYSCALE);  // full-size pixels
    const cv::Size half((left.cols + 1) / 2, (left.rows + 1) / 2);
    const cv::Rect crop(0, (half.height - 480) / 2, 640, 480);
    StereoSample s;
    cv::Mat scaled;
    cv::resize(left, scaled, half, 0, 0, cv::INTER_AREA);
    s.left = scaled(crop).clone();
    cv::resize(right, scaled, half, 0, 0, cv::INTER_AREA);
    s.right = scaled(crop).clone();
    cv::resize(truth, scaled, half, 0, 0, cv::INTER_NEAREST);
    scaled(crop).convertTo(s.disparity, CV_32F, 0.5);
    return s;
}

}  // namespace test_support

#endif
