// Visualisation records of the engine's frame paths: with visualisation on,
// each frame input composes its images (a single cell, a pair placed by the
// layout rotation, a depth layout, an RGB-D pair or a grid of a frame set's
// frames) into the record the frame set carries to the odometry, together
// with an odometry record to fill; the VIDEO render target takes the size of
// the composed picture.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/visualization_helper.hpp"
#include "odometry/frame_debug_data.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using tavirel::ColorFormat;
using tavirel::Vio;
using test_support::messageOf;

// Small enough that a grid of nine cells stays tiny, and not square, so a picture with width and
// height swapped or cells stacked the wrong way fails the size checks.
const int kW = 64, kH = 48;

// Pinhole cameras centred on a 64 x 48 image, camera i 10 cm to the right
// of camera 0.
std::string rig(std::size_t cameras) {
    std::string text = R"({"cameras": [)";
    for (std::size_t i = 0; i < cameras; ++i)
        text += std::string(i ? ", " : "") + R"({"model": "pinhole", "imuToCamera": [[1,0,0,)" +
                std::to_string(-0.1 * i) +
                R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "focalLengthX": 50, "focalLengthY": 50,)"
                R"( "principalPointX": 32, "principalPointY": 24})";
    return text + "]}";
}

// The fixture ties an engine to the back-end log that records its frame sets. The builder is
// handed the log that is current when build() runs, so a test that makes several engines must
// replace the log before each build() and not between build() and run().
class FrameVisualizationTest : public ::testing::Test {
protected:
    // Not waiting for frames and keeping the odometry off a thread of its own lets run() read the
    // log right after the last sample. The caller's YAML is appended below these two settings, so
    // it must consist of whole lines. Visualisation is switched on only after building, and a test
    // that wants none has to switch it off again before its first input.
    std::unique_ptr<Vio> build(const std::string& yaml, std::size_t cameras = 2) {
        std::unique_ptr<Vio> vio =
            engine_test::scriptedBuilder(log)
                .setCalibrationJSON(rig(cameras))
                .setConfigurationYAML("waitForFrames: false\nvioThread: false\n" + yaml)
                .build();
        engine_test::internal(*vio).setVisualizationEnabled(true);
        return vio;
    }

    // The frame sets the back end got from `input`, fed between IMU samples.
    std::vector<std::shared_ptr<tracker::FrameSet>> run(Vio& vio,
                                                        const std::function<void(Vio&)>& input) {
        // Ten samples cover 0.00 to 0.09 s, so the engine already has motion data before the
        // frames, which the tests stamp from 0.1 s on.
        for (int i = 0; i < 10; ++i) {
            vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
        }
        input(vio);
        // The samples go on from 0.10 to 0.39 s, past the latest frame time of 0.15 s, so no frame
        // is left waiting for later IMU data when the log is read.
        for (int i = 10; i < 40; ++i) {
            vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
        }
        return log->frameSets();
    }

    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
};

// Feature input for the paths that take no tracking from images. The stereo pair lies on one row
// with 2 pixels of disparity, which at focal length 50 and a 0.1 m baseline is a point 50 * 0.1 /
// 2 = 2.5 m away.
const tavirel::MonocularFeature kMono[2] = {{1, 10.0f, 12.0f}, {2, 30.5f, 20.0f}};
const tavirel::StereoFeature kStereo[1] = {{1, {10.0f, 12.0f}, {8.0f, 12.0f}}};

