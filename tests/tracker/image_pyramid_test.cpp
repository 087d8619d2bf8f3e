/*
 * Checks the image pyramids used for optical flow: their layout, their pixels and borders, and the
 * pool they come from. A factory is created from a highest level and a window size, builds a
 * pyramid from a cv::Mat or a bitmap, and exposes it through levels(), where each picture is
 * followed by its derivative. OpenCV's own pyramid builder serves as the reference. Pyramids are
 * shared pointers whose records return to the factory's pool on release, so the scope in which a
 * test holds one matters.
 */
#include "tracker/primitives/image_pyramid.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include "tests/tracker/sample_images.hpp"

namespace {

using tracker::ImagePyramid;

TEST(ImagePyramid, LevelsWithDerivatives) {
    const cv::Mat image = test_support::samplePhoto640x480();
    // A highest level of n means n + 1 levels of two matrices each: 3 gives 2 * 4 = 8, and 0 still
    // gives the full-size picture and its derivative.
    struct Case {
        int maxLevel;
        std::size_t matrices;
    };
    for (const Case& c : std::vector<Case>{{3, 8}, {0, 2}, {1, 4}}) {
        SCOPED_TRACE(c.maxLevel);
        auto factory = ImagePyramid::Factory::create({c.maxLevel, 11});
        const auto pyramid = factory->createFromMat(image);
        const auto& levels = pyramid->levels();
        ASSERT_EQ(levels.size(), c.matrices);
        // Sizes halve per level, so with a highest level of 3 the widths are 640, 320, 160 and 80.
        // The derivative has two signed 16-bit channels, one per direction.
        for (std::size_t l = 0; l < levels.size() / 2; ++l) {
            const cv::Mat& level = levels[2 * l];
            const cv::Mat& derivative = levels[2 * l + 1];
            EXPECT_EQ(level.cols, 640 >> l);
            EXPECT_EQ(level.rows, 480 >> l);
            EXPECT_EQ(level.type(), CV_8UC1);
            EXPECT_EQ(derivative.size(), level.size());
            EXPECT_EQ(derivative.type(), CV_16SC2);
        }
        // The finest level holds the image itself.
        EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
    }
}

// The factory builds the pyramid itself, into its pooled matrices; it must be
// the very pyramid cv::buildOpticalFlowPyramid makes, borders included (the
// optical flow reads them near the image edges), for every size, window and
// level count.
TEST(ImagePyramid, SameLevelsAndBordersAsTheLibrary) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    cv::Mat noise(97, 61, CV_8UC1);
    cv::randu(noise, 0, 256);
    // The photo sits 30 pixels inside a larger noise picture, so a view of it has real
    // neighbouring pixels around it that differ from a reflected border.
    cv::Mat framed(480 + 60, 640 + 60, CV_8UC1);
    cv::randu(framed, 0, 256);
    photo.copyTo(framed(cv::Rect(30, 30, 640, 480)));
    struct Case {
        std::string name;
        cv::Mat image;
        int maxLevel;
        int window;
    };
    const std::vector<Case> cases = {
        {"photo, defaults", photo, 3, 11},
        {"photo, five levels, window 21", photo, 5, 21},
        {"photo, one level", photo, 0, 11},
        {"odd size", photo(cv::Rect(3, 5, 333, 211)).clone(), 3, 11},
        {"noise, small window", noise, 4, 5},
        {"smaller than the window", photo(cv::Rect(0, 0, 13, 9)).clone(), 3, 11},
        {"tiny", photo(cv::Rect(100, 100, 4, 3)).clone(), 2, 3},
        {"constant", cv::Mat(48, 64, CV_8UC1, cv::Scalar(200)), 3, 11},
        // A view with room for the border is used in place, like the library does.
        {"view with a frame around it", framed(cv::Rect(30, 30, 640, 480)), 3, 11},
        {"view too close to the edge", framed(cv::Rect(5, 30, 640, 480)), 3, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = ImagePyramid::Factory::create({c.maxLevel, c.window});
        std::vector<cv::Mat> expected;
        // The last argument lets the library use the input's surroundings as border. It also stops
        // early once the next level would not exceed the window: 640x480 with window 21 ends at
        // 40x30, since 20x15 is too small, giving 10 matrices instead of 12.
        cv::buildOpticalFlowPyramid(c.image, expected, cv::Size(c.window, c.window), c.maxLevel,
                                    true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        // Twice: the second pyramid reuses the matrices of the first.
        for (int round = 0; round < 2; ++round) {
            // The pyramid goes out of scope at the end of each round, which is what frees its
            // record for the next one.
            const auto pyramid = factory->createFromMat(c.image);
            const std::vector<cv::Mat>& levels = pyramid->levels();
            ASSERT_EQ(levels.size(), expected.size());
            for (std::size_t k = 0; k < levels.size(); ++k) {
                SCOPED_TRACE(k);
                ASSERT_EQ(levels[k].size(), expected[k].size());
                ASSERT_EQ(levels[k].type(), expected[k].type());
                // These are copies of the matrix headers, so growing them below leaves the
                // pyramid's own views unchanged.
                cv::Mat ours = levels[k], theirs = expected[k];
                // Growing by the window on all four sides brings the border into the view.
                // adjustROI stops at the edge of the allocation, so a border that is too narrow
                // shows up as a size mismatch.
                ours.adjustROI(c.window, c.window, c.window, c.window);
                theirs.adjustROI(c.window, c.window, c.window, c.window);
                ASSERT_EQ(ours.size(), theirs.size());
                cv::Mat difference;
                // countNonZero accepts one channel only, so the two derivative channels are laid
                // side by side as twice as many columns.
                cv::absdiff(ours.reshape(1), theirs.reshape(1), difference);
                EXPECT_EQ(cv::countNonZero(difference), 0);
            }
        }
    }
}

TEST(ImagePyramid, FromBitmapAndPoolReuse) {
    cv::Mat image = test_support::samplePhoto640x480();
    // The bitmap refers to the pixels of image rather than copying them, so image has to stay
    // alive as long as it.
    const auto bitmap = util::Bitmap::createReference(image);
    auto factory = ImagePyramid::Factory::create({});
    const cv::Mat* firstData = nullptr;
    const void* record = nullptr;
    {
        const auto pyramid = factory->createFromBitmap(*bitmap);
        EXPECT_EQ(pyramid->levels().size(), 8u);
        record = pyramid.get();
        // Index 3 is the derivative of the second level. The address is that of the matrix header
        // inside the vector, so it stays the same only if the vector is kept and not reallocated.
        firstData = &pyramid->levels()[3];
    }
    // Released records are handed out again with their matrices.
    bool reused = false;
    // The pool need not return the same record at once, so a few attempts are allowed and one
    // match is enough.
    for (int i = 0; i < 5 && !reused; ++i) {
        const auto pyramid = factory->createFromBitmap(*bitmap);
        reused = pyramid.get() == record && &pyramid->levels()[3] == firstData;
    }
    EXPECT_TRUE(reused);
}

TEST(ImagePyramid, PoolCapacity) {
    const cv::Mat image(32, 32, CV_8UC1, cv::Scalar(7));
    auto factory = ImagePyramid::Factory::create({1, 5});
    // Holding every pyramid keeps its record out of the pool; dropping one would let the 101st
    // request succeed.
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(factory->createFromMat(image));
    try {
        factory->createFromMat(image);
        FAIL() << "expected the pool to refuse a 101st pyramid";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tavirel error: Allocator `CPU image pyramid` reached max capacity: 100.");
    }
    // Pyramids outlive their factory.
    factory.reset();
    // The pyramids are still readable without the factory: highest level 1 gives 2 * 2 = 4
    // matrices.
    EXPECT_EQ(held.front()->levels().size(), 4u);
}

}  // namespace
