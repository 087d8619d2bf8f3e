/*
 * Checks how a depth bitmap turns into 3D points seen from the colour camera, read one pixel at a
 * time or as a cached point cloud, and how a stereo pair gets such a depth attached. The
 * DepthFrame tests follow one path: create, setup with size, scale and cameras, then
 * setDepthBitmap, after which pixels or the cloud can be read. A new setup drops the earlier
 * depth, so the bitmap has to come after it. Expected points come from the camera's own rays and
 * from planes with a known equation. A pixel without depth is reported by a negative return value.
 */
#include "tracker/images/depth_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/stereo/stereo_rectifier.hpp"

namespace {

using test_support::pinholeCamera;
using test_support::shiftedRight;
using tracker::DepthFrame;

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createLike(mat);
    // copyTo keeps the destination's storage when size and type already agree, so the pixels land
    // in the bitmap itself. The caller's matrix is copied and may change or go away afterwards.
    mat.copyTo(b->getMat());
    return b;
}

// The length of the ray is whatever pixelToRay gives. Callers divide by its z or by its product
// with a plane normal, so that length cancels out.
Eigen::Vector3d rayOf(const tracker::Camera& camera, double x, double y) {
    Eigen::Vector3d ray;
    camera.pixelToRay(Eigen::Vector2d(x, y), ray);
    return ray;
}

// The depth image has half the colour size, so colour pixel (100, 50) must read depth pixel (50,
// 25). Its raw 2000 times the scale 0.001 is 2 m.
TEST(DepthFrame, AlignedDepthOfAnotherSizeIsReadAtTheScaledPixel) {
    const auto colour = pinholeCamera(500, 640, 480);
    cv::Mat depth(240, 320, CV_16UC1, cv::Scalar(0));
    depth.at<std::uint16_t>(25, 50) = 2000;
    const auto frame = DepthFrame::create(odometry::Parameters{});
    frame->setup(640, 480, 0.001, true, colour, colour, std::nullopt, std::nullopt);
    EXPECT_FALSE(frame->hasDepth());
    frame->setDepthBitmap(bitmapOf(depth), nullptr);
    ASSERT_TRUE(frame->hasDepth());

    Eigen::Vector3f point;
    // The fraction is dropped before the lookup: (100.4, 50.7) has to give the point on the ray of
    // (100, 50). The return value is the squared distance from the camera.
    const float squared = frame->getPoint(Eigen::Vector2f(100.4f, 50.7f), point);
    // Depth is measured along z, so the ray is stretched until its z is 2. getDepthAt is compared
    // with the length of this vector, which is a little more than 2.
    const Eigen::Vector3d expected = rayOf(*colour, 100, 50) * (2.0 / rayOf(*colour, 100, 50).z());
    EXPECT_TRUE(point.cast<double>().isApprox(expected, 1e-6));
    EXPECT_NEAR(squared, expected.squaredNorm(), 1e-4);
    EXPECT_NEAR(frame->getDepthAt(Eigen::Vector2f(100, 50)), expected.norm(), 1e-5);
    // As a depth pixel, (50, 25) is seen along the colour ray of (100, 50).
    EXPECT_NEAR(frame->getDepthPointAndDepth(50, 25, point), squared, 1e-5);

    // No depth: −1 and a negative distance.
    EXPECT_EQ(frame->getDepthPointAndDepth(10, 10, point), -1.0f);
    // Colour pixel (20, 20) maps to depth pixel (10, 10), which holds 0. The next check asks for x
    // = 5000, outside the image, and must fail in the same way instead of reading past the bitmap.
    EXPECT_LT(frame->getDepthAt(Eigen::Vector2f(20, 20)), 0.0f);
    EXPECT_LT(frame->getPoint(Eigen::Vector2f(5000, 20), point), 0.0f);
}