// A table test: each case feeds one frame through one entry point and compares picture size, cell
// rectangles and one probe pixel. Inputs have distinct flat values (40, 200, 90, and 128 for the
// depth), so the probe tells which image landed in a cell.
TEST_F(FrameVisualizationTest, EveryFramePathComposesItsImages) {
    const std::vector<std::uint8_t> grey0(kW * kH, 40), grey1(kW * kH, 200);
    const std::vector<std::uint8_t> rgb(kW * kH * 3, 90);
    const std::vector<std::uint16_t> depth(kW * kH, 2000);  // 2 m: grey 128
    // The entry points take depth as bytes, so this is a view of the 16-bit buffer and not a copy.
    // The lambdas below capture it and the images by reference, which holds because they run
    // before this function returns.
    const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
    // Stands for an input image without a cell of its own. The direct RGB-D case expects it for
    // the depth, although the probe finds the depth drawn in the right half.
    const cv::Rect none(0, 0, 0, 0);
    struct Case {
        const char* name;
        std::string yaml;
        std::function<void(Vio&)> input;
        cv::Size size;                // of the composed picture
        std::vector<cv::Rect> cells;  // where input image i sits
        cv::Point probe;              // a pixel of the picture and its first channel
        int value;
    };
    const std::vector<Case> cases = {
        {"mono image",
         "useStereo: false\ndirectImages: true\n",
         [&](Vio& v) { v.addFrameMono(0.1, kW, kH, grey0.data(), ColorFormat::GRAY, 0); },
         {kW, kH},
         {{0, 0, kW, kH}},
         {3, 3},
         40},
        {"stereo images",
         "useStereo: true\ndirectImages: true\n",
         [&](Vio& v) {
             // The probe lies at x = 67, three pixels into the right cell, so it must read 200
             // from the second image.
             v.addFrameStereo(0.1, kW, kH, grey0.data(), grey1.data(), ColorFormat::GRAY, 0);
         },
         {2 * kW, kH},
         {{0, 0, kW, kH}, {kW, 0, kW, kH}},
         {kW + 3, 3},
         200},
        {"stereo images, quarter turn",
         "useStereo: true\ndirectImages: true\n"
         "visualizationLayoutRotation: 1\n",
         [&](Vio& v) {
             // With a quarter turn the pair is stacked with the second image on top: image 0
             // starts at y = 48 and image 1 at y = 0. The probe at (3, 3) therefore reads 200,
             // where the unrotated layout would give 40.
             v.addFrameStereo(0.1, kW, kH, grey0.data(), grey1.data(), ColorFormat::GRAY, 0);
         },
         {kW, 2 * kH},
         {{0, kH, kW, kH}, {0, 0, kW, kH}},
         {3, 3},
         200},
        {"stereo features with images",
         "useStereo: true\n",
         [&](Vio& v) {
             v.addFrameStereoFeatures(0.1, kW, kH, kStereo, 1, grey0.data(), grey1.data(),
                                      ColorFormat::GRAY, 0);
         },
         {2 * kW, kH},
         {{0, 0, kW, kH}, {kW, 0, kW, kH}},
         {3, 3},
         40},
        {"features with depth: depth beside a black cell",
         "useStereo: true\n",
         [&](Vio& v) {
             // No grey images are passed, yet the picture stays two cells wide, and the probe
             // checks the depth in the left one.
             v.addFrameStereoDepth(0.1, kW, kH, kMono, 2, d, ColorFormat::GRAY16, nullptr, nullptr,
                                   ColorFormat::NONE, 0.001f, 0);
         },
         {2 * kW, kH},
         {{0, 0, kW, kH}, {kW, 0, kW, kH}},
         {3, 3},
         128},
        {"features with depth and SLAM: the images below",
         "useStereo: true\nuseSlam: true\n",
         [&](Vio& v) {
             // With SLAM on, the two images take a second row. The probe at (67, 51) falls in the
             // lower right cell and must read the second image's 200.
             v.addFrameStereoDepth(0.1, kW, kH, kMono, 2, d, ColorFormat::GRAY16, grey0.data(),
                                   grey1.data(), ColorFormat::GRAY, 0.001f, 0);
         },
         {2 * kW, 2 * kH},
         {{0, 0, kW, kH}, {kW, 0, kW, kH}, {0, kH, kW, kH}, {kW, kH, kW, kH}},
         {kW + 3, kH + 3},
         200},
        {"RGB-D, direct",
         "useStereo: true\ndirectImages: true\n",
         [&](Vio& v) {
             v.addFrameRGBDSameSize(0.1, kW, kH, rgb.data(), d, ColorFormat::RGB,
                                    ColorFormat::GRAY16, 0.001, 0);
         },
         {2 * kW, kH},
         {{0, 0, kW, kH}, none},
         {kW + 3, 3},
         128},
        {"RGB-D, copied: a grid of colour and depth",
         "useStereo: true\n",
         [&](Vio& v) {
             // Same call as the case above but without directImages: here the depth gets a
             // rectangle of its own.
             v.addFrameRGBDSameSize(0.1, kW, kH, rgb.data(), d, ColorFormat::RGB,
                                    ColorFormat::GRAY16, 0.001, 0);
         },
         {2 * kW, kH},
         {{0, 0, kW, kH}, {kW, 0, kW, kH}},
         {kW + 3, 3},
         128},
        {"mono image, copied: a grid of one",
         "useStereo: false\n",
         [&](Vio& v) { v.addFrameMono(0.1, kW, kH, grey0.data(), ColorFormat::GRAY, 0); },
         {kW, kH},
         {{0, 0, kW, kH}},
         {3, 3},
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case, since frame sets of earlier cases would otherwise add to the count
        // checked below.
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> vio = build(c.yaml);
        const auto frames = run(*vio, c.input);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]->visualization);
        // The odometry's record goes along, empty, for the back end to fill.
        ASSERT_TRUE(frames[0]->debugData);
        EXPECT_TRUE(frames[0]->debugData->visualUpdates.empty());
        const tracker::FrameVisualization& record = *frames[0]->visualization;
        EXPECT_EQ(record.image.size(), c.size);
        EXPECT_EQ(record.cellRectangles, c.cells);
        ASSERT_FALSE(record.image.empty());
        // Multiplying x by the channel count gives the first channel for grey and colour pictures
        // alike: in a three-channel picture x = 67 is byte 201 of the row. The picture must be
        // known to be non-empty before this pointer is taken.
        EXPECT_EQ(record.image.ptr<std::uint8_t>(c.probe.y)[c.probe.x * record.image.channels()],
                  c.value);
        // The render target has the size of the first picture.
        auto target =
            engine_test::internal(*vio).getVisualizationHelper().createVideoRenderTarget();
        EXPECT_EQ(target->getWidth(), c.size.width);
        EXPECT_EQ(target->getHeight(), c.size.height);
    }
}

