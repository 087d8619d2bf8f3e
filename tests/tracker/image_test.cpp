/*
 * Exercises the images that Image::Factory makes from bitmaps, from conversion to grey up to
 * stereo point clouds. A test passes a bitmap, a camera and camera transforms to createImage or
 * createStereo and then works on the returned images. Parameters decide whether inputs are
 * undistorted or rectified, or taken as already rectified. Stereo results exist only after
 * computeStereoDepth has run on the first image of a pair with the second as argument. Refusals
 * are checked by their exact message, so changing an error text or check number breaks these
 * tests.
 */
#include "tracker/images/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/stereo/frame_rectifier.hpp"
#include "tracker/stereo/stereo_rectifier.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::bitmapCopy;
using test_support::monoTransforms;
using test_support::photo;
using test_support::pinholeCamera;
using tracker::Image;

// Inputs of one, three or four 8-bit channels become one grey channel; other channel counts,
// 16-bit data and an empty transform list are refused with an exception.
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
        // One channel passes through unchanged. The others must match OpenCV's conversion with red
        // first, pixel for pixel; a swap of red and blue would fail on the random input.
        if (c.channels == 1)
            expected = input;
        else
            cv::cvtColor(input, expected,
                         c.channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
        EXPECT_EQ(cv::norm(image->getBitmap().getMat(), expected, cv::NORM_INF), 0.0) << c.channels;
        // A pinhole camera without coefficients is not undistorted: a pooled copy.
        EXPECT_NE(image->getBitmap().getConstData(), bitmap->getConstData());
        // With nothing to undistort, the image keeps the very camera object it was given.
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
    // Both come to about 0.299 * 10 + 0.587 * 200 + 0.114 * 30 = 124. The temporary images live
    // until the whole statement ends, so their matrices are valid while norm compares them.
    EXPECT_EQ(
        cv::norm(
            a->createImage(*bitmapCopy(rgba), small, 0, monoTransforms())->getBitmap().getMat(),
            b->createImage(*bitmapCopy(opaque), small, 0, monoTransforms())->getBitmap().getMat(),
            cv::NORM_INF),
        0.0);

    const auto factory = Image::Factory::create({});
    // One channel is an accepted count, so this refusal is caused by the 16-bit type alone.
    const auto gray16 = util::Bitmap::createZeros(640, 480, 1, util::DataType::UINT16);
    EXPECT_EQ(test_support::messageOf(
                  [&] { factory->createImage(*gray16, camera, 0, monoTransforms()); }),
              "Tavirel error: (Legacy) Tracker does not support 16 bit images.");
    // The transform list needs an entry for the camera; an empty one surfaces as std::out_of_range
    // and not as a Tavirel error.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
                  Image::Factory::create({})->createImage(*bitmapCopy(photo()), camera, 0, {});
              }),
              "invalid vector subscript");
}

// After undistortion the pixels no longer fit the input camera, so the image carries a new one
// without coefficients but with the same focal length. Code that uses such an image has to ask it
// for its camera.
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
    // A single image has no depth frame, so the pointer comparison yields true, compared here as
    // 1.0.
    EXPECT_DOUBLE_EQ(image->getDepthFrame() == nullptr, true);
}

TEST(ImageFactory, DetectsAndTracksOnThePhotograph) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::Factory::create({});
    auto first = factory->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    auto same = factory->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    // The shift has half-pixel parts in both directions, so whole-pixel matching would miss the
    // tolerance used below.
    auto moved = factory->createImage(*bitmapCopy(test_support::translated(photo(), 2.5, -1.5)),
                                      camera, 0, monoTransforms());
    Image::Points points, tracked;
    first->detectFeatures({}, 20, points, nullptr);
    // Stops the test if detection finds too few points for the success rate below to mean
    // anything.
    ASSERT_GT(points.size(), 50u);
    std::vector<std::int32_t> statuses;
    moved->trackFeatures(*first, points, tracked, statuses, false, -1);
    ASSERT_EQ(statuses.size(), points.size());
    int good = 0;  // tracked to within a fifth of a pixel of the shift
    // A point at (100, 100) should be found at (102.5, 98.5). A result of (102.6, 98.4) is off by
    // hypot(0.1, 0.1), about 0.14, and counts; a lost point does not.
    for (std::size_t i = 0; i < points.size(); ++i)
        good +=
            statuses[i] == tracker::kStatusTracked &&
            std::hypot(tracked[i].x - points[i].x - 2.5f, tracked[i].y - points[i].y + 1.5f) < 0.2f;
    // More than nine tenths must succeed: with 55 points the integer limit is 49, so at least 50
    // are needed.
    EXPECT_GT(good, static_cast<int>(points.size() * 9 / 10));
    EXPECT_FALSE(same->differsFrom(*first));
    EXPECT_TRUE(moved->differsFrom(*first));
}

