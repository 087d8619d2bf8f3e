/*
 * Checks that refine moves rough corner points in place to sub-pixel positions. One test draws
 * corners whose true position is known and measures the remaining error. The other runs
 * cv::cornerSubPix itself and expects identical results, except for points that would leave the
 * picture.
 */
#include "tracker/primitives/sub_pixel_adjuster.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/tracker/sample_images.hpp"

namespace {

using tracker::Feature;
using tracker::SubPixelAdjuster;

// A chessboard corner at (cx, cy): bright quadrants x > cx, y > cy and
// x < cx, y < cy, rendered with exact area coverage.
cv::Mat cornerImage(double cx, double cy) {
    cv::Mat image(60, 80, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            // Share of the pixel to the right of the corner, with whole coordinates at pixel
            // centres: for cx = 40.3, column 40 gives 0.2 and column 41 is clamped to 1.
            const double ax = std::clamp(x + 0.5 - cx, 0.0, 1.0);
            const double ay = std::clamp(y + 0.5 - cy, 0.0, 1.0);
            // Dark is 40 and bright 200; the added 0.5 makes the cast round. With ax = 0.2 and ay
            // = 0 the pixel becomes 168.
            image.at<std::uint8_t>(y, x) =
                static_cast<std::uint8_t>(40 + 160 * (ax * ay + (1 - ax) * (1 - ay)) + 0.5);
        }
    return image;
}

TEST(SubPixelAdjuster, RefinesCornersToSubPixelPositions) {
    auto adjuster = SubPixelAdjuster::create({20, 7, 0.001});
    struct Case {
        double cx, cy;
    };
    for (const Case& c : std::vector<Case>{{40.3, 30.7}, {25.5, 20.25}, {50.8, 33.1}}) {
        SCOPED_TRACE(std::to_string(c.cx) + "," + std::to_string(c.cy));
        // In each case at least one rounded coordinate starts more than 0.1 off, so a refine that
        // did nothing would fail.
        std::vector<Feature::Point> points = {
            {static_cast<float>(std::round(c.cx)), static_cast<float>(std::round(c.cy))}};
        adjuster->refine(cornerImage(c.cx, c.cy), points);
        EXPECT_NEAR(points[0].x, c.cx, 0.1);
        EXPECT_NEAR(points[0].y, c.cy, 0.1);
    }
}

// Refinement results outside the image fall back to the detected positions;
// all others are OpenCV's.
TEST(SubPixelAdjuster, KeepsPointsThatWouldLeaveTheImage) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    std::vector<Feature::Point> points;
    for (int i = 0; i < 40; ++i) {
        points.push_back({0.0f, 5.0f + 11.0f * i});    // left border
        points.push_back({3.0f + 15.0f * i, 479.0f});  // bottom border
        points.push_back({639.0f, 7.0f + 11.0f * i});  // right border
        points.push_back({3.0f + 15.0f * i, 0.0f});    // top border
    }
    std::vector<cv::Point2f> raw;
    for (const auto& p : points)
        raw.emplace_back(p.x, p.y);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 5, 0.03);
    // Window, iteration count and epsilon equal those given to create below, so the results can be
    // compared exactly.
    cv::cornerSubPix(photo, raw, cv::Size(7, 7), cv::Size(-1, -1), criteria);

    const auto detected = points;
    auto adjuster = SubPixelAdjuster::create({5, 7, 0.03});
    adjuster->refine(photo, points);
    std::size_t restored = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const bool outside = raw[i].x < 0 || raw[i].x >= 640 || raw[i].y < 0 || raw[i].y >= 480;
        const cv::Point2f expected = outside ? cv::Point2f(detected[i].x, detected[i].y) : raw[i];
        EXPECT_EQ(points[i].x, expected.x) << i;
        EXPECT_EQ(points[i].y, expected.y) << i;
        restored += outside;
    }
    EXPECT_GT(restored, 0u);  // the case actually happened

    std::vector<Feature::Point> none;
    adjuster->refine(photo, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
