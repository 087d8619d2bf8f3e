/*
 * Checks the ORB detector in two layers: first its building blocks against worked tables and
 * OpenCV, then whole detections on photographs. The detector tests build a second pyramid with the
 * same parameters, because positions come back in level 0 pixels and have to be divided by the
 * level's scale to find the pixels they were measured on. Angles and descriptors are then
 * recomputed there and compared exactly. Merging is checked by running the same photograph with
 * and without a merge radius and matching the detections by level and descriptor bytes.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/image_pyramid.hpp"
#include "slam/descriptors/orb_features.hpp"
#include "tests/tracker/sample_images.hpp"

namespace {

namespace orb = slam::orb;

// The field holds the bit pattern of a float, so the bytes are copied. A cast would convert the
// integer's value instead and give a meaningless angle.
float angleOf(const slam::DescriptorRef& d) {
    float angle;
    std::memcpy(&angle, &d.angleBits, sizeof(angle));
    return angle;
}

// The power is taken in double from the float 1.2f and rounded to float only at the end, so the
// scale keeps float's rounding of 1.2. Level 2 gives about 1.44.
float levelScale(int level) {
    return static_cast<float>(std::pow(static_cast<double>(1.2f), level));
}

// The opencv-doc photographs of the sample-image helpers, 640 x 480 grey.
std::vector<cv::Mat> photographs() {
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    return {test_support::samplePhoto640x480(), aloe.left, aloe.right};
}

// The parameters come by value because the descriptor type is overwritten here, whatever the
// caller passed. The budget is 500 key points. The detector is gone when this returns, so callers
// rely on the result alone for the descriptor bytes they read.
slam::SingleCameraDescriptorSource detectOwnOrb(const cv::Mat& image,
                                                odometry::Parameters parameters = {}) {
    parameters.slam.descriptorType = 0;
    const auto descriptors = slam::createDescriptors(parameters.slam);
    const auto detector = descriptors->createDetector(image.cols, image.rows, 500, parameters);
    slam::SingleCameraDescriptorSource out;
    detector->detect(image, out);
    return out;
}

TEST(OrbFeatures, UmaxTable) {
    // Entry v is the half-width of row v in a disc of radius 15. The table is symmetric about the
    // diagonal: rows 0 to 3 reach 15, so row 15 reaches 3, and rows up to 6 reach at least 14, so
    // row 14 reaches 6.
    const orb::Umax expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    EXPECT_EQ(orb::umaxTable(), expected);
}

TEST(OrbFeatures, LevelBudgetsAndSpacingAt640x480) {
    // Level 1 has 533 x 400 = 213200 pixels, which gives 112.1 and so 112. Levels 1 to 7 add up to
    // 336, and level 0 takes the remaining 164, more than its own share of 161, so truncation
    // loses none of the budget.
    const std::vector<cv::Size> sizes = slam::pyramidLevelSizes(640, 480, 8, 1.2f);
    // Levels 1 to 7 by area (500 / 950532 per pixel, truncated), level 0 the rest.
    EXPECT_EQ(orb::levelBudgets(sizes, 500), (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));
    EXPECT_EQ(orb::levelBudgets(sizes, 0), (std::vector<int>(8, 0)));
    EXPECT_EQ(orb::levelBudgets({{640, 480}}, 500), (std::vector<int>{500}));
    struct Case {
        int rows;
        int minDistance;
    };
    // The spacing is the rows times 0.023, rounded, and at least 2: 109 rows give 2.507 and so 3,
    // 108 give 2.484 and so 2, and 43 rows give 0.99 but still 2.
    for (const Case& c : {Case{480, 11}, Case{400, 9}, Case{134, 3}, Case{109, 3}, Case{108, 2},
                          Case{43, 2}, Case{1, 2}})
        EXPECT_EQ(orb::levelMinDistance(c.rows, 0.023f), c.minDistance) << c.rows;
}

TEST(OrbFeatures, BorderOfThePatch) {
    struct Case {
        float x, y;
        bool kept;
    };
    // The cases sit on both sides of the limits. In x, 18.6 counts as 19 and is kept while 18.4
    // counts as 18 and is not; at the far side 620.4 is kept and 620.5 is already out. The rows
    // follow the same rule against 480, so 460 is kept and 461 is not.
    const Case cases[] = {
        {18.6f, 100.0f, true},   {18.4f, 100.0f, false},  {100.0f, 18.6f, true},
        {100.0f, 18.4f, false},  {620.0f, 100.0f, true},  {620.4f, 100.0f, true},
        {620.5f, 100.0f, false}, {621.0f, 100.0f, false}, {100.0f, 460.0f, true},
        {100.0f, 461.0f, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orb::keepsCorner(c.x, c.y, 640, 480), c.kept) << c.x << ", " << c.y;
}

TEST(OrbFeatures, IntensityCentroidAngles) {
    // A bright half-plane points the centroid at it.
    struct Case {
        cv::Rect bright;
        float angle;
    };
    // Angles are in degrees with y pointing down the image, so a bright lower half gives 90 and a
    // bright upper half 270.
    const Case cases[] = {
        {{50, 0, 50, 100}, 0.0f},
        {{0, 50, 100, 50}, 90.0f},
        {{0, 0, 50, 100}, 180.0f},
        {{0, 0, 100, 50}, 270.0f},
    };
    for (const Case& c : cases) {
        cv::Mat image(100, 100, CV_8UC1, cv::Scalar(20));
        image(c.bright).setTo(200);
        // The patch is symmetric along the edge of the bright half, so the moment in that
        // direction cancels and only the one across the edge is left.
        EXPECT_NEAR(orb::intensityCentroidAngle(image, 50, 50, orb::umaxTable()), c.angle, 0.5)
            << c.angle;
    }
    // OpenCV's ORB orients the key points it finds at full size the same way.
    const cv::Mat photo = test_support::samplePhoto640x480();
    std::vector<cv::KeyPoint> keyPoints;
    // A single level means the key points lie on pixels of the photograph itself, so their angles
    // can be compared without any rescaling.
    cv::ORB::create(300, 1.2f, 1)->detect(photo, keyPoints);
    ASSERT_GT(keyPoints.size(), 200u);
    for (const cv::KeyPoint& k : keyPoints)
        EXPECT_EQ(
            orb::intensityCentroidAngle(photo, cvRound(k.pt.x), cvRound(k.pt.y), orb::umaxTable()),
            k.angle);
}

// Our descriptors, at our key points and angles on our level images, are
// those OpenCV's ORB computes there.
TEST(OrbDetector, DescriptorsBitIdenticalToOpenCvOrb) {
    // One level only: each of our level images is handed over as if it were a full picture, and
    // OpenCV must not shrink it again.
    const cv::Ptr<cv::ORB> reference =
        cv::ORB::create(500, 1.2f, 1, orb::kBorder, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::size_t total = 0, identical = 0;
    std::vector<int> perLevel(8, 0);
    for (const cv::Mat& image : photographs()) {
        // The pointers collected in `ours` lead into this result, so it has to outlive the
        // comparison for its photograph.
        const slam::SingleCameraDescriptorSource out = detectOwnOrb(image);
        ASSERT_GT(out.size(), 300u);
        const auto pyramid = slam::createImagePyramid(640, 480, odometry::ParametersSlam());
        pyramid->build(image);
        // Key points by level, at level pixels, with the index of their descriptor.
        std::vector<std::vector<cv::KeyPoint>> byLevel(8);
        std::vector<const std::uint8_t*> ours;
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (const slam::DescriptorRef& d : out.get(i)) {
                ASSERT_GE(d.level, 0);
                ASSERT_LT(d.level, 8);
                const float s = levelScale(d.level);
                const float x = out.keyPoint(i).x / s, y = out.keyPoint(i).y / s;
                // FAST corners sit on pixels: the level position is whole.
                ASSERT_NEAR(x, std::round(x), 1e-3) << i;
                ASSERT_NEAR(y, std::round(y), 1e-3) << i;
                // The class id carries the index into `ours`, so a descriptor is still found if
                // OpenCV reorders the key points. The octave is 0 because the level image is
                // passed as the full picture, and the angle is ours, so only the descriptor
                // computation is compared.
                cv::KeyPoint k(std::round(x), std::round(y), 31.0f, angleOf(d), 0.0f, 0,
                               static_cast<int>(ours.size()));
                byLevel[d.level].push_back(k);
                ours.push_back(d.data);
                ++perLevel[d.level];
            }
        }
        for (int l = 0; l < 8; ++l) {
            // A copy, because compute() may remove key points from the vector it is given. The
            // size check afterwards compares with the untouched list.
            std::vector<cv::KeyPoint> keyPoints = byLevel[l];
            if (keyPoints.empty())
                continue;
            cv::Mat expected;
            reference->compute(pyramid->level(l), keyPoints, expected);
            ASSERT_EQ(keyPoints.size(), byLevel[l].size()) << "OpenCV dropped key points";
            for (std::size_t k = 0; k < keyPoints.size(); ++k) {
                ++total;
                identical += std::memcmp(expected.ptr(static_cast<int>(k)),
                                         ours[keyPoints[k].class_id], 32) == 0;
            }
        }
    }
    // Printed before the check, so the share of identical descriptors shows whether or not the
    // test passes.
    std::printf("own ORB descriptors identical to OpenCV ORB's: %zu of %zu (%.2f %%)\n", identical,
                total, 100.0 * identical / total);
    EXPECT_EQ(identical, total);
    // Without this a level that never produced a key point would go uncompared and unnoticed.
    for (int l = 0; l < 8; ++l)
        EXPECT_GT(perLevel[l], 0) << "no key point on level " << l;
}

TEST(OrbDetector, KeyPointsInLevelZeroPixelsWithLevelTags) {
    const cv::Mat image = test_support::samplePhoto640x480();
    const slam::SingleCameraDescriptorSource out = detectOwnOrb(image);
    const auto pyramid = slam::createImagePyramid(640, 480, odometry::ParametersSlam());
    pyramid->build(image);
    const orb::Umax umax = orb::umaxTable();
    // The budget is an upper bound; a picture may yield fewer corners.
    EXPECT_LE(out.size(), 500u);
    EXPECT_EQ(out.getDescriptorSize(), 32u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const slam::DescriptorKeyPoint& k = out.keyPoint(i);
        EXPECT_FALSE(k.hasResponse || k.hasSize || k.hasAngle);
        const std::vector<slam::DescriptorRef> d = out.get(i);
        ASSERT_EQ(d.size(), 1u);  // no merging by default
        const cv::Mat& level = pyramid->level(static_cast<std::size_t>(d[0].level));
        const float s = levelScale(d[0].level);
        // Dividing by the scale leaves a small float error, so the coordinate is rounded back to
        // the whole pixel the corner was found at. Truncating could land one pixel short.
        const int cx = static_cast<int>(std::lround(k.x / s));
        const int cy = static_cast<int>(std::lround(k.y / s));
        EXPECT_TRUE(orb::keepsCorner(static_cast<float>(cx), static_cast<float>(cy), level.cols,
                                     level.rows));
        // The angle is the one measured at its own level.
        EXPECT_EQ(angleOf(d[0]), orb::intensityCentroidAngle(level, cx, cy, umax));
    }
}

TEST(OrbDetector, MergeRadiusJoinsDetectionsAcrossLevels) {
    const cv::Mat image = test_support::samplePhoto640x480();
    const slam::SingleCameraDescriptorSource single = detectOwnOrb(image);
    odometry::Parameters parameters;
    // The radius is in level 0 pixels, the unit of the key point positions compared below.
    parameters.slam.orbMergeRadius = 3.0f;
    const slam::SingleCameraDescriptorSource merged = detectOwnOrb(image, parameters);
    // The same detections, fewer key points.
    EXPECT_EQ(merged.descriptorTotal(), single.descriptorTotal());
    EXPECT_LT(merged.size(), single.size());
    // Each detection by (level, descriptor bytes) → its position.
    std::map<std::tuple<int, std::vector<std::uint8_t>>, cv::Point2f> where;
    // The lookup needs level and bytes together to be unique: of two detections with the same key,
    // only the later position would remain.
    for (std::size_t i = 0; i < single.size(); ++i)
        for (const slam::DescriptorRef& d : single.get(i))
            where[{d.level, std::vector<std::uint8_t>(d.data, d.data + 32)}] =
                cv::Point2f(single.keyPoint(i).x, single.keyPoint(i).y);
    std::size_t acrossLevels0And1 = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const slam::DescriptorKeyPoint& k = merged.keyPoint(i);
        const std::vector<slam::DescriptorRef> d = merged.get(i);
        ASSERT_FALSE(d.empty());
        for (std::size_t j = 0; j < d.size(); ++j) {
            const auto it =
                where.find({d[j].level, std::vector<std::uint8_t>(d[j].data, d[j].data + 32)});
            ASSERT_NE(it, where.end());
            // The offset runs from the merged key point to where this detection stood on its own
            // in the run without merging.
            const float dx = it->second.x - k.x, dy = it->second.y - k.y;
            if (j == 0) {
                // The key point stays where it was first detected.
                EXPECT_EQ(it->second, cv::Point2f(k.x, k.y));
            } else {
                // The radius of 3 pixels is exclusive, compared as 9 squared pixels. Levels may
                // repeat within a key point but never go down, since detections join in level
                // order.
                EXPECT_LT(dx * dx + dy * dy, 9.0f);
                EXPECT_GE(d[j].level, d[j - 1].level);
            }
        }
        // Counts key points that join level 0 with level 1, so the test can't pass on merges
        // within a single level alone.
        if (d.size() >= 2 && d[0].level == 0 && d[1].level == 1)
            ++acrossLevels0And1;
    }
    EXPECT_GT(acrossLevels0And1, 0u);
}

TEST(OrbDetector, DebugImageShowsTheLastPyramid) {
    const cv::Mat image = test_support::samplePhoto640x480();
    odometry::Parameters parameters;
    const auto descriptors = slam::createDescriptors(parameters.slam);
    const auto detector = descriptors->createDetector(640, 480, 500, parameters);
    slam::SingleCameraDescriptorSource out;
    detector->detect(image, out);
    // Built separately from the same parameters and photograph, so its drawing must equal the
    // detector's own pixel for pixel.
    const auto pyramid = slam::createImagePyramid(640, 480, parameters.slam);
    pyramid->build(image);
    EXPECT_EQ(cv::norm(detector->debugImage(), pyramid->drawLevels(), cv::NORM_INF), 0.0);
}

}  // namespace
