/*
 * Checks how fixed-point disparity images become points, distances and colours, and how block
 * matching produces such images. The rectifier supplies the matrix of a simulated parallel rig,
 * and the queries run on hand-filled 16-bit bitmaps, so expected depths follow from focal length
 * times baseline over disparity. The last test matches a sample image pair and scores the result
 * against ground truth.
 */
#include "tracker/stereo/stereo_disparity.hpp"

#include <gtest/gtest.h>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/sample_images.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/stereo/stereo_rectifier.hpp"

namespace {

using tracker::StereoDisparity;

// The matrix of two 640 x 480 cameras of focal length 500, 10 cm apart.
Eigen::Matrix4d parallelRigMatrix() {
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    return tracker::StereoRectifier::create(640, 480, d, d, test_support::rigTransforms(2), {})
        ->getDisparityToDepth();
}

std::unique_ptr<util::Bitmap> disparityImage(int w, int h, std::int16_t value) {
    auto b = util::Bitmap::create(w, h, 1, util::DataType::INT16);
    b->getMat().setTo(value);
    return b;
}

TEST(StereoDisparity, DisparityCountIsATenthOfTheWidthInSteps32) {
    // A tenth of the width is rounded up to a multiple of 32: 640 gives exactly 64 and stays
    // there, while 641 gives 64.1 and goes on to 96.
    const std::pair<int, int> cases[] = {{640, 64}, {641, 96}, {1280, 128}, {320, 32}};
    for (const auto& [width, count] : cases)
        EXPECT_EQ(
            StereoDisparity::create(width, 10, Eigen::Matrix4d::Identity())->getDisparityCount(),
            count)
            << width;
}

TEST(StereoDisparity, PointsFromFixedPointDisparities) {
    const Eigen::Matrix4d q = parallelRigMatrix();
    const auto s = StereoDisparity::create(640, 480, q);
    struct Case {
        // In sixteenths of a pixel, so 16 * 25 is a disparity of 25 pixels and 15 is 0.94.
        std::int16_t stored;
        int x, y;
        float expectDistance;  // −1: none
    };
    // The measured cases use the principal point, where the ray is the optical axis: distance and
    // z are equal there, and one expected figure serves for both.
    const Case cases[] = {
        {15, 320, 240, -1.0f},       // below one pixel
        {0, 320, 240, -1.0f},        // not measured
        {-16, 320, 240, -1.0f},      // invalid
        {16, 320, 240, 50.0f},       // 500 * 0.1 / 1
        {16 * 25, 320, 240, 2.0f},   // 500 * 0.1 / 25
        {16 * 25, -1, 240, -1.0f},   // outside
        {16 * 25, 320, 480, -1.0f},  // outside
    };
    for (const Case& c : cases) {
        const auto disparity = disparityImage(640, 480, c.stored);
        Eigen::Vector3f point;
        const float squared = s->pointAt(*disparity, c.x, c.y, point);
        const float distance = s->distanceAt(*disparity, c.x, c.y);
        if (c.expectDistance < 0) {
            EXPECT_EQ(squared, -1.0f) << c.stored;
            EXPECT_EQ(distance, -1.0f) << c.stored;
        } else {
            EXPECT_NEAR(distance, c.expectDistance, 1e-4f * c.expectDistance) << c.stored;
            EXPECT_NEAR(squared, c.expectDistance * c.expectDistance, 1e-3f * squared);
            EXPECT_NEAR(point.z(), c.expectDistance, 1e-4f * c.expectDistance);
        }
    }
}

TEST(StereoDisparity, VisualisationColours) {
    const auto s = StereoDisparity::create(4, 1, parallelRigMatrix());
    auto disparity = util::Bitmap::create(4, 1, 1, util::DataType::INT16);
    // Disparities of −1, 0.94, 10 and 64 pixels. Against E = 10.67 the third is 0.9375 of full
    // scale, and 0.9375 * 255 = 239 is its strongest channel; the fourth lies beyond the 32 levels
    // and comes out white.
    const std::int16_t stored[4] = {-16, 15, 16 * 10, 16 * 64};
    for (int x = 0; x < 4; ++x)
        disparity->getMat().at<std::int16_t>(0, x) = stored[x];
    const auto out = s->createVisualization();
    ASSERT_EQ(out->getChannelCount(), 4);
    s->visualizeDisparity(*disparity, *out);
    // Width 4 searches 32 levels: E = 32 / 3.
    const cv::Vec4b expected[4] = {
        {170, 170, 170, 255}, {0, 0, 255, 255}, {79, 119, 239, 255}, {255, 255, 255, 255}};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(out->getMat().at<cv::Vec4b>(0, x), expected[x]) << x;
    // Depths 500 * 0.1 / d: behind the camera (grey), 5 m, and 0.78 m (blue).
    s->visualizeDepth(*disparity, *out);
    // The same bitmap held the disparity colours before, so pixels 2 and 3 also show that the
    // depth pass overwrites them.
    EXPECT_EQ(out->getMat().at<cv::Vec4b>(0, 0), cv::Vec4b(170, 170, 170, 255));
    EXPECT_EQ(out->getMat().at<cv::Vec4b>(0, 2), cv::Vec4b(31, 47, 95, 255));
    EXPECT_EQ(out->getMat().at<cv::Vec4b>(0, 3), cv::Vec4b(0, 0, 255, 255));
}

TEST(StereoDisparity, PooledResultsAndTheAloePair) {
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const auto left = util::Bitmap::createReference(aloe.left);
    const auto right = util::Bitmap::createReference(aloe.right);
    const auto s = StereoDisparity::create(640, 480, parallelRigMatrix());
    const auto first = s->computeDisparity(*left, *right);
    const auto second = s->computeDisparity(*left, *right);
    // `first` is still held during the second call, so the pool must hand out another bitmap. The
    // zero norm then shows that both runs agree in every pixel.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(cv::norm(first->getMat(), second->getMat(), cv::NORM_INF), 0.0);
    ASSERT_EQ(first->getDataType(), util::DataType::INT16);

    // Against the ground truth: where block matching answers, it is mostly right.
    const test_support::DisparityScore score =
        test_support::scoreDisparity(first->getMat(), aloe.disparity);
    EXPECT_GT(score.answered, score.known / 2);
    // Gaps do not count against the matcher here: answeredBad2 holds only answers more than 2
    // pixels off, while bad2 would include unanswered pixels.
    EXPECT_LT(score.answeredBad2, score.answered / 10);
}

}  // namespace