TEST(ImageFactory, StereoDepthOfRectifiedPairs) {
    // No distortion and equal focal lengths, shared by both cameras, so the pair fits the
    // already-rectified declaration made further down.
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    const std::shared_ptr<const tracker::Camera> camera = tracker::buildCamera(d, 640, 480);
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const auto left = bitmapCopy(aloe.left), right = bitmapCopy(aloe.right);
    const auto transforms = test_support::rigTransforms(2);

    // Not declared rectified: stereo depth is refused.
    {
        // Creating the pair succeeds with default parameters; the refusal comes only when depth is
        // requested.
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
    // Drawing style 2 needs depth. Before it exists the call must leave the output as it was,
    // which the value 7 in a tiny matrix reveals.
    cv::Mat untouched(2, 2, CV_8UC1, cv::Scalar(7));
    a->drawVisualization(untouched, 2);
    EXPECT_EQ(untouched.at<std::uint8_t>(0, 0), 7);

    a->computeStereoDepth(*b);
    ASSERT_TRUE(a->hasDepth());
    const auto disparity = a->getSharedDepthBitmap();
    ASSERT_NE(disparity, nullptr);
    // Stereo matching stores a disparity bitmap, which has no depth scale, so this getter throws
    // even though the shared bitmap exists.
    EXPECT_EQ(
        test_support::messageOf([&] { a->getDepthScale(); }),
        "Tavirel error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    // A repeated call keeps the first result: the bitmap pointer must not change.
    a->computeStereoDepth(*b);
    EXPECT_EQ(a->getSharedDepthBitmap(), disparity);
    ASSERT_NE(a->getDepthFrame(), nullptr);
    EXPECT_FALSE(a->getPointCloud()->positions.empty());
    // Where the ground truth is known, depths agree with the disparity's.
    const float truth = aloe.disparity.at<float>(240, 320);
    // The expected depth divides by this value, so a zero would make the comparison meaningless.
    ASSERT_GT(truth, 0.0f);
    // Depth is focal length times baseline over disparity, 500 * 0.1 / truth, with ten percent
    // tolerance. A disparity of 25 would mean 2.0 give or take 0.2.
    EXPECT_NEAR(a->getDepthAt(Eigen::Vector2f(320, 240)), 500 * 0.1 / truth, 0.1 * 50 / truth);
    cv::Mat colours;
    a->drawVisualization(colours, 2);
    EXPECT_EQ(colours.type(), CV_8UC4);
    EXPECT_EQ(colours.size(), cv::Size(640, 480));
}

// A textured wall 2 m in front of the first camera of a rig whose cameras
// are turned a few degrees against each other, seen through the unrectified
// cameras: the stereo cloud puts it where it is in the first camera's own
// frame, not in the rectified camera's (turned by about 1.5 degrees, which
// would tilt the wall by as much).
TEST(ImageFactory, StereoCloudIsInTheUnrectifiedCameraFrame) {
    const test_support::StereoRig rig;
    constexpr int kWidth = 640, kHeight = 480;
    constexpr double kWall = 2.0;
    const std::shared_ptr<const tracker::Camera> cameras[2] = {
        tracker::buildCamera(rig.primary, kWidth, kHeight),
        tracker::buildCamera(rig.secondary, kWidth, kHeight)};
    // Smooth noise on a 1 cm grid of the wall.
    cv::Mat grid(400, 400, CV_32FC1);
    cv::randu(grid, 0.0, 255.0);
    // Blends the four surrounding grid values. For x = 0.505 u is 250.5, so columns 250 and 251
    // count half each.
    auto texture = [&grid](double x, double y) {
        const double u = x / 0.01 + 200, v = y / 0.01 + 200;
        const int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v));
        // The blend reads one cell to the right and one below, so the last row and column are
        // excluded; everything outside the grid is a flat 128.
        if (i < 0 || j < 0 || i + 1 >= grid.cols || j + 1 >= grid.rows)
            return 128.0;
        const double a = u - i, b = v - j;
        return (1 - a) * (1 - b) * grid.at<float>(j, i) + a * (1 - b) * grid.at<float>(j, i + 1) +
               (1 - a) * b * grid.at<float>(j + 1, i) + a * b * grid.at<float>(j + 1, i + 1);
    };
    // Its rotation turns the second camera's rays into the first camera's frame, and its
    // translation is the second camera's position there. Both views can then be rendered against
    // one wall.
    const Eigen::Matrix4d secondaryToPrimary = rig.relative().inverse();
    cv::Mat views[2];
    for (int c = 0; c < 2; ++c) {
        views[c].create(kHeight, kWidth, CV_8UC1);
        const Eigen::Matrix3d r = c == 0
                                      ? Eigen::Matrix3d::Identity()
                                      : Eigen::Matrix3d(secondaryToPrimary.topLeftCorner<3, 3>());
        const Eigen::Vector3d t = c == 0
                                      ? Eigen::Vector3d::Zero()
                                      : Eigen::Vector3d(secondaryToPrimary.topRightCorner<3, 1>());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                Eigen::Vector3d ray;
                // Half a pixel is added because integer coordinates are a pixel's corner and the
                // ray should go through its centre.
                cameras[c]->pixelToRay(Eigen::Vector2d(x + 0.5, y + 0.5), ray);
                const Eigen::Vector3d d = r * ray;
                // The ray is stretched until its z reaches the wall, so its length does not
                // matter. From the origin, d = (0.1, 0, 1) is scaled by 2 and hits (0.2, 0, 2).
                const Eigen::Vector3d hit = t + d * ((kWall - t.z()) / d.z());
                views[c].at<std::uint8_t>(y, x) =
                    static_cast<std::uint8_t>(std::lround(texture(hit.x(), hit.y())));
            }
    }
    odometry::Parameters p;
    p.tracker.undistort = true;
    p.tracker.stereoPointCloudStride = 4;
    // The rectified first camera is turned noticeably against the first camera.
    const auto rectified = tracker::StereoRectifier::create(kWidth, kHeight, rig.primary,
                                                            rig.secondary, rig.imuToCameras, p)
                               ->getRectifiedCameras();
    // Guards the test itself: if the rectified camera were barely turned, a cloud left in its
    // frame would pass the slope checks too.
    ASSERT_GT(Eigen::AngleAxisd(rectified[0]->getRotation()).angle(), 0.02);

    // Input images (their factory rectifies them), and frames of a frame set
    // (the frame rectifier makes their rectified copies, the depth-frame
    // factory their depth).
    std::shared_ptr<const util::PointCloud> clouds[2];
    const auto factory = Image::Factory::create(p);
    auto [a, b] = factory->createStereo(*bitmapCopy(views[0]), *bitmapCopy(views[1]), cameras[0],
                                        cameras[1], rig.imuToCameras);
    a->computeStereoDepth(*b);
    clouds[0] = a->getPointCloud();
    // Frames 0 and 1 receive the raw views and their cameras before the rectifier is created from
    // the set.
    tracker::FrameSet set;
    set.resize(2);
    for (int c = 0; c < 2; ++c) {
        set.frames[c]->image = bitmapCopy(views[c]);
        set.frames[c]->camera = cameras[c];
    }
    const auto rectifier = tracker::FrameRectifier::create(set, rig.imuToCameras, p);
    // Rectifying appends the rectified copies behind the inputs, as frames 2 and 3; depth is
    // computed from those two and attached to frame 2.
    rectifier->rectify(set, rig.imuToCameras);
    ASSERT_EQ(set.frames.size(), 4u);
    tracker::DepthFrameFactory::create(p)->attachStereoDepth(
        {{set.frames[2].get(), set.frames[3].get()}});
    ASSERT_NE(set.frames[2]->depthFrame, nullptr);
    clouds[1] = set.frames[2]->depthFrame->getPointCloud();

    for (int path = 0; path < 2; ++path) {
        SCOPED_TRACE(path == 0 ? "input images" : "frame set");
        const util::PointCloud& cloud = *clouds[path];
        ASSERT_GT(cloud.positions.size(), 2000u);
        // The wall's depth and its slopes across and down the first camera's
        // frame, by least squares over the points.
        Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
        Eigen::Vector3d right = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f& point : cloud.positions) {
            // The plane is z = c0 + c1 * x + c2 * y, so each point contributes the row (1, x, y).
            // Summing the products gives a 3x3 system without storing all rows.
            const Eigen::Vector3d row(1.0, point.x(), point.y());
            normal += row * row.transpose();
            right += row * point.z();
        }
        // fit(0) is the wall's depth on the camera axis and fit(1) and fit(2) are its slopes,
        // which are zero for a wall facing the camera.
        const Eigen::Vector3d fit = normal.ldlt().solve(right);
        std::vector<double> residuals;
        for (const Eigen::Vector3f& point : cloud.positions)
            residuals.push_back(
                std::abs(point.z() - fit.dot(Eigen::Vector3d(1, point.x(), point.y()))));
        // Only the median is needed, so a partial ordering is enough. Unlike a mean, it is hardly
        // moved by a few badly matched points.
        std::nth_element(residuals.begin(), residuals.begin() + residuals.size() / 2,
                         residuals.end());
        std::printf("wall at %.4f m, slopes %.5f across, %.5f down; median residual %.4f m\n",
                    fit(0), fit(1), fit(2), residuals[residuals.size() / 2]);
        EXPECT_NEAR(fit(0), kWall, 0.01);
        // A cloud left in a frame turned by 1.5 degrees would have a slope near tan(1.5°) = 0.026,
        // about five times this limit.
        EXPECT_LT(std::abs(fit(1)), 0.005);
        EXPECT_LT(std::abs(fit(2)), 0.005);
        EXPECT_LT(residuals[residuals.size() / 2], 0.01);
    }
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
    // Only the rotation is replaced and the baseline stays. A yaw of 0.005 rad at a focal length
    // of 500 moves the picture by about 500 * 0.005 = 2.5 pixels.
    transforms[1].topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.005, Eigen::Vector3d::UnitY()).toRotationMatrix();
    odometry::Parameters p;
    p.tracker.alreadyRectified = true;
    const auto factory = Image::Factory::create(p);
    // The warning is issued while the pair is created, so capturing has to start before
    // createStereo and can end right after it.
    testing::internal::CaptureStderr();
    auto [a, b] = factory->createStereo(*left, *right, camera, camera, transforms);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("no stereo depth is computed"), std::string::npos) << warnings;
    // Unlike a pair that was never declared rectified, this one does not throw here; the call
    // returns and the image simply stays without depth.
    a->computeStereoDepth(*b);
    EXPECT_FALSE(a->hasDepth());
    EXPECT_EQ(a->getSharedDepthBitmap(), nullptr);
}

// A plain image can only be tracked from or compared with another plain image; a pre-tracked one
// raises the same check error in both calls.
TEST(ImageFactory, ImagesOfOtherKindsAreRefused) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto plain = Image::Factory::create({});
    auto image = plain->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    const auto preTracked = Image::PreTrackedFactory::create({});
    auto other = preTracked->createPreTracked(640, 480, {}, camera, monoTransforms());
    Image::Points out;
    std::vector<std::int32_t> statuses;
    // The point list is empty and the call still fails, so the kind of image is checked even when
    // there is nothing to track.
    EXPECT_EQ(test_support::messageOf(
                  [&] { image->trackFeatures(*other, {}, out, statuses, false, -1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPlainImageKind));
    EXPECT_EQ(test_support::messageOf([&] { image->differsFrom(*other); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPlainImageKind));
}

}  // namespace