// The distance decides, not the raw value: a scale of the wrong sign gives
// no point, rather than one behind the camera with a positive distance.
TEST(DepthFrame, AScaleOfTheWrongSignGivesNoPoints) {
    const auto colour = pinholeCamera(500, 640, 480);
    cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(2000));
    // The raw 2000 becomes -2 m with the first scale and 0 m with the second.
    for (const double scale : {-0.001, 0.0}) {
        SCOPED_TRACE(scale);
        const auto frame = DepthFrame::create(odometry::Parameters{});
        frame->setup(640, 480, scale, true, colour, colour, std::nullopt, std::nullopt);
        frame->setDepthBitmap(bitmapOf(depth), nullptr);
        Eigen::Vector3f point;
        EXPECT_EQ(frame->getDepthPointAndDepth(50, 25, point), -1.0f);
        EXPECT_LT(frame->getPoint(Eigen::Vector2f(100, 50), point), 0.0f);
        EXPECT_LT(frame->getDepthAt(Eigen::Vector2f(100, 50)), 0.0f);
    }
}

// Depth and colour cameras differ in focal length (450 and 500) and in position, so a colour pixel
// has no fixed partner in the depth image. A tilted plane gives the true point for any colour ray.
TEST(DepthFrame, UnalignedDepthIsFoundAlongTheColourRay) {
    const auto colour = pinholeCamera(500, 640, 480);
    const auto depthCamera = pinholeCamera(450, 640, 480);
    const Eigen::Vector3d normal = Eigen::Vector3d(0.1, -0.2, 1.0).normalized();
    const double distance = 2.0;  // n . X = d in the colour frame
    // The depth camera sits 5 cm right: the plane in its frame has d' = d − n . c.
    const Eigen::Vector3d centre(0.05, 0, 0);
    // For this normal n . c is about 0.0976 x 0.05 = 0.0049, so the depth camera sees the plane at
    // about 1.9951 m instead of 2 m.
    const cv::Mat depth = test_support::planeDepthImage(*depthCamera, 640, 480, normal,
                                                        distance - normal.dot(centre));
    const auto frame = DepthFrame::create(odometry::Parameters{});
    frame->setup(640, 480, 0.001, false, colour, depthCamera, Eigen::Matrix4d::Identity(),
                 shiftedRight(0.05));
    frame->setDepthBitmap(bitmapOf(depth), nullptr);
    double worst = 0;
    // The steps give 5 rows and 5 columns, 25 rays spread over the image. Each must find a depth,
    // and the worst error over them is held under 1 cm.
    for (int y = 40; y < 480; y += 100) {
        for (int x = 60; x < 640; x += 130) {
            const Eigen::Vector3d ray = rayOf(*colour, x, y);
            // Scaling the ray by d / (n . ray) puts its end on the plane, since n . X is then
            // exactly d.
            const Eigen::Vector3d truth = ray * (distance / normal.dot(ray));
            Eigen::Vector3f point;
            const float squared = frame->getPoint(Eigen::Vector2f(x, y), point);
            ASSERT_GT(squared, 0.0f) << x << "," << y;
            worst = std::max(worst, (point.cast<double>() - truth).norm());
        }
    }
    EXPECT_LT(worst, 0.01);

    // A colour ray whose image runs outside the depth image finds nothing.
    const auto farAway = DepthFrame::create(odometry::Parameters{});
    // With the depth camera 50 m to the side, a point 2 m ahead would land 450 x 50 / 2 = 11250
    // pixels from the image centre.
    farAway->setup(640, 480, 0.001, false, colour, depthCamera, Eigen::Matrix4d::Identity(),
                   shiftedRight(-50.0));
    farAway->setDepthBitmap(bitmapOf(depth), nullptr);
    Eigen::Vector3f point;
    EXPECT_EQ(farAway->getPoint(Eigen::Vector2f(320, 240), point), -1.0f);
}

// A frame ready for float depth in metres, which is why the scale is 1.0. The switch turns cloud
// normals on, and with them the removal of isolated points.
struct CloudSetup {
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = pinholeCamera(500, 640, 480);
    std::unique_ptr<DepthFrame> frame;

    explicit CloudSetup(bool normals) {
        parameters.slam.pointCloudNormalsEnabled = normals;
        parameters.tracker.pointCloudNormalRadius = 2;
        frame = DepthFrame::create(parameters);
        frame->setup(640, 480, 1.0, true, camera, camera, std::nullopt, std::nullopt);
    }
};

