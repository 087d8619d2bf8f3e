/*
 * Builds colour and depth image pairs through the RGB-D factory and checks how the two halves
 * divide the work. The primary image holds the grey picture and the depth, and the secondary
 * stands for the depth camera's view. One test gives both views the same camera and looks at
 * sharing, scales, indices and refused calls. The other sets the depth camera apart and tracks
 * points from primary to secondary, comparing them with positions computed from a known plane.
 */
#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::pinholeCamera;
using test_support::shiftedRight;
using tracker::Image;

TEST(RgbdImage, AlignedPairSharesTheColourImage) {
    const auto camera = pinholeCamera(500, 640, 480);
    const cv::Mat photo = test_support::samplePhoto640x480();
    const auto colour = test_support::rgbPhoto(photo);
    const auto depth = test_support::bitmapCopy(cv::Mat(480, 640, CV_16UC1, cv::Scalar(1500)));
    const auto factory = Image::RGBDFactory::create({}, {Eigen::Matrix4d::Identity()});
    auto [primary, secondary] =
        factory->createRgbd(camera, *colour, nullptr, *depth, 0.001, {Eigen::Matrix4d::Identity()});

    // A null depth camera was passed to createRgbd, so both images must report the colour camera.
    EXPECT_EQ(primary->getDepthCamera(), camera);
    EXPECT_EQ(secondary->getCamera(), camera);
    EXPECT_TRUE(primary->hasBitmap());
    EXPECT_FALSE(secondary->hasBitmap());
    // The secondary has no bitmap of its own, yet getBitmap on it gives the primary's buffer;
    // comparing pointers proves sharing, where equal pixels could also come from a copy.
    EXPECT_EQ(secondary->getBitmap().getConstData(), primary->getBitmap().getConstData());
    EXPECT_EQ(primary->getBitmap().getChannelCount(), 1);
    EXPECT_DOUBLE_EQ(primary->getDepthScale(), 0.001);
    EXPECT_DOUBLE_EQ(secondary->getDepthScale(), 1.0);
    EXPECT_EQ(primary->getCameraIndex(), 0);
    EXPECT_EQ(secondary->getCameraIndex(), 1);
    EXPECT_FALSE(primary->supportsEpipolarCheck());
    // The stored value 1500 times the scale 0.001 gives 1.5 m.
    EXPECT_NEAR(primary->getDepthAt(Eigen::Vector2f(320, 240)), 1.5f, 1e-5f);
    EXPECT_TRUE(secondary->differsFrom(*primary));

    auto [next, nextSecondary] =
        factory->createRgbd(camera, *colour, nullptr, *depth, 0.001, {Eigen::Matrix4d::Identity()});
    // A second pair from the same inputs has new objects but an equal setup, so differsFrom must
    // look at more than identity.
    EXPECT_FALSE(next->differsFrom(*primary));
    // The depth was copied: the caller's buffer may change at once.
    EXPECT_NE(primary->getSharedDepthBitmap()->getConstData(), depth->getConstData());

    Image::Points out;
    EXPECT_EQ(test_support::messageOf([&] { secondary->detectFeatures({}, 0, out, nullptr); }),
              "Tavirel error: x:" + std::to_string(util::kCheckRgbdSecondaryDetect));
    std::vector<std::int32_t> statuses;
    // Points go from primary to secondary only; the reverse direction must raise the image kind
    // check.
    EXPECT_EQ(test_support::messageOf(
                  [&] { primary->trackFeatures(*secondary, {}, out, statuses, false, -1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckRgbdImageKind));
}

// A depth camera 5 cm right of the colour camera sees a tilted plane; points
// of the colour image are carried into the depth camera through the depth.
TEST(RgbdImage, PointsTransferThroughDepthOfAnotherCamera) {
    const auto colourCamera = pinholeCamera(500, 640, 480);
    const auto depthCamera = pinholeCamera(450, 640, 480);
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(),
                                                     shiftedRight(0.05)};
    const Eigen::Vector3d normal = Eigen::Vector3d(0.1, -0.2, 1.0).normalized();
    const Eigen::Vector3d depthCentre(0.05, 0, 0);
    // The plane is normal·X = 2 seen from the colour camera. From a centre c the same plane has
    // the offset 2 − normal·c, here about 1.995.
    const auto depth = test_support::bitmapCopy(test_support::planeDepthImage(
        *depthCamera, 640, 480, normal, 2.0 - normal.dot(depthCentre)));
    const auto colour = test_support::bitmapCopy(test_support::samplePhoto640x480());
    odometry::Parameters parameters;
    const auto factory = Image::RGBDFactory::create(parameters, transforms);
    auto [primary, secondary] =
        factory->createRgbd(colourCamera, *colour, depthCamera, *depth, 0.001, transforms);
    EXPECT_EQ(secondary->getCamera(), depthCamera);

    Image::Points points, out;
    for (int y = 30; y < 480; y += 60)
        for (int x = 40; x < 640; x += 80)
            points.push_back({static_cast<float>(x), static_cast<float>(y)});
    points.push_back({-500.0f, 10.0f});  // no depth
    std::vector<std::int32_t> statuses;
    secondary->trackFeatures(*primary, points, out, statuses, false, -1);
    ASSERT_EQ(out.size(), points.size());
    double worst = 0;
    // The bound leaves out the last point, which has no depth and is checked after the loop.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        ASSERT_EQ(statuses[i], tracker::kStatusTracked) << i;
        Eigen::Vector3d ray;
        colourCamera->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray);
        // Scaling the ray by 2 / (normal·ray) puts it on the plane whatever the ray's length;
        // subtracting the centre then expresses the point from the depth camera, whose axes are
        // parallel.
        const Eigen::Vector3d point = ray * (2.0 / normal.dot(ray)) - depthCentre;
        Eigen::Vector2d truth;
        ASSERT_TRUE(depthCamera->rayToPixel(point, truth));
        worst = std::max(worst, (Eigen::Vector2d(out[i].x, out[i].y) - truth).norm());
    }
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(statuses.back(), tracker::kStatusLost);
    // A lost point keeps its input position in the output, so the output stays parallel to the
    // input.
    EXPECT_EQ(out.back().x, -500.0f);
}

}  // namespace
