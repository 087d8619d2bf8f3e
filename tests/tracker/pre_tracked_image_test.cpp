/*
 * Tests images whose features are given with ids and positions, so that tracking is a lookup
 * instead of a search in pixels. A query point is matched by position to a feature of the previous
 * image, and its id then gives the point in the current one. Tracking also uses up ids, and later
 * detection on that image offers what remains, so the order of calls matters. A stereo secondary
 * answers with the second point of the primary's feature, a depth secondary by projecting through
 * the depth.
 */
#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::monoTransforms;
using test_support::pinholeCamera;
using tracker::Feature;
using tracker::Image;

Feature feature(int id, float x, float y, float sx = -1, float sy = -1) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    f.point[1] = {sx, sy};
    return f;
}

struct Tracked {
    Image::Points points;
    std::vector<std::int32_t> statuses;
};

// Changes current as well as reading it: ids found here are no longer offered by its
// detectFeatures.
Tracked track(Image& current, Image& previous, const Image::Points& points) {
    Tracked t;
    current.trackFeatures(previous, points, t.points, t.statuses, false, -1);
    return t;
}

TEST(PreTrackedImage, TracksByIdAndDetectsWhatIsLeft) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::PreTrackedFactory::create({});
    auto previous = factory->createPreTracked(
        640, 480, {feature(1, 10, 10), feature(2, 20, 20), feature(3, 30, 30)}, camera,
        monoTransforms());
    // Id 2 is given twice: the last record wins.
    auto current = factory->createPreTracked(
        640, 480, {feature(1, 11, 12), feature(2, 0, 0), feature(2, 21, 22), feature(4, 40, 40)},
        camera, monoTransforms());
    EXPECT_TRUE(current->isPreTracked());
    EXPECT_FALSE(current->supportsEpipolarCheck());
    EXPECT_TRUE(current->differsFrom(*previous));

    // (10, 10) is id 1 in the previous image and leads to (11, 12) in the current one. (30, 30) is
    // id 3, which the current image lacks, and (5, 5) belongs to no feature; both are lost and
    // keep their input position.
    const Tracked t = track(*current, *previous, {{10, 10}, {20, 20}, {30, 30}, {5, 5}});
    const Image::Points expectPoints = {{11, 12}, {21, 22}, {30, 30}, {5, 5}};
    const std::vector<std::int32_t> expectStatuses = {tracker::kStatusTracked,
                                                      tracker::kStatusTracked, tracker::kStatusLost,
                                                      tracker::kStatusLost};
    ASSERT_EQ(t.points.size(), expectPoints.size());
    for (std::size_t i = 0; i < expectPoints.size(); ++i) {
        EXPECT_EQ(t.points[i].x, expectPoints[i].x) << i;
        EXPECT_EQ(t.points[i].y, expectPoints[i].y) << i;
    }
    EXPECT_EQ(t.statuses, expectStatuses);

    // Only id 4 is left untracked.
    Image::Points detected;
    current->detectFeatures({}, 10, detected, nullptr);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].x, 40.0f);
    // Uses up id 4 as well, through a previous image that lives for this call alone. The next
    // detection must then clear the point still held in detected.
    track(*current,
          *factory->createPreTracked(640, 480, {feature(4, 1, 1)}, camera, monoTransforms()),
          {{1, 1}});
    current->detectFeatures({}, 10, detected, nullptr);
    EXPECT_TRUE(detected.empty());
}

TEST(PreTrackedImage, DetectionOrderIsSeededPerImage) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::PreTrackedFactory::create({});
    std::vector<Feature> features;
    // x equals the id, so comparing x alone reveals the order.
    for (int i = 0; i < 30; ++i)
        features.push_back(feature(i, static_cast<float>(i), 2.0f * i));
    auto a = factory->createPreTracked(640, 480, features, camera, monoTransforms());
    auto b = factory->createPreTracked(640, 480, features, camera, monoTransforms());
    Image::Points first, second, again;
    a->detectFeatures({}, 0, first, nullptr);
    b->detectFeatures({}, 0, second, nullptr);
    // A second call on the same image must give a new order, while a fresh image with equal input
    // repeats the first one. The limit 0 returns all 30 features.
    a->detectFeatures({}, 0, again, nullptr);
    ASSERT_EQ(first.size(), 30u);
    bool sameOrder = true, sameAgain = true, shuffled = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        sameOrder &= first[i].x == second[i].x;
        sameAgain &= first[i].x == again[i].x;
        shuffled |= first[i].x != static_cast<float>(i);
    }
    EXPECT_TRUE(sameOrder);
    EXPECT_FALSE(sameAgain);
    EXPECT_TRUE(shuffled);
}