// Depth in metres (floats) of the plane n . X = −2 (normal towards the camera).
cv::Mat tiltedPlane(const tracker::Camera& camera, const Eigen::Vector3d& normal) {
    cv::Mat metres(480, 640, CV_32FC1);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            const Eigen::Vector3d ray = rayOf(camera, x, y);
            // The factor -2 / (n . ray) puts the point on the plane, and multiplying by the ray's
            // z turns it into a depth. For the normal (0, 0, -1) this is 2 m at each pixel. The
            // normal must face the camera along each ray, or the depth turns negative.
            metres.at<float>(y, x) = static_cast<float>(-2.0 / normal.dot(ray) * ray.z());
        }
    }
    return metres;
}

TEST(DepthFrame, PointCloudOfAPlaneHasItsNormal) {
    CloudSetup s(true);
    const Eigen::Vector3d normal = Eigen::Vector3d(0.3, -0.2, -1.0).normalized();
    s.frame->setDepthBitmap(bitmapOf(tiltedPlane(*s.camera, normal)), nullptr);
    const auto cloud = s.frame->getPointCloud();
    ASSERT_FALSE(cloud->positions.empty());
    ASSERT_EQ(cloud->normals.size(), cloud->positions.size());
    // Sampled every 5 pixels: 128 x 96 samples, all within range.
    EXPECT_EQ(cloud->positions.size(), 128u * 96u);
    double worstDegrees = 0;
    for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
        EXPECT_NEAR(normal.dot(cloud->positions[i].cast<double>()), -2.0, 1e-4);
        // Facing the camera: the plane's normal pointing towards the origin.
        const double c = std::clamp(cloud->normals[i].cast<double>().dot(normal), -1.0, 1.0);
        // The clamp above matters here: a product rounded to just over 1 would make acos return
        // NaN, and std::max would then keep the old value and hide the bad sample.
        worstDegrees = std::max(worstDegrees, std::acos(c) * 180.0 / M_PI);
    }
    EXPECT_LT(worstDegrees, 0.5);
    // The cloud's centre has to be the plain mean of its points.
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const auto& p : cloud->positions)
        mean += p;
    EXPECT_TRUE(cloud->centre.isApprox(mean / cloud->positions.size(), 1e-4f));
}

// All three spots sit on multiples of 5, so the sampling hits them. The 5 x 5 block spans 200 to
// 204 and holds a single sample, at its corner. Within distance 2 of that corner the block has the
// offsets (1, 0), (0, 1), (1, 1), (2, 0) and (0, 2), which are the five neighbours.
TEST(DepthFrame, CloudDropsIsolatedPointsAndKeepsItsRange) {
    CloudSetup s(true);
    cv::Mat depth(480, 640, CV_32FC1, cv::Scalar(0));
    depth.at<float>(100, 100) = 2.0f;             // isolated
    depth(cv::Rect(200, 200, 5, 5)).setTo(2.0f);  // its corner sample has 5 close neighbours
    depth.at<float>(300, 300) = 50.0f;            // beyond the maximum distance
    s.frame->setDepthBitmap(bitmapOf(depth), nullptr);
    const auto cloud = s.frame->getPointCloud();
    ASSERT_EQ(cloud->positions.size(), 1u);
    EXPECT_NEAR(cloud->positions[0].z(), 2.0f, 1e-6f);

    // Without normals the isolated point stays, but the one at 50 m is still dropped: the range
    // limit holds in both modes.
    CloudSetup plain(false);
    plain.frame->setDepthBitmap(bitmapOf(depth), nullptr);
    EXPECT_EQ(plain.frame->getPointCloud()->positions.size(), 2u);  // (100, 100) and (200, 200)
    EXPECT_TRUE(plain.frame->getPointCloud()->normals.empty());
}

