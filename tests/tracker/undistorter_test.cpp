/*
 * Checks the undistortion step on synthetic images: when the factories hand an undistorter out,
 * which target camera it aims at, and what its pixels become. The tests take one from create, pass
 * a bitmap and the source camera to undistort, and compare the returned image and camera with
 * known figures. An undistorter carries state between calls, as the first camera it is given fixes
 * the mapping for later frames, so the tests that need a fresh mapping make their own.
 */
#include "tracker/stereo/undistorter.hpp"

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::pinholeCamera;
using tracker::Undistorter;

std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
    auto b = util::Bitmap::createLike(mat);
    mat.copyTo(b->getMat());
    return b;
}

// The checks share one p and switch on one setting after the other, so their order matters. With
// undistort off both factories return null, with it on both deliver. Adding alreadyRectified makes
// createForCamera return null again, while create then depends on its last argument: true still
// gives an undistorter, false raises the numbered check error.
TEST(Undistorter, SwitchesDecideWhetherOneIsMade) {
    odometry::Parameters p;
    const auto camera = pinholeCamera(400, 640, 480);
    EXPECT_EQ(Undistorter::create(640, 480, 400.0f, p.tracker, true), nullptr);
    EXPECT_EQ(Undistorter::createForCamera(640, 480, camera, p.tracker), nullptr);
    p.tracker.undistort = true;
    EXPECT_NE(Undistorter::create(640, 480, 400.0f, p.tracker, false), nullptr);
    EXPECT_NE(Undistorter::createForCamera(640, 480, camera, p.tracker), nullptr);
    p.tracker.alreadyRectified = true;
    EXPECT_EQ(Undistorter::createForCamera(640, 480, camera, p.tracker), nullptr);
    EXPECT_NE(Undistorter::create(640, 480, 400.0f, p.tracker, true), nullptr);
    EXPECT_EQ(
        test_support::messageOf([&] { Undistorter::create(640, 480, 400.0f, p.tracker, false); }),
        "Tavirel error: x:" + std::to_string(util::kCheckUndistortRectifiedInput));
}

TEST(Undistorter, TargetCameraOfSourceSizeAndSettings) {
    struct Case {
        int width, height, targetWidth;
        float scale;
        bool cylindrical;
        int expectWidth, expectHeight;
        double expectFocal, expectCx, expectCy;
        int expectModel;
    };
    // Height and focal length follow the width ratio, and the principal point is half the target
    // size. From 640 to 321 the height is 480 * 321 / 640 = 240.75, expected as 241, and the focal
    // length 400 * 321 / 640 = 200.625. A target width of 0 keeps the source size, so only the
    // scale acts: 400 * 1.5 = 600.
    const Case cases[] = {
        {640, 480, 0, 1.5f, false, 640, 480, 600.0, 320.0, 240.0, tracker::kPinholeCameraModel},
        {1280, 720, 640, 1.0f, false, 640, 360, 200.0, 320.0, 180.0, tracker::kPinholeCameraModel},
        {640, 480, 321, 1.0f, true, 321, 241, 200.625, 160.5, 120.5,
         tracker::kCylindricalCameraModel},
    };
    for (const Case& c : cases) {
        odometry::Parameters p = test_support::undistortingParameters();
        p.tracker.rectifiedImageWidth = c.targetWidth;
        p.tracker.undistortFocalScale = c.scale;
        p.tracker.cylindricalRectification = c.cylindrical;
        const auto u = Undistorter::create(c.width, c.height, 400.0f, p.tracker, false);
        int w = 0, h = 0;
        u->getTargetCamera()->getImageSize(w, h);
        const tracker::CameraDefinition d = u->getTargetCamera()->getParameters();
        EXPECT_EQ(w, c.expectWidth) << c.width;
        EXPECT_EQ(h, c.expectHeight) << c.width;
        EXPECT_NEAR(d.focalLengthX, c.expectFocal, 1e-3) << c.width;
        EXPECT_NEAR(d.focalLengthY, c.expectFocal, 1e-3) << c.width;
        EXPECT_DOUBLE_EQ(d.principalPointX, c.expectCx) << c.width;
        EXPECT_DOUBLE_EQ(d.principalPointY, c.expectCy) << c.width;
        EXPECT_EQ(d.model, c.expectModel) << c.width;
        EXPECT_TRUE(d.distortionCoefficients.empty());
    }
}

