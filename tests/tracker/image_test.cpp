#include "tracker/images/image.hpp"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::bitmapCopy;
using test_support::monoTransforms;
using test_support::photo;
using test_support::pinholeCamera;
using tracker::Image;

TEST(ImageFactory, ConvertsColourToGreyAndRefusesOtherFormats) {
    const auto camera = pinholeCamera(500, 640, 480);
    struct Case {
        int channels;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {3, ""},
        {4, ""},
        {1, ""},
        {2, "Tavirel error: Input image has unsupported amount of channels"},
        {5, "Tavirel error: Input image has unsupported amount of channels"},
    };
    for (const Case& c : cases) {
        const auto factory = Image::Factory::create({});
        cv::Mat input(480, 640, CV_8UC(c.channels));
        cv::randu(input, 0, 255);
        const auto bitmap = bitmapCopy(input);
        if (!c.error.empty()) {
            EXPECT_EQ(test_support::messageOf(
                          [&] { factory->createImage(*bitmap, camera, 0, monoTransforms()); }),
                      c.error);
            continue;
        }
        const auto image = factory->createImage(*bitmap, camera, 0, monoTransforms());
        cv::Mat expected;
        if (c.channels == 1)
            expected = input;
        else
            cv::cvtColor(input, expected,
                         c.channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
        EXPECT_EQ(cv::norm(image->getBitmap().getMat(), expected, cv::NORM_INF), 0.0) << c.channels;
        // A pinhole camera without coefficients is not undistorted: a pooled copy.
        EXPECT_NE(image->getBitmap().getConstData(), bitmap->getConstData());
        EXPECT_EQ(image->getCamera(), camera);
        EXPECT_EQ(image->getWidth(), 640);
        EXPECT_TRUE(image->hasBitmap());
        EXPECT_FALSE(image->isPreTracked());
    }

    // The fourth channel does not count.
    cv::Mat rgba(4, 4, CV_8UC4, cv::Scalar(10, 200, 30, 0));
    cv::Mat opaque(4, 4, CV_8UC4, cv::Scalar(10, 200, 30, 255));
    const auto a = Image::Factory::create({});
    const auto b = Image::Factory::create({});
    const auto small = pinholeCamera(5, 4, 4);
    EXPECT_EQ(
        cv::norm(
            a->createImage(*bitmapCopy(rgba), small, 0, monoTransforms())->getBitmap().getMat(),
            b->createImage(*bitmapCopy(opaque), small, 0, monoTransforms())->getBitmap().getMat(),
            cv::NORM_INF),
        0.0);

    const auto factory = Image::Factory::create({});
    const auto gray16 = util::Bitmap::createZeros(640, 480, 1, util::DataType::UINT16);
    EXPECT_EQ(test_support::messageOf(
                  [&] { factory->createImage(*gray16, camera, 0, monoTransforms()); }),
              "Tavirel error: (Legacy) Tracker does not support 16 bit images.");
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
                  Image::Factory::create({})->createImage(*bitmapCopy(photo()), camera, 0, {});
              }),
              "invalid vector subscript");
}

TEST(ImageFactory, UndistortsDistortedCamerasOnly) {
    const odometry::Parameters p = test_support::undistortingParameters();
    const auto lens = pinholeCamera(500, 640, 480, {-0.1, 0.0, 0.0});
    const auto factory = Image::Factory::create(p);
    const auto input = bitmapCopy(photo());
    const auto image = factory->createImage(*input, lens, 0, monoTransforms());
    EXPECT_NE(image->getCamera(), lens);
    const tracker::CameraDefinition d = image->getCamera()->getParameters();
    EXPECT_TRUE(d.distortionCoefficients.empty());
    EXPECT_DOUBLE_EQ(d.focalLengthX, 500.0);
    EXPECT_DOUBLE_EQ(image->getDepthFrame() == nullptr, true);
}

TEST(ImageFactory, DetectsAndTracksOnThePhotograph) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::Factory::create({});
    auto first = factory->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    auto same = factory->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    auto moved = factory->createImage(*bitmapCopy(test_support::translated(photo(), 2.5, -1.5)),
                                      camera, 0, monoTransforms());
    Image::Points points, tracked;
    first->detectFeatures({}, 20, points, nullptr);
    ASSERT_GT(points.size(), 50u);
    std::vector<std::int32_t> statuses;
    moved->trackFeatures(*first, points, tracked, statuses, false, -1);
    ASSERT_EQ(statuses.size(), points.size());
    int good = 0;  // tracked to within a fifth of a pixel of the shift
    for (std::size_t i = 0; i < points.size(); ++i)
        good +=
            statuses[i] == tracker::kStatusTracked &&
            std::hypot(tracked[i].x - points[i].x - 2.5f, tracked[i].y - points[i].y + 1.5f) < 0.2f;
    EXPECT_GT(good, static_cast<int>(points.size() * 9 / 10));
    EXPECT_FALSE(same->differsFrom(*first));
    EXPECT_TRUE(moved->differsFrom(*first));
}