TEST(DepthFrame, CloudIsCachedAndRebuiltForNewDepth) {
    CloudSetup s(false);
    const cv::Mat near(480, 640, CV_32FC1, cv::Scalar(1.0f));
    s.frame->setDepthBitmap(bitmapOf(near), nullptr);
    const auto first = s.frame->getPointCloud();
    EXPECT_EQ(s.frame->getPointCloud(), first);
    // A copy of the values, because comparing the shared cloud with itself later could not reveal
    // that it was overwritten in place.
    const std::vector<Eigen::Vector3f> firstPositions = first->positions;

    // A new depth bitmap without a new setup: the cloud follows the new depth,
    // and the cloud handed out before keeps its points.
    const cv::Mat far(480, 640, CV_32FC1, cv::Scalar(3.0f));
    s.frame->setDepthBitmap(bitmapOf(far), nullptr);
    const auto second = s.frame->getPointCloud();
    ASSERT_FALSE(second->positions.empty());
    EXPECT_NEAR(second->positions[0].z(), 3.0f, 1e-6f);
    EXPECT_EQ(first->positions, firstPositions);

    // A new use starts from no depth.
    s.frame->setup(640, 480, 1.0, true, s.camera, s.camera, std::nullopt, std::nullopt);
    EXPECT_FALSE(s.frame->hasDepth());
    EXPECT_TRUE(s.frame->getPointCloud()->positions.empty());
}

// Two threads ask for a cloud that is not built yet and must end up with the same object. The
// setup is made anew in each round, as a filled cache would leave nothing to race for.
TEST(DepthFrame, ConcurrentFirstCloudRequestsShareOneBuild) {
    for (int round = 0; round < 20; ++round) {
        CloudSetup s(true);
        s.frame->setDepthBitmap(bitmapOf(tiltedPlane(*s.camera, Eigen::Vector3d(0, 0, -1.0))),
                                nullptr);
        std::shared_ptr<const util::PointCloud> a, b;
        std::thread other([&] { a = s.frame->getPointCloud(); });
        b = s.frame->getPointCloud();
        // The other thread writes a, so it may be read only after the join.
        other.join();
        ASSERT_EQ(a, b);
        ASSERT_EQ(a->positions.size(), 128u * 96u);
        ASSERT_EQ(a->normals.size(), a->positions.size());
    }
}

// Two views of a random texture, the right one shifted by 16 pixels.
TEST(DepthFrameFactory, AttachesStereoDepthToTheFirstFrameOfAPair) {
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    const Eigen::Matrix4d q =
        tracker::StereoRectifier::create(640, 480, d, d, test_support::rigTransforms(2), {})
            ->getDisparityToDepth();
    // The crops start at columns 16 and 32 and are 640 wide, so the right one ends at 672 and fits
    // into 700. Texture column X appears at X - 16 on the left and X - 32 on the right, a
    // disparity of 16.
    cv::Mat texture(480, 700, CV_8UC1);
    cv::randu(texture, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.0);
    auto left = tracker::Frame::create(), right = tracker::Frame::create();
    left->image = bitmapOf(texture(cv::Rect(16, 0, 640, 480)));
    right->image = bitmapOf(texture(cv::Rect(32, 0, 640, 480)));
    left->camera = right->camera = tracker::buildCamera(d, 640, 480);
    const auto factory = tracker::DepthFrameFactory::create({});

    factory->attachStereoDepth({{left.get(), right.get()}});
    EXPECT_EQ(left->depthFrame, nullptr);  // no matrix yet
    left->disparityToDepth = q;
    factory->attachStereoDepth({{left.get(), right.get()}});
    ASSERT_NE(left->depthFrame, nullptr);
    EXPECT_EQ(right->depthFrame, nullptr);
    // Focal length times baseline over disparity is 500 x 0.1 / 16 = 3.125 m. The pixel is the
    // principal point, where distance and depth along z agree. The tolerance of 0.02 m allows a
    // disparity error of about 0.1 pixel.
    EXPECT_NEAR(left->depthFrame->getDepthAt(Eigen::Vector2f(320, 240)), 500 * 0.1 / 16, 0.02);
    EXPECT_EQ(left->depthFrame->getColourCamera(), left->camera);

    const auto attached = left->depthFrame;
    // A frame that already has its depth keeps the same object when the factory runs again.
    factory->attachStereoDepth({{left.get(), right.get()}});
    EXPECT_EQ(left->depthFrame, attached);
}

}  // namespace
