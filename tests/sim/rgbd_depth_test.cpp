// The depth of the simulator's RGB-D recordings: noise growing with the
// square of the depth, dropouts at grazing angles and depth edges, seeded.

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "tools/sim/recording_writer.hpp"

namespace {

sim::CameraModel camera() {
    return sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 160, 120);
}

// The z of a plane through (0, 0, distance) whose normal is tilted by `angle`
// degrees about the camera's y axis, seen by the camera.
cv::Mat tiltedPlane(const sim::CameraModel& m, double distance, double angle) {
    cv::Mat depth(m.height, m.width, CV_32FC1);
    const double a = angle * M_PI / 180.0;
    const Eigen::Vector3d normal(std::sin(a), 0.0, -std::cos(a));
    for (int v = 0; v < m.height; ++v) {
        for (int u = 0; u < m.width; ++u) {
            const Eigen::Vector3d ray((u - m.cx) / m.fx, (v - m.cy) / m.fy, 1.0);
            // normal . (t ray - (0, 0, d)) = 0
            const double t = normal.z() * distance / normal.dot(ray);
            depth.at<float>(v, u) = t > 0.0 ? static_cast<float>(t) : 0.0f;
        }
    }
    return depth;
}

// Standard deviation of (written - true) over the pixels that have depth.
double spread(const cv::Mat& written, const cv::Mat& truth, double scale, int& kept) {
    double sum = 0.0, squares = 0.0;
    kept = 0;
    for (int v = 0; v < truth.rows; ++v) {
        for (int u = 0; u < truth.cols; ++u) {
            const std::uint16_t w = written.at<std::uint16_t>(v, u);
            if (w == 0)
                continue;
            const double e = w * scale - truth.at<float>(v, u);
            sum += e;
            squares += e * e;
            ++kept;
        }
    }
    const double mean = sum / kept;
    return std::sqrt(squares / kept - mean * mean);
}

TEST(RgbdDepth, NoiseGrowsWithTheSquareOfTheDepth) {
    const sim::CameraModel m = camera();
    sim::RgbdDepthOptions options;
    options.noiseAtOneMetre = 0.004;
    for (const double distance : {1.0, 2.0, 3.5}) {
        SCOPED_TRACE(distance);
        const cv::Mat truth = tiltedPlane(m, distance, 0.0);
        int kept = 0;
        const double sigma =
            spread(sim::rgbdDepthImage(truth, m, 3, options), truth, options.scale, kept);
        EXPECT_EQ(kept, m.width * m.height);
        // The plane's z varies by a few centimetres over the image; the
        // noise's own spread is what is measured against the model.
        EXPECT_NEAR(sigma / (options.noiseAtOneMetre * distance * distance), 1.0, 0.06);
    }
    // Without noise only the rounding to millimetres remains.
    const cv::Mat truth = tiltedPlane(m, 2.0, 0.0);
    int kept = 0;
    EXPECT_LT(spread(sim::rgbdDepthImage(truth, m, 0, {}), truth, 0.001, kept), 0.0004);
}

TEST(RgbdDepth, DropoutsAtGrazingAnglesAndEdges) {
    const sim::CameraModel m = camera();
    sim::RgbdDepthOptions options;
    options.dropoutAngle = 75.0;
    struct Case {
        double tilt;
        bool kept;
    };
    // The incidence on a tilted plane varies across the image by about half
    // the horizontal field of view (64 degrees), so the cases stay clear of
    // the threshold at the image's middle column.
    for (const Case c : {Case{30.0, true}, Case{84.0, false}}) {
        SCOPED_TRACE(c.tilt);
        const cv::Mat depth = sim::rgbdDepthImage(tiltedPlane(m, 2.0, c.tilt), m, 0, options);
        EXPECT_EQ(depth.at<std::uint16_t>(m.height / 2, m.width / 2) != 0, c.kept);
    }
    // A step between two planes: the pixels on either side of the step
    // lose their depth, the rest keep it, and so do the image borders'
    // neighbours but not the border pixels themselves.
    cv::Mat step = tiltedPlane(m, 1.0, 0.0);
    step.colRange(m.width / 2, m.width).setTo(2.0f);
    const cv::Mat depth = sim::rgbdDepthImage(step, m, 0, options);
    const int v = m.height / 2;
    EXPECT_EQ(depth.at<std::uint16_t>(v, m.width / 2 - 1), 0);
    EXPECT_EQ(depth.at<std::uint16_t>(v, m.width / 2), 0);
    EXPECT_NE(depth.at<std::uint16_t>(v, m.width / 4), 0);
    EXPECT_EQ(depth.at<std::uint16_t>(v, 0), 0);
    EXPECT_NE(depth.at<std::uint16_t>(v, 1), 0);
}

TEST(RgbdDepth, SeededPerFrame) {
    const sim::CameraModel m = camera();
    sim::RgbdDepthOptions options;
    options.noiseAtOneMetre = 0.01;
    const cv::Mat truth = tiltedPlane(m, 2.0, 10.0);
    const auto same = [](const cv::Mat& a, const cv::Mat& b) {
        return cv::norm(a, b, cv::NORM_INF) == 0.0;
    };
    EXPECT_TRUE(
        same(sim::rgbdDepthImage(truth, m, 5, options), sim::rgbdDepthImage(truth, m, 5, options)));
    EXPECT_FALSE(
        same(sim::rgbdDepthImage(truth, m, 5, options), sim::rgbdDepthImage(truth, m, 6, options)));
    sim::RgbdDepthOptions other = options;
    other.seed = 2;
    EXPECT_FALSE(
        same(sim::rgbdDepthImage(truth, m, 5, options), sim::rgbdDepthImage(truth, m, 5, other)));
}

}  // namespace
