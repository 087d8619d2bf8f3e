/*
 * Checks the functions that answer for the images, cameras and depth of a FrameSet by index. While
 * set.images[0] is null they read the tracker frames that the config selects; once a source is put
 * there, image and depth answers come from the sources, while cameras still come from the tracker
 * frames. The fixture builds four frames and a config that picks three of them, and each test then
 * replaces images or config to move between the two paths.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/frame_set_access.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tracker/images/image.hpp"

namespace {

using test_support::errorOf;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Compared word for word with the caught std::out_of_range, so both paths have to throw this text
// and not one that a standard container would supply.
const char* const kRange = "invalid vector subscript";

// A frame source with a bitmap, an optional colour copy and optional depth.
class FakeSource : public tracker::CpuImage {
public:
    // The base class is built first and reads the size from the parameter, which is moved into the
    // member of the same name only afterwards. The bitmap must therefore not be null, whereas a
    // null depth is allowed and means that the source has none.
    FakeSource(std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<tracker::DepthFrame> depth)
        : CpuImage(bitmap->getWidth(), bitmap->getHeight(), 0),
          bitmap(std::move(bitmap)),
          depth(std::move(depth)) {}

    void detectFeatures(const Points&, int, Points&, tracker::FrameVisualization*) override {}
    void trackFeatures(Image&, const Points&, Points&, std::vector<std::int32_t>&, bool,
                       int) override {}
    bool hasDepth() const override { return depth != nullptr; }
    float getDepthAt(const Eigen::Vector2f&) const override { return -1.0f; }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return false; }
    bool differsFrom(Image&) override { return true; }
    // This, getSharedBitmap() and getMat() all lead to the one stored bitmap, which lets the tests
    // compare addresses instead of pixels.
    const util::Bitmap& getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    // With no camera here, a camera answer taken from the source would be null and fail the
    // comparison with the tracker frame's camera.
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    void drawVisualization(cv::Mat&, int) override {}
    const cv::Mat& getMat() const override { return bitmap->getMat(); }

private:
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<tracker::DepthFrame> depth;
};

// Each call makes a new bitmap, so two frames never share one and a pointer comparison tells which
// frame answered.
std::shared_ptr<util::Bitmap> grey(int width, int height) {
    return util::Bitmap::createZeros(width, height, 1, util::DataType::UINT8);
}

// Default parameters are enough because the tests compare only which depth frame is returned, not
// what it holds.
std::shared_ptr<tracker::DepthFrame> someDepth() {
    return tracker::DepthFrame::create(odometry::Parameters());
}

// The config can be edited only inside setUp; afterwards it is seen through a pointer to const. A
// test that needs another selection replaces set.config as a whole.
std::shared_ptr<const FrameSetConfig> configWith(
    const std::function<void(FrameSetConfig&)>& setUp) {
    auto config = FrameSetConfig::create();
    setUp(*config);
    return config;
}

// Four frames: images of widths 10, 20, 30 and none; cameras on all.
class FrameSetAccessTest : public ::testing::Test {
protected:
    // Frame 3 claims an image with hasImage but gets none, only frame 1 has a colour copy, and
    // only frames 2 and 3 have depth. These gaps are what the null and fallback checks rely on.
    // The config skips frame 2, so tracker index 2 means frame 3, and mixing up the two numberings
    // gives a wrong answer.
    void SetUp() override {
        set.resize(4);
        for (int i = 0; i < 4; ++i) {
            tracker::Frame& f = *set.frames[static_cast<std::size_t>(i)];
            f.hasImage = true;
            if (i < 3)
                f.image = grey(10 * (i + 1), 8);
            f.camera =
                tracker::buildCamera(test_support::cameraDefinition(0, 100, 100, 5, 4, {}), 10, 8);
        }
        set.frames[1]->colourImage = grey(4, 4);
        set.frames[3]->depthFrame = someDepth();
        set.frames[2]->depthFrame = someDepth();
        set.config = configWith([](FrameSetConfig& c) {
            c.setAllFrames({0, 1, 3}, tracker::FrameDescriptorKind::ORB);
        });
    }
    // Indexes the set's own frames and not the configured ones: frame(3) is what the accessors
    // call tracker index 2.
    tracker::Frame& frame(int i) { return *set.frames[static_cast<std::size_t>(i)]; }

    FrameSet set;
    slam::FrameScratch scratch;
};

TEST_F(FrameSetAccessTest, TrackerFramePath) {
    EXPECT_EQ(slam::frameCount(set, scratch), 3u);
    EXPECT_EQ(slam::frameImage(set, 1, scratch), frame(1).image.get());
    EXPECT_EQ(slam::frameCamera(set, 2, scratch), frame(3).camera);
    // Equal addresses show that the matrix of the stored image is handed out, not a copy made for
    // the caller.
    EXPECT_EQ(slam::frameImageMatrix(set, 0, scratch), &frame(0).image->getMat());
    EXPECT_EQ(slam::frameImageShared(set, 0), frame(0).image);
    EXPECT_EQ(slam::frameColorImage(set, 1, scratch), frame(1).colourImage);
    EXPECT_EQ(slam::frameColorImage(set, 0, scratch), frame(0).image);
    // Tracker frame 2 (frame 3) has no image: null answers, not errors.
    EXPECT_EQ(slam::frameImage(set, 2, scratch), nullptr);
    EXPECT_EQ(slam::frameImageMatrix(set, 2, scratch), nullptr);
    EXPECT_EQ(slam::frameImageShared(set, 2), nullptr);
    EXPECT_EQ(slam::frameColorImage(set, 2, scratch), nullptr);
    // The first tracker frame has no depth frame.
    EXPECT_EQ(slam::depthFrame(set, scratch), nullptr);
    EXPECT_FALSE(slam::hasDepthFrame(set, scratch));
    frame(0).depthFrame = someDepth();
    EXPECT_EQ(slam::depthFrame(set, scratch), frame(0).depthFrame);
    EXPECT_TRUE(slam::hasDepthFrame(set, scratch));
}

TEST_F(FrameSetAccessTest, RangeErrorsOnBothPaths) {
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Three frames are configured, so 0 to 2 are valid and 3 is the first index outside. The
    // lambdas capture by reference and see the set as it is when they run.
    const std::vector<Case> trackerPath = {
        {"image", [&] { slam::frameImage(set, 3, scratch); }},
        {"camera", [&] { slam::frameCamera(set, 3, scratch); }},
        {"matrix", [&] { slam::frameImageMatrix(set, 3, scratch); }},
        {"shared", [&] { slam::frameImageShared(set, 3); }},
        {"colour", [&] { slam::frameColorImage(set, 3, scratch); }},
    };
    for (const Case& c : trackerPath)
        EXPECT_EQ(errorOf<std::out_of_range>(c.call), kRange) << c.what;

    set.images[0] = std::make_shared<FakeSource>(grey(6, 6), nullptr);
    // With a source in slot 0 the limit becomes the two image slots: index 2 now throws, although
    // it was valid on the tracker path. Index 1 would still be in range, with a null answer.
    const std::vector<Case> sourcePath = {
        {"image", [&] { slam::frameImage(set, 2, scratch); }},
        {"matrix", [&] { slam::frameImageMatrix(set, 2, scratch); }},
        {"shared", [&] { slam::frameImageShared(set, 2); }},
        {"colour", [&] { slam::frameColorImage(set, 2, scratch); }},
    };
    for (const Case& c : sourcePath)
        EXPECT_EQ(errorOf<std::out_of_range>(c.call), kRange) << c.what;
    // The camera always comes from the tracker frames.
    EXPECT_EQ(slam::frameCamera(set, 2, scratch), frame(3).camera);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { slam::frameCamera(set, 3, scratch); }), kRange);

    // Without tracker frames the depth frame of the first one is out of range.
    set.images[0] = nullptr;
    // An empty config selects no tracker frames. Slot 0 had to be cleared first, or the source
    // path would answer and count one frame.
    set.config = configWith([](FrameSetConfig&) {});
    EXPECT_EQ(slam::frameCount(set, scratch), 0u);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { slam::depthFrame(set, scratch); }), kRange);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { slam::hasDepthFrame(set, scratch); }), kRange);
}

TEST_F(FrameSetAccessTest, SourcePath) {
    const auto depth = someDepth();
    const auto first = std::make_shared<FakeSource>(grey(6, 6), depth);
    set.images[0] = first;
    // One source: one frame, whatever the tracker frames hold.
    EXPECT_EQ(slam::frameCount(set, scratch), 1u);
    EXPECT_EQ(slam::frameImage(set, 0, scratch), &first->getBitmap());
    EXPECT_EQ(slam::frameImageMatrix(set, 0, scratch), &first->getMat());
    EXPECT_EQ(slam::frameImageShared(set, 0), first->getSharedBitmap());
    EXPECT_EQ(slam::frameColorImage(set, 0, scratch), first->getSharedBitmap());
    EXPECT_EQ(slam::depthFrame(set, scratch), depth);
    EXPECT_TRUE(slam::hasDepthFrame(set, scratch));
    // The absent second source.
    EXPECT_EQ(slam::frameImage(set, 1, scratch), nullptr);
    EXPECT_EQ(slam::frameImageMatrix(set, 1, scratch), nullptr);
    EXPECT_EQ(slam::frameImageShared(set, 1), nullptr);
    EXPECT_EQ(slam::frameColorImage(set, 1, scratch), nullptr);

    // The second source has both its own 7x7 bitmap and an attached 3x3 one. The plain image has
    // to be the first and the colour image the second, while a source without an attached bitmap
    // gives its own for both.
    const auto second = std::make_shared<FakeSource>(grey(7, 7), nullptr);
    second->setAttachedBitmap(grey(3, 3));
    set.images[1] = second;
    EXPECT_EQ(slam::frameCount(set, scratch), 2u);
    EXPECT_EQ(slam::frameImage(set, 1, scratch), &second->getBitmap());
    EXPECT_EQ(slam::frameColorImage(set, 1, scratch), second->getAttachedBitmap());
    // Depth answers come from source 0 only.
    set.images[0] = std::make_shared<FakeSource>(grey(6, 6), nullptr);
    EXPECT_EQ(slam::depthFrame(set, scratch), nullptr);
    EXPECT_FALSE(slam::hasDepthFrame(set, scratch));
}

// Set.images stays empty here, so the answers depend on the config alone. A configured pair
// decides the depth frame, which replaces the rule that the first tracker frame supplies it.
TEST_F(FrameSetAccessTest, DepthOfTheConfiguredPairs) {
    struct Case {
        const char* name;
        std::function<void(FrameSetConfig&)> setUp;
        int depthFrom;  // frame whose depth frame is answered, −1 none
    };
    const Case cases[] = {
        {"aligned pair: its second frame", [](FrameSetConfig& c) { c.setAlignedRgbdPair(0, 2); },
         2},
        {"unaligned pair: its second frame",
         [](FrameSetConfig& c) { c.setUnalignedRgbdPair(1, 3); }, 3},
        {"aligned before unaligned",
         [](FrameSetConfig& c) {
             c.setUnalignedRgbdPair(1, 3);
             c.setAlignedRgbdPair(0, 2);
         },
         2},
        {"a pair whose depth frame is not attached yet",
         [](FrameSetConfig& c) { c.setAlignedRgbdPair(0, 1); }, -1},
    };
    for (const Case& c : cases) {
        // A new config for each case keeps a pair set by one case from reaching the next.
        set.config = configWith(c.setUp);
        EXPECT_EQ(slam::depthFrame(set, scratch),
                  c.depthFrom < 0 ? nullptr : frame(c.depthFrom).depthFrame)
            << c.name;
        // A configured pair has depth even before its depth frame is attached.
        EXPECT_TRUE(slam::hasDepthFrame(set, scratch)) << c.name;
    }
}

}  // namespace
