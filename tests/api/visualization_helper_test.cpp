// The layouts of the visualisation helper: pairs by rotation, grids of up
// to 9 cells, the depth layouts with their crop warning, and the VIDEO
// render target.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/visualization_helper.hpp"
#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using test_support::messageOf;

// Draws flat-coloured pictures through the visualisation helper and checks where each one lands by
// output size, cell rectangle and sampled pixels. The function here gives a whole picture one
// value, so a single sample tells which input filled a cell. The pair, frame set and depth tests
// read the record returned by a visualise call, while the render target test depends on the order
// of calls: a picture first, then the target.
std::unique_ptr<util::Bitmap> filled(int width, int height, int channels, int value) {
    auto bitmap = util::Bitmap::create(width, height, channels, util::DataType::UINT8);
    bitmap->getMat().setTo(cv::Scalar::all(value));
    return bitmap;
}

TEST(VisualizationHelper, TheRenderTargetNeedsAPictureFirst) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(32, 24, parameters);
    EXPECT_EQ(messageOf([&] { helper->createVideoRenderTarget(); }),
              "Tavirel error: The VIDEO visualization render target must not be created before "
              "first output from VIO API.");
    auto a = filled(32, 24, 3, 10);
    // The default layout sets the two 32 px wide pictures side by side, so the target made
    // afterwards is 2 × 32 = 64 wide, not the 32 given to create().
    helper->visualizeFramePair(*a, *a);
    auto target = helper->createVideoRenderTarget();
    EXPECT_EQ(target->getWidth(), 64);
    EXPECT_EQ(target->getHeight(), 24);
    EXPECT_EQ(target->getChannelCount(), 3);
}

TEST(VisualizationHelper, PairsArePlacedByTheLayoutRotation) {
    struct Case {
        int rotation;
        cv::Size size;
        cv::Rect first, second;
    };
    const int w = 32, h = 24;
    // The rotation counts modulo 4, also below zero: −1 gives the layout of 3, and 6 that of 2.
    // Odd rotations stack the pictures and even ones set them side by side.
    const Case cases[] = {
        {0, {2 * w, h}, {0, 0, w, h}, {w, 0, w, h}},  {1, {w, 2 * h}, {0, h, w, h}, {0, 0, w, h}},
        {2, {2 * w, h}, {w, 0, w, h}, {0, 0, w, h}},  {3, {w, 2 * h}, {0, 0, w, h}, {0, h, w, h}},
        {-1, {w, 2 * h}, {0, 0, w, h}, {0, h, w, h}}, {6, {2 * w, h}, {w, 0, w, h}, {0, 0, w, h}},
    };
    auto first = filled(w, h, 3, 50);
    auto second = filled(w, h, 3, 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        odometry::Parameters parameters;
        parameters.odometry.visualizationLayoutRotation = c.rotation;
        auto helper = api::VisualizationHelper::create(w, h, parameters);
        auto record = helper->visualizeFramePair(*first, *second);
        EXPECT_EQ(record->image.size(), c.size);
        ASSERT_EQ(record->cellRectangles.size(), 2u);
        EXPECT_EQ(record->cellRectangles[0], c.first);
        EXPECT_EQ(record->cellRectangles[1], c.second);
        // Sampled one pixel inside each cell, so the picture content, and not just the reported
        // rectangles, must follow the rotation.
        EXPECT_EQ(record->image.at<cv::Vec3b>(c.first.y + 1, c.first.x + 1)[0], 50);
        EXPECT_EQ(record->image.at<cv::Vec3b>(c.second.y + 1, c.second.x + 1)[0], 200);
    }
}

TEST(VisualizationHelper, FrameSetsFillGridsOfUpToNineCells) {
    odometry::Parameters parameters;
    // Created with size 0 × 0, the helper must still give cells of 64 × 48, the size of the
    // frames.
    auto helper = api::VisualizationHelper::create(0, 0, parameters);
    struct Case {
        std::size_t frames;
        cv::Size grid;
    };
    for (const Case& c :
         {Case{1, {1, 1}}, Case{2, {2, 1}}, Case{3, {2, 2}}, Case{5, {3, 2}}, Case{9, {3, 3}}}) {
        SCOPED_TRACE(c.frames);
        tracker::FrameSet set;
        set.resize(c.frames);
        // Even cells get four channels and odd ones a single channel; both must come out as three
        // equal channels of value 10 + i.
        for (std::size_t i = 0; i < c.frames; ++i)
            set.frames[i]->image = filled(64, 48, i % 2 ? 1 : 4, static_cast<int>(10 + i));
        auto record = helper->visualizeFrameSet(set);
        EXPECT_EQ(record->image.size(), cv::Size(64 * c.grid.width, 48 * c.grid.height));
        ASSERT_EQ(record->cellRectangles.size(), c.frames);
        for (std::size_t i = 0; i < c.frames; ++i) {
            const cv::Rect& r = record->cellRectangles[i];
            EXPECT_EQ(record->image.at<cv::Vec3b>(r.y + 3, r.x + 3), cv::Vec3b::all(10 + i))
                << "cell " << i;
        }
        if (c.frames == 3) {  // the fourth cell stays black
            EXPECT_EQ(record->image.at<cv::Vec3b>(48 + 3, 64 + 3), cv::Vec3b::all(0));
        }
    }
    tracker::FrameSet ten;
    ten.resize(10);
    EXPECT_EQ(messageOf([&] { helper->visualizeFrameSet(ten); }), "invalid vector subscript");
}

TEST(VisualizationHelper, LargeUnalignedDepthIsCutToTheCellAndWarnedOnce) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(640, 400, parameters);
    cv::Mat depth(720, 1280, CV_16UC1, cv::Scalar(2000));
    depth(cv::Rect(0, 0, 10, 10)).setTo(4000);  // 4 m at 1 mm units: white
    // The capture spans both calls below, so a second warning would show up as a second line in
    // the compared text.
    testing::internal::CaptureStderr();
    auto record = helper->visualizeDepth(depth, 0.001, false, nullptr, nullptr);
    helper->visualizeDepth(depth, 0.001, false, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: NOTE: depth image is cropped in visualization\n");
    EXPECT_EQ(record->image.size(), cv::Size(1280, 400));
    // Scaling 1280 × 720 down to the cell would shrink the 10 px white patch to about 5 px and
    // miss this point, so white here shows that the image was cut.
    EXPECT_EQ(record->image.at<cv::Vec3b>(5, 5), cv::Vec3b::all(255));
    EXPECT_EQ(record->image.at<cv::Vec3b>(300, 600), cv::Vec3b::all(128));  // 2 m
    EXPECT_EQ(record->image.at<cv::Vec3b>(300, 900), cv::Vec3b::all(0));    // the black cell
    ASSERT_EQ(record->cellRectangles.size(), 2u);
    EXPECT_EQ(record->cellRectangles[1], cv::Rect(640, 0, 640, 400));
}

}  // namespace