TEST(ImageFactory, StereoDepthOfRectifiedPairs) {
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    const std::shared_ptr<const tracker::Camera> camera = tracker::buildCamera(d, 640, 480);
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const auto left = bitmapCopy(aloe.left), right = bitmapCopy(aloe.right);
    const auto transforms = test_support::rigTransforms(2);

    // Not declared rectified: stereo depth is refused.
    {
        const auto factory = Image::Factory::create({});
        auto [a, b] = factory->createStereo(*left, *right, camera, camera, transforms);
        EXPECT_EQ(test_support::messageOf([&] { a->computeStereoDepth(*b); }),
                  "Tavirel error: x:" + std::to_string(util::kCheckStereoDepthUnrectified));
    }
    odometry::Parameters p;
    p.tracker.alreadyRectified = true;
    const auto factory = Image::Factory::create(p);
    auto [a, b] = factory->createStereo(*left, *right, camera, camera, transforms);
    EXPECT_EQ(a->getCameraIndex(), 0);
    EXPECT_EQ(b->getCameraIndex(), 1);
    EXPECT_EQ(cv::norm(a->getBitmap().getMat(), aloe.left, cv::NORM_INF), 0.0);
    EXPECT_FALSE(a->hasDepth());
    cv::Mat untouched(2, 2, CV_8UC1, cv::Scalar(7));
    a->drawVisualization(untouched, 2);
    EXPECT_EQ(untouched.at<std::uint8_t>(0, 0), 7);

    a->computeStereoDepth(*b);
    ASSERT_TRUE(a->hasDepth());
    const auto disparity = a->getSharedDepthBitmap();
    ASSERT_NE(disparity, nullptr);
    EXPECT_EQ(
        test_support::messageOf([&] { a->getDepthScale(); }),
        "Tavirel error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    a->computeStereoDepth(*b);
    EXPECT_EQ(a->getSharedDepthBitmap(), disparity);
    ASSERT_NE(a->getDepthFrame(), nullptr);
    EXPECT_FALSE(a->getPointCloud()->positions.empty());
    // Where the ground truth is known, depths agree with the disparity's.
    const float truth = aloe.disparity.at<float>(240, 320);
    ASSERT_GT(truth, 0.0f);
    EXPECT_NEAR(a->getDepthAt(Eigen::Vector2f(320, 240)), 500 * 0.1 / truth, 0.1 * 50 / truth);
    cv::Mat colours;
    a->drawVisualization(colours, 2);
    EXPECT_EQ(colours.type(), CV_8UC4);
    EXPECT_EQ(colours.size(), cv::Size(640, 480));
}

// The same rectified pictures under a calibration that says the second camera
// is yawed by half a degree: declared rectified, they would be matched as
// they are and give depths off by the yaw's two pixels of disparity.
TEST(ImageFactory, NoStereoDepthWhenTheCalibrationContradictsTheDeclaredRectification) {
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    const std::shared_ptr<const tracker::Camera> camera = tracker::buildCamera(d, 640, 480);
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const auto left = bitmapCopy(aloe.left), right = bitmapCopy(aloe.right);
    std::vector<Eigen::Matrix4d> transforms = test_support::rigTransforms(2);
    transforms[1].topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.005, Eigen::Vector3d::UnitY()).toRotationMatrix();
    odometry::Parameters p;
    p.tracker.alreadyRectified = true;
    const auto factory = Image::Factory::create(p);
    testing::internal::CaptureStderr();
    auto [a, b] = factory->createStereo(*left, *right, camera, camera, transforms);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("no stereo depth is computed"), std::string::npos) << warnings;
    a->computeStereoDepth(*b);
    EXPECT_FALSE(a->hasDepth());
    EXPECT_EQ(a->getSharedDepthBitmap(), nullptr);
}

TEST(ImageFactory, ImagesOfOtherKindsAreRefused) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto plain = Image::Factory::create({});
    auto image = plain->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    const auto preTracked = Image::PreTrackedFactory::create({});
    auto other = preTracked->createPreTracked(640, 480, {}, camera, monoTransforms());
    Image::Points out;
    std::vector<std::int32_t> statuses;
    EXPECT_EQ(test_support::messageOf(
                  [&] { image->trackFeatures(*other, {}, out, statuses, false, -1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPlainImageKind));
    EXPECT_EQ(test_support::messageOf([&] { image->differsFrom(*other); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPlainImageKind));
}

}  // namespace
