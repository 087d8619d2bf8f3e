#include "tracker/primitives/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/tracker/sample_images.hpp"

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

// Well-textured points of the photograph, away from the border.
std::vector<Feature::Point> cornersOf(const cv::Mat& image, int count) {
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(image, corners, count, 0.01, 20);
    std::vector<Feature::Point> points;
    for (const cv::Point2f& c : corners)
        if (c.x > 40 && c.y > 40 && c.x < image.cols - 40 && c.y < image.rows - 40)
            points.push_back({c.x, c.y});
    return points;
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

// The photograph moved by cv::warpAffine (bilinear). Single points scatter
// with the local texture in the 11-pixel window (a few reach 0.4 px on this
// building's repeated edges); the typical point and the translation the
// points agree on are well within 0.05 px.
TEST(OpticalFlow, FollowsSubPixelTranslations) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    auto factory = ImagePyramid::Factory::create({});
    auto flow = OpticalFlow::create({});
    const auto source = factory->createFromMat(photo);
    const auto points = cornersOf(photo, 200);
    ASSERT_GE(points.size(), 100u);

    struct Case {
        double dx, dy;
    };
    const std::vector<Case> cases = {
        {0.3, -0.7}, {0.5, 0.5}, {2.25, 1.6}, {-5.6, 3.1}, {10.4, -7.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        const auto target = factory->createFromMat(test_support::translated(photo, c.dx, c.dy));
        std::vector<Feature::Point> tracked;
        std::vector<std::int32_t> statuses;
        flow->track(*source, *target, points, tracked, statuses, false);
        ASSERT_EQ(tracked.size(), points.size());
        ASSERT_EQ(statuses.size(), points.size());
        std::vector<double> errors, moveX, moveY;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (statuses[i] != tracker::kStatusTracked)
                continue;
            moveX.push_back(tracked[i].x - points[i].x);
            moveY.push_back(tracked[i].y - points[i].y);
            errors.push_back(std::hypot(moveX.back() - c.dx, moveY.back() - c.dy));
        }
        EXPECT_GE(errors.size(), points.size() * 95 / 100);
        EXPECT_LT(percentile(errors, 0.5), 0.05);
        EXPECT_LT(percentile(errors, 0.9), 0.1);
        // The translation the points agree on.
        EXPECT_NEAR(percentile(moveX, 0.5), c.dx, 0.03);
        EXPECT_NEAR(percentile(moveY, 0.5), c.dy, 0.03);
    }
}

TEST(OpticalFlow, InitialPositionsAndOffImageStatus) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    auto factory = ImagePyramid::Factory::create({});
    const auto source = factory->createFromMat(photo);
    const auto target = factory->createFromMat(test_support::translated(photo, 25.0, 0.0));
    auto points = cornersOf(photo, 60);
    ASSERT_GE(points.size(), 10u);
    points.resize(10);

    OpticalFlow::Settings settings;
    settings.maxLevel = 0;  // a 25-pixel motion needs a good start on one level
    settings.adaptMinEigThreshold = true;
    auto flow = OpticalFlow::create(settings);
    std::vector<Feature::Point> guesses;
    for (const auto& p : points)
        guesses.push_back({p.x + 24.6f, p.y + 0.3f});
    // The last guess is off the image: whatever the flow says, the point ends
    // outside and is marked so.
    guesses.back() = {-30.0f, points.back().y};
    std::vector<std::int32_t> statuses;
    EXPECT_NEAR(flow->minEigThreshold(), 0.001, 1e-9);
    flow->track(*source, *target, points, guesses, statuses, true);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        EXPECT_EQ(statuses[i], tracker::kStatusTracked) << i;
        EXPECT_NEAR(guesses[i].x, points[i].x + 25.0f, 0.05) << i;
        EXPECT_NEAR(guesses[i].y, points[i].y, 0.05) << i;
    }
    EXPECT_EQ(statuses.back(), tracker::kStatusOutsideImage);
    EXPECT_LT(guesses.back().x, 0.0f);
    // 9 of 10 followed is below the 0.95 target: the threshold drops by 1.1.
    EXPECT_NEAR(flow->minEigThreshold(), 0.001 / 1.1, 1e-9);
}

// One-level flow from starts well off the true motion settles on wrong
// matches that it reports as followed (about 40 here). The way back from most
// of them does not return to the start, so the forward-backward check marks
// them lost; a match that a repeated pattern makes consistent both ways
// passes (about 10 here). Points started near the truth keep their status.
TEST(OpticalFlow, ForwardBackwardCheckDropsWrongMatches) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    auto factory = ImagePyramid::Factory::create({});
    const auto source = factory->createFromMat(photo);
    const double dx = 3.2, dy = -1.7;
    const auto target = factory->createFromMat(test_support::translated(photo, dx, dy));
    const auto points = cornersOf(photo, 300);
    ASSERT_GE(points.size(), 150u);

    struct Case {
        const char* name;
        float threshold;  // 0: no check
        int backwardLevel;
        std::size_t minWrongFollowed;  // followed points more than 2 px off
        std::size_t maxWrongFollowed;
    };
    const std::size_t any = points.size();
    const Case cases[] = {
        {"no check", 0.0f, 0, 20, any},
        {"check on the finest level", 1.0f, 0, 0, 13},
        {"check over two levels", 1.0f, 1, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpticalFlow::Settings settings;
        settings.maxLevel = 0;
        settings.backwardThreshold = c.threshold;
        settings.backwardMaxLevel = c.backwardLevel;
        auto flow = OpticalFlow::create(settings);
        // Every other point starts 0.4 px from the truth, the rest 7 px off.
        std::vector<Feature::Point> tracked;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float off = i % 2 == 0 ? 0.4f : 7.0f;
            tracked.push_back({points[i].x + static_cast<float>(dx) + off,
                               points[i].y + static_cast<float>(dy) - off});
        }
        std::vector<std::int32_t> statuses;
        flow->track(*source, *target, points, tracked, statuses, true);
        std::size_t wrong = 0, goodStarts = 0, goodKept = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double e =
                std::hypot(tracked[i].x - points[i].x - dx, tracked[i].y - points[i].y - dy);
            const bool followed = statuses[i] == tracker::kStatusTracked;
            wrong += followed && e > 2.0;
            if (i % 2 == 0) {
                ++goodStarts;
                goodKept += followed;
            }
        }
        EXPECT_GE(wrong, c.minWrongFollowed);
        EXPECT_LE(wrong, c.maxWrongFollowed);
        EXPECT_GE(goodKept, goodStarts * 95 / 100);
    }
}

TEST(OpticalFlow, FlatImageLosesPointsAndEmptyInput) {
    const cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
    auto factory = ImagePyramid::Factory::create({});
    const auto a = factory->createFromMat(flat);
    const auto b = factory->createFromMat(flat);
    auto flow = OpticalFlow::create({});
    const std::vector<Feature::Point> points = {{50.0f, 60.0f}, {80.5f, 20.25f}};
    std::vector<Feature::Point> tracked;
    std::vector<std::int32_t> statuses;
    flow->track(*a, *b, points, tracked, statuses, false, 1);
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{tracker::kStatusLost, tracker::kStatusLost}));

    tracked = {{1.0f, 1.0f}};
    statuses = {7};
    flow->track(*a, *b, {}, tracked, statuses, true);
    EXPECT_TRUE(tracked.empty());
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