// The grid grows from 2 x 2 for three frames to 3 x 3 for nine, and a tenth frame makes
// addFrameSet throw. The grid size of the failing case is never compared.
TEST_F(FrameVisualizationTest, FrameSetsMakeGridsOfUpToNineCells) {
    const std::vector<std::uint8_t> grey(kW * kH, 70);
    struct Case {
        std::size_t frames;
        cv::Size grid;
        std::string error;
    };
    const Case cases[] = {{3, {2, 2}, "<no error>"},
                          {9, {3, 3}, "<no error>"},
                          {10, {0, 0}, "invalid vector subscript"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        log = std::make_shared<pipeline_test::BackEndLog>();
        // The calibration needs as many cameras as the set has frames.
        std::unique_ptr<Vio> vio = build("useStereo: true\n", c.frames);
        std::vector<tavirel::InputFrame> entries(c.frames);
        for (tavirel::InputFrame& e : entries) {
            e.data = grey.data();
            e.width = kW;
            e.height = kH;
            e.colorFormat = ColorFormat::GRAY;
        }
        tavirel::InputFrameSet set;
        // The set only points at the entries, so the vector must not be resized or destroyed
        // before addFrameSet has run.
        set.frames = entries.data();
        set.frameCount = entries.size();
        set.time = 0.1;
        set.frameNumber = 0;
        std::string message;
        // The error is caught inside the input callback, so run() still feeds the remaining IMU
        // samples and the log shows that the rejected set never reached the back end.
        const auto frames =
            run(*vio, [&](Vio& v) { message = messageOf([&] { v.addFrameSet(&set); }); });
        EXPECT_EQ(message, c.error);
        if (c.error != "<no error>") {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]->visualization);
        const tracker::FrameVisualization& record = *frames[0]->visualization;
        EXPECT_EQ(record.image.size(), cv::Size(kW * c.grid.width, kH * c.grid.height));
        ASSERT_EQ(record.cellRectangles.size(), c.frames);
        const cv::Rect& last = record.cellRectangles.back();
        // The last frame's rectangle comes from the record, so this checks that the rectangles and
        // the drawn pixels agree. Reading Vec3b requires a three-channel picture.
        EXPECT_EQ(record.image.at<cv::Vec3b>(last.y + 2, last.x + 2), cv::Vec3b::all(70));
        if (c.frames == 3) {  // the fourth cell stays black
            EXPECT_EQ(record.image.at<cv::Vec3b>(kH + 2, kW + 2), cv::Vec3b::all(0));
        }
    }
}