TEST(PreTrackedImage, StereoSecondaryAndBlankBitmaps) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::PreTrackedFactory::create({});
    const auto transforms = test_support::rigTransforms(2);
    auto [primary, stereo] = factory->createPreTrackedStereo(
        640, 480, {feature(7, 100, 50, 90, 50), feature(8, 200, 60, 185, 61)}, camera, camera,
        nullptr, nullptr, transforms);
    // The queries reverse the order of the features, so results have to follow the queries: (200,
    // 60) is id 8 and gives its second point (185, 61).
    const Tracked t = track(*stereo, *primary, {{200, 60}, {100, 50}, {1, 1}});
    ASSERT_EQ(t.points.size(), 3u);
    EXPECT_EQ(t.points[0].x, 185.0f);
    EXPECT_EQ(t.points[1].x, 90.0f);
    EXPECT_EQ(t.statuses, (std::vector<std::int32_t>{1, 1, 3}));

    // Without input images there is no shared bitmap, yet getBitmap still hands out a black one of
    // the frame's width.
    for (Image* image : {primary.get(), stereo.get()}) {
        EXPECT_FALSE(image->hasBitmap());
        EXPECT_EQ(image->getSharedBitmap(), nullptr);
        EXPECT_EQ(image->getBitmap().getWidth(), 640);
        EXPECT_EQ(cv::countNonZero(image->getBitmap().getMat()), 0);
        EXPECT_EQ(image->getCameraIndex(), 0);
    }
    Image::Points out;
    // The secondary refuses to detect. Tracking the primary from the secondary fails even with no
    // points, so the kind of image is checked whatever the input.
    EXPECT_EQ(test_support::messageOf([&] { stereo->detectFeatures({}, 0, out, nullptr); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPreTrackedSecondaryDetect));
    std::vector<std::int32_t> statuses;
    EXPECT_EQ(test_support::messageOf(
                  [&] { primary->trackFeatures(*stereo, {}, out, statuses, false, -1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckPreTrackedImageKind));

    // With bitmaps: the grey images of the inputs.
    const cv::Mat photo = test_support::samplePhoto640x480();
    const auto colour = test_support::rgbPhoto(photo);
    auto [withBitmap, second] = factory->createPreTrackedStereo(
        640, 480, {}, camera, camera, colour.get(), colour.get(), transforms);
    EXPECT_TRUE(withBitmap->hasBitmap());
    EXPECT_EQ(withBitmap->getBitmap().getChannelCount(), 1);
    // Both sides were given the same colour image but must not share one grey bitmap.
    EXPECT_NE(withBitmap->getSharedBitmap(), second->getSharedBitmap());
}

TEST(PreTrackedImage, DepthSecondaryTransfersThroughTheDepth) {
    const auto camera = pinholeCamera(500, 640, 480);
    const auto factory = Image::PreTrackedFactory::create({});
    // 2000 units at a scale of 0.001 make 2 m at every pixel.
    const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(2000));
    const auto depthBitmap = test_support::bitmapCopy(depth);
    auto [primary, second] = factory->createPreTrackedWithDepth(
        640, 480, {feature(1, 320, 240)}, camera, nullptr, depthBitmap.get(), 0.001, true,
        test_support::rigTransforms(2));
    ASSERT_TRUE(primary->hasDepth());
    EXPECT_DOUBLE_EQ(primary->getDepthScale(), 0.001);
    EXPECT_DOUBLE_EQ(second->getDepthScale(), 1.0);
    // 10 cm baseline at 2 m: 25 pixels of disparity.
    const Tracked t = track(*second, *primary, {{320, 240}});
    EXPECT_EQ(t.statuses, (std::vector<std::int32_t>{tracker::kStatusTracked}));
    // The feature was given no second point, so 320 - 500 * 0.1 / 2 = 295 has to come from the
    // depth.
    EXPECT_NEAR(t.points[0].x, 295.0f, 1e-3f);
    EXPECT_NEAR(t.points[0].y, 240.0f, 1e-3f);
}

}  // namespace
