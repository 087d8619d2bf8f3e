/*
 * Checks the image pyramid from its level sizes to its pixels. Sizes are compared with a fixed
 * table, and the built levels with OpenCV resizes made here from the level before. The same
 * pyramid is then built again and drawn, so the drawing has to show the second image. A pyramid
 * with no levels can be created, but building it throws.
 */
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "slam/descriptors/image_pyramid.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/tracker/sample_images.hpp"

namespace {

using test_support::errorOf;

TEST(ImagePyramid, LevelSizesAt640x480) {
    // Each size is the full size divided by 1.2 to the power of the level, then rounded, not the
    // rounded size before it divided again. Level 4 shows the difference: 480 / 2.0736 = 231.5
    // gives 231 rows, while 278 / 1.2 would give 232.
    const std::vector<cv::Size> expected = {{640, 480}, {533, 400}, {444, 333}, {370, 278},
                                            {309, 231}, {257, 193}, {214, 161}, {179, 134}};
    EXPECT_EQ(slam::pyramidLevelSizes(640, 480, 8, 1.2f), expected);
    const auto pyramid = slam::createImagePyramid(640, 480, odometry::ParametersSlam());
    ASSERT_EQ(pyramid->levelCount(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(pyramid->level(i).size(), expected[i]) << i;
    EXPECT_EQ(errorOf<std::out_of_range>([&] { pyramid->level(8); }), "invalid vector subscript");
    // Tiny images keep at least one pixel per side.
    EXPECT_EQ(slam::pyramidLevelSizes(2, 1, 3, 2.0f),
              (std::vector<cv::Size>{{2, 1}, {1, 1}, {1, 1}}));
}

TEST(ImagePyramid, EachLevelIsTheBilinearShrinkOfThePrevious) {
    const cv::Mat image = test_support::samplePhoto640x480();
    odometry::ParametersSlam p;
    p.orbPyramidLevels = 4;
    p.orbScaleFactor = 1.5f;
    const auto pyramid = slam::createImagePyramid(640, 480, p);
    pyramid->build(image);
    EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
    for (std::size_t i = 1; i < 4; ++i) {
        cv::Mat expected;
        // The source is the pyramid's own previous level, not the full image. Interpolating
        // straight from level 0 would give other pixels, and the comparison allows no difference
        // at all.
        cv::resize(pyramid->level(i - 1), expected, pyramid->level(i).size(), 0, 0,
                   cv::INTER_LINEAR);
        EXPECT_EQ(cv::norm(pyramid->level(i), expected, cv::NORM_INF), 0.0) << i;
    }
    // Building again reuses the level buffers.
    const uchar* level2 = pyramid->level(2).data;
    // The inverted picture has the same size but other content, so an unchanged data pointer means
    // the buffer was written again rather than replaced.
    pyramid->build(255 - image);
    EXPECT_EQ(pyramid->level(2).data, level2);

    // Each level overwrites the top-left corner of the picture.
    const cv::Mat drawn = pyramid->drawLevels();
    ASSERT_EQ(drawn.size(), image.size());
    // With factor 1.5 the levels measure 640x480, 427x320, 284x213 and 190x142. The three regions
    // checked are each covered last by a different level: the corner by level 3, the strip right
    // of column 190 by level 2, and the rectangle at (600, 400) by level 0 alone.
    const cv::Size smallest = pyramid->level(3).size();
    EXPECT_EQ(cv::norm(drawn(cv::Rect(cv::Point(0, 0), smallest)), pyramid->level(3), cv::NORM_INF),
              0.0);
    const cv::Rect ofLevel2(smallest.width, 0, pyramid->level(2).cols - smallest.width, 10);
    EXPECT_EQ(cv::norm(drawn(ofLevel2), pyramid->level(2)(ofLevel2), cv::NORM_INF), 0.0);
    const cv::Rect ofLevel0(600, 400, 40, 80);
    EXPECT_EQ(cv::norm(drawn(ofLevel0), pyramid->level(0)(ofLevel0), cv::NORM_INF), 0.0);
}

TEST(ImagePyramid, WithoutLevelsBuildFails) {
    odometry::ParametersSlam p;
    p.orbPyramidLevels = 0;
    const auto pyramid = slam::createImagePyramid(64, 48, p);
    EXPECT_EQ(pyramid->levelCount(), 0u);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { pyramid->build(cv::Mat(48, 64, CV_8UC1)); }),
              "invalid vector subscript");
}

}  // namespace
