// Images stay usable after their factory, and second views after their
// primary, are released. Run under the sanitizer build, these cases catch any
// image that still points into released data.

#include <gtest/gtest.h>

#include "tests/tracker/fake_frontend.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "tracker/images/depth_frame.hpp"

namespace {

using test_support::bitmapCopy;
using test_support::monoTransforms;
using test_support::photo;
using test_support::pinholeCamera;
using tracker::Image;

// Detection, tracking and pixel access on images whose factory is gone.
void exercise(Image& previous, Image& current) {
    // The assertions check that every point gets a status, but not its value, so the helper suits
    // any pair of images. Detection fills points before tracking reads them.
    Image::Points points, out;
    previous.detectFeatures({}, 20, points, nullptr);
    std::vector<std::int32_t> statuses;
    current.trackFeatures(previous, points, out, statuses, false, -1);
    EXPECT_EQ(statuses.size(), points.size());
    EXPECT_EQ(current.getBitmap().getWidth(), 640);
    EXPECT_NE(current.getCamera(), nullptr);
}

// Each input bitmap is a temporary that dies at the end of its statement, so the images must own
// their pixels as well as survive their factory.
TEST(ImageLifetime, PlainImagesOutliveTheirFactory) {
    const auto camera = pinholeCamera(500, 640, 480);
    odometry::Parameters p;
    // Without this flag computeStereoDepth on the pair below would throw instead of producing
    // depth.
    p.tracker.alreadyRectified = true;
    p.tracker.subPixelMaxIterations = 5;
    auto factory = Image::Factory::create(p);
    std::unique_ptr<Image> a =
        factory->createImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    std::unique_ptr<Image> b = factory->createImage(
        *bitmapCopy(test_support::translated(photo(), 1, 1)), camera, 0, monoTransforms());
    auto stereoFactory = Image::Factory::create(p);
    auto [left, right] = stereoFactory->createStereo(
        *bitmapCopy(photo()), *bitmapCopy(photo()), camera, camera, test_support::rigTransforms(2));
    // Both factories go before any detection, tracking or stereo matching has run, so whatever
    // those steps need must be kept alive by the images themselves.
    factory.reset();
    stereoFactory.reset();
    exercise(*a, *b);
    EXPECT_TRUE(b->differsFrom(*a));
    left->computeStereoDepth(*right);
    EXPECT_TRUE(left->hasDepth());
    EXPECT_NE(left->getPointCloud(), nullptr);
    cv::Mat colours;
    left->drawVisualization(colours, 3);

    // A depth frame handed out outlives its image too.
    const std::shared_ptr<tracker::DepthFrame> depth = left->getDepthFrame();
    // The depth frame was fetched while left existed; from here its own shared pointer is all that
    // holds it. Identical pictures have zero disparity, so no finite depth can be expected below
    // and the bound is loose.
    left.reset();
    right.reset();
    EXPECT_GE(depth->getDepthAt(Eigen::Vector2f(320, 240)), -1.0f);
}

TEST(ImageLifetime, RgbdSecondaryOutlivesItsPrimaryAndFactory) {
    const auto camera = pinholeCamera(500, 640, 480);
    auto factory = Image::RGBDFactory::create({}, {Eigen::Matrix4d::Identity()});
    // This bitmap lives to the end of the test and serves both frames, unlike the colour inputs,
    // which are temporaries.
    const auto depth = bitmapCopy(cv::Mat(480, 640, CV_16UC1, cv::Scalar(1000)));
    auto [p0, s0] = factory->createRgbd(camera, *bitmapCopy(photo()), nullptr, *depth, 0.001,
                                        {Eigen::Matrix4d::Identity()});
    auto [p1, s1] =
        factory->createRgbd(camera, *bitmapCopy(test_support::translated(photo(), 1, 0)), nullptr,
                            *depth, 0.001, {Eigen::Matrix4d::Identity()});
    factory.reset();
    exercise(*p0, *p1);
    Image::Points out;
    std::vector<std::int32_t> statuses;
    // The secondary is tracked against its own primary, from one point at the image centre, after
    // the factory has gone.
    s1->trackFeatures(*p1, {{320, 240}}, out, statuses, false, -1);
    EXPECT_EQ(statuses[0], tracker::kStatusTracked);
    // Only the first frame's primary is released. Its secondary must still give its size, pixels,
    // shared bitmap and drawing.
    p0.reset();
    EXPECT_EQ(s0->getBitmap().getWidth(), 640);
    EXPECT_EQ(dynamic_cast<tracker::CpuImage&>(*s0).getMat().cols, 640);
    EXPECT_NE(s0->getSharedBitmap(), nullptr);
    cv::Mat drawn;
    s0->drawVisualization(drawn, 0);
}

TEST(ImageLifetime, PreTrackedImagesOutliveTheirFactoryAndPrimary) {
    const auto camera = pinholeCamera(500, 640, 480);
    auto factory = Image::PreTrackedFactory::create({});
    tracker::Feature f;
    f.id = 3;
    // One feature seen by both cameras: x is 100 in the first and 90 in the second, so the result
    // of tracking shows which camera's point was used.
    f.point[0] = {100, 100};
    f.point[1] = {90, 100};
    auto previous = factory->createPreTracked(640, 480, {f}, camera, monoTransforms());
    auto [primary, stereo] = factory->createPreTrackedStereo(
        640, 480, {f}, camera, camera, nullptr, nullptr, test_support::rigTransforms(2));
    factory.reset();
    Image::Points out;
    std::vector<std::int32_t> statuses;
    primary->trackFeatures(*previous, {{100, 100}}, out, statuses, false, -1);
    EXPECT_EQ(statuses[0], tracker::kStatusTracked);
    Image::Points keep = {{100, 100}};
    primary.reset();
    // The previous image holds the feature at (100, 100), and the stereo image must answer with
    // its own 90 although its primary is gone. The pixels are all zero, so the answer cannot come
    // from matching pictures.
    stereo->trackFeatures(*previous, keep, out, statuses, false, -1);
    EXPECT_EQ(out[0].x, 90.0f);
    EXPECT_EQ(cv::countNonZero(dynamic_cast<tracker::CpuImage&>(*stereo).getMat()), 0);
}

TEST(ImageLifetime, FrontendImagesKeepTheFrontEnd) {
    // The log is declared first so that it outlives the front end, whose destruction is recorded
    // in it.
    test_support::FakeFrontend::Log log;
    auto factory =
        Image::FrontendFactory::create(std::make_unique<test_support::FakeFrontend>(log), {});
    const auto camera = pinholeCamera(500, 640, 480);
    auto a = factory->createFrontendImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    auto b = factory->createFrontendImage(*bitmapCopy(photo()), camera, 0, monoTransforms());
    factory.reset();
    EXPECT_FALSE(log.destroyed);
    exercise(*a, *b);
    EXPECT_EQ(log.trackCalls, 1);
    // The front end was still alive after factory.reset(), so the images hold it; it must be gone
    // once both are released.
    a.reset();
    b.reset();
    EXPECT_TRUE(log.destroyed);
}

}  // namespace