// A depth image larger than the frame is cut to the cell and warned about
// once per engine.
TEST_F(FrameVisualizationTest, LargeUnalignedDepthIsWarnedOnce) {
    std::unique_ptr<Vio> vio = build("useStereo: true\n");
    const std::vector<std::uint16_t> depth(2 * kW * 2 * kH, 4000);
    const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
    // Capturing starts after the build, so only messages from feeding the frames are compared. The
    // whole text must match, so a second warning for the second frame would fail.
    testing::internal::CaptureStderr();
    const auto frames = run(*vio, [&](Vio& v) {
        for (int i = 0; i < 2; ++i)
            v.addFrameUnalignedStereoDepth(0.1 + 0.05 * i, kW, kH, kMono, 2, 2 * kW, 2 * kH, d,
                                           ColorFormat::GRAY16, 0.001f, nullptr, ColorFormat::NONE,
                                           i);
    });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Tavirel WARN: NOTE: depth image is cropped in visualization\n");
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& set : frames) {
        ASSERT_TRUE(set->visualization);
        // The depth image is 128 x 96, but its cell stays 64 x 48 and the picture two cells wide.
        // The probe is the cell's last pixel, (63, 47), where 4000 units of 0.001 m, or 4 m, show
        // as white.
        EXPECT_EQ(set->visualization->image.size(), cv::Size(2 * kW, kH));
        EXPECT_EQ(set->visualization->image.at<cv::Vec3b>(kH - 1, kW - 1), cv::Vec3b::all(255));
    }
}

TEST_F(FrameVisualizationTest, NoRecordsWhileOffAndNoRenderTargetBeforeAPicture) {
    const std::vector<std::uint8_t> grey(kW * kH, 40);
    std::unique_ptr<Vio> vio = build("useStereo: true\ndirectImages: true\n");
    api::InternalAPI& engine = engine_test::internal(*vio);
    // Undoes what build() switched on, before the first frame.
    engine.setVisualizationEnabled(false);
    api::VisualizationHelper& helper = engine.getVisualizationHelper();
    // The same helper comes back on each call, so the reference can be kept and asked again after
    // the frame.
    EXPECT_EQ(&engine.getVisualizationHelper(), &helper);
    EXPECT_EQ(messageOf([&] { helper.createVideoRenderTarget(); }),
              "Tavirel error: The VIDEO visualization render target must not be created before "
              "first output from VIO API.");
    const auto frames = run(*vio, [&](Vio& v) {
        v.addFrameStereo(0.1, kW, kH, grey.data(), grey.data(), ColorFormat::GRAY, 0);
    });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0]->visualization);
    EXPECT_FALSE(frames[0]->debugData);
    // A frame without a record gives the target no size, so creating it still fails after output
    // has arrived.
    EXPECT_THROW(helper.createVideoRenderTarget(), std::runtime_error);
}

}  // namespace