TEST(Undistorter, StraightensTheLinesOfADistortedGrid) {
    constexpr double kFocal = 400.0, kSpacing = 40.0;
    const auto lens = pinholeCamera(kFocal, 640, 480, {-0.25, 0.05, 0.0});
    const cv::Mat distorted = test_support::renderGrid(*lens, 640, 480, kFocal, kSpacing);
    const auto source = bitmapOf(distorted);
    const auto undistorter =
        Undistorter::create(640, 480, static_cast<float>(kFocal),
                            test_support::undistortingParameters().tracker, false);
    const Undistorter::Result result = undistorter->undistort(*source, lens);
    EXPECT_EQ(result.camera.get(), undistorter->getTargetCamera());
    const cv::Mat& straight = result.image->getMat();
    for (const int k : {-5, -3, 3, 5}) {
        // Where the line meets the centre column in each image.
        const double idealY = 240.0 + k * kSpacing;
        Eigen::Vector2d seen;
        // Line k lies at height k * 40 / 400 on the plane at depth 1. For k = 5 the ray is (0,
        // 0.5, 1), which belongs at row 240 + 200 = 440 once straightened; in the distorted image
        // the fit has to start from the row the lens gives.
        ASSERT_TRUE(lens->rayToPixel(Eigen::Vector3d(0.0, k * kSpacing / kFocal, 1.0), seen));
        const double before = test_support::horizontalLineFitResidual(distorted, 320, seen.y());
        const double after = test_support::horizontalLineFitResidual(straight, 320, idealY);
        EXPECT_GT(before, 2.0) << k;
        EXPECT_LT(after, 0.1) << k;
    }
}

TEST(Undistorter, KeepsItsFirstTableAndWarnsOfOtherCameras) {
    const auto first = pinholeCamera(400, 64, 48, {-0.2, 0.0, 0.0});
    const auto second = pinholeCamera(400.000002, 64, 48);
    const auto u =
        Undistorter::create(64, 48, 400.0f, test_support::undistortingParameters().tracker, false);
    cv::Mat input(48, 64, CV_8UC1);
    cv::randu(input, 0, 255);
    const auto bitmap = bitmapOf(input);
    // The clone keeps the pixels beyond this statement, at whose end the temporary Result and its
    // hold on the pooled bitmap are gone.
    const cv::Mat expected = u->undistort(*bitmap, first).image->getMat().clone();
    testing::internal::CaptureStderr();
    const auto again = u->undistort(*bitmap, second);
    const std::string warning = testing::internal::GetCapturedStderr();
    // The reported 2e-06 is the focal length gap, 400.000002 - 400.
    EXPECT_NE(warning.find(
                  "Tavirel WARN: Per-frame camera parameters ignored in undistortion (diff 2e-06)"),
              std::string::npos)
        << warning;
    EXPECT_EQ(cv::norm(again.image->getMat(), expected, cv::NORM_INF), 0.0);
}

TEST(Undistorter, PixelsOutsideTheSourceBecomeZeroAndBitmapsArePooled) {
    odometry::Parameters p = test_support::undistortingParameters();
    p.tracker.undistortFocalScale = 0.5f;  // twice the field of view of the source
    const auto camera = pinholeCamera(400, 640, 480);
    const auto u = Undistorter::create(640, 480, 400.0f, p.tracker, false);
    const auto white = bitmapOf(cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 255, 255)));
    const Undistorter::Result a = u->undistort(*white, camera);
    const Undistorter::Result b = u->undistort(*white, camera);
    // The first result is still held during the second call, so the pool has to supply another
    // bitmap.
    EXPECT_NE(a.image.get(), b.image.get());
    EXPECT_EQ(a.image->getChannelCount(), 3);
    // With the focal length halved to 200, column 5 looks along (5 - 320) / 200 = -1.575, which
    // the source camera puts at column 320 - 630 = -310, off the image. The centre pixel maps to
    // the centre.
    EXPECT_EQ(a.image->getMat().at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(a.image->getMat().at<cv::Vec3b>(240, 320), cv::Vec3b(255, 255, 255));
}

}  // namespace
