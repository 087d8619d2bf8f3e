#include "tracker/primitives/image_pyramid.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracker/sample_images.hpp"

namespace {

using tracker::ImagePyramid;

TEST(ImagePyramid, LevelsWithDerivatives) {
    const cv::Mat image = test_support::samplePhoto640x480();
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

TEST(ImagePyramid, FromBitmapAndPoolReuse) {
    cv::Mat image = test_support::samplePhoto640x480();
    const auto bitmap = util::Bitmap::createReference(image);
    auto factory = ImagePyramid::Factory::create({});
    const cv::Mat* firstData = nullptr;
    const void* record = nullptr;
    {
        const auto pyramid = factory->createFromBitmap(*bitmap);
        EXPECT_EQ(pyramid->levels().size(), 8u);
        record = pyramid.get();
        firstData = &pyramid->levels()[3];
    }
    // Released records are handed out again with their matrices.
    bool reused = false;
    for (int i = 0; i < 5 && !reused; ++i) {
        const auto pyramid = factory->createFromBitmap(*bitmap);
        reused = pyramid.get() == record && &pyramid->levels()[3] == firstData;
    }
    EXPECT_TRUE(reused);
}

TEST(ImagePyramid, PoolCapacity) {
    const cv::Mat image(32, 32, CV_8UC1, cv::Scalar(7));
    auto factory = ImagePyramid::Factory::create({1, 5});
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
    EXPECT_EQ(held.front()->levels().size(), 4u);
}

}  // namespace
