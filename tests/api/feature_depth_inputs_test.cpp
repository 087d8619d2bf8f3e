// Frame inputs of device-tracked features, depth images and RGB-D pairs:
// which images reach the tracker, with which cameras, and the errors and
// their order against recording.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "util/check_ids.hpp"

namespace {

using tavirel::ColorFormat;
using tavirel::Vio;
using test_support::messageOf;

// Without a "vio" thread the frame sets can be read from the log as soon as the inputs have been
// fed, which run() relies on.
const std::string kSynchronous = "waitForFrames: false\nvioThread: false\n";

// A test replaces the log, builds an engine over it, passes one input through run() and inspects
// the frame sets that reached the back end. The order matters: build() hands on the log that is
// current at that moment, and run() reads the member again.
class FeatureDepthInputsTest : public ::testing::Test {
protected:
    std::unique_ptr<Vio> build(
        bool stereo, const std::string& folder = "", const std::string& extra = "",
        const std::string& calibration = engine_test::calibrationJson({-1, -1})) {
        // The YAML is put together from whole lines, so `extra` has to hold complete lines too.
        // The stereo switch is written out in both states and does not rest on the engine's
        // default.
        tavirel::Vio::Builder b =
            engine_test::scriptedBuilder(log)
                .setCalibrationJSON(calibration)
                .setConfigurationYAML(kSynchronous + "useStereo: " + (stereo ? "true" : "false") +
                                      "\n" + extra);
        // An empty folder name stands for no recording, so the builder is then left alone instead
        // of being given an empty path.
        if (!folder.empty())
            b.setRecordingFolder(folder);
        return b.build();
    }

    static void feedImu(Vio& vio, double from, double to) {
        // The range is half open: 0.0 to 0.1 gives samples 0 to 9, and 0.1 to 0.3 goes on with 10
        // to 29, so neighbouring calls repeat no time. Adding 0.5 before the cast rounds to the
        // nearest index; plain truncation would lose a step when a product lands just below a
        // whole number. Times must not be negative.
        for (int i = static_cast<int>(from * 100 + 0.5); i < static_cast<int>(to * 100 + 0.5);
             ++i) {
            vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
        }
    }

    // Feeds one frame input at 0.1 s between IMU samples and returns the
    // frame sets the back end got.
    std::vector<std::shared_ptr<tracker::FrameSet>> run(Vio& vio,
                                                        const std::function<void(Vio&)>& input) {
        // IMU data runs from 0.00 to 0.09 s, then comes the input, then 0.10 to 0.29 s. An input
        // that adds a second frame at 0.15 s therefore adds it before the IMU samples leading up
        // to it. An exception from the input ends the run and passes to the caller.
        feedImu(vio, 0.0, 0.1);
        input(vio);
        feedImu(vio, 0.1, 0.3);
        return log->frameSets();
    }

    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
    test_support::TempDir temp;
};

void imageSize(const tracker::Camera& camera, int& width, int& height) {
    camera.getImageSize(width, height);
}

// The points lie inside the 64 x 48 images used below, and the ids have gaps, as a device's have
// once it has lost tracks. The two points of a stereo feature share a row and differ in x by 2 and
// 2.5 pixels.
const tavirel::MonocularFeature kMono[3] = {{1, 10.0f, 12.0f}, {2, 30.5f, 20.0f}, {5, 5.0f, 40.0f}};
const tavirel::StereoFeature kStereo[2] = {{1, {10.0f, 12.0f}, {8.0f, 12.0f}},
                                           {4, {20.0f, 30.0f}, {17.5f, 30.0f}}};

TEST_F(FeatureDepthInputsTest, PreTrackedFeaturesReachTheTrackerWithoutPixels) {
    // Grey, one byte per pixel, 3072 bytes in all. The constant value is enough, since the test
    // asks whether pixels are present and not what they show.
    const std::vector<std::uint8_t> image(64 * 48, 90);
    struct Case {
        const char* name;
        bool stereo;
        std::function<void(Vio&)> input;
        // How many of the frame set's two image slots must be filled, from the first on; the rest
        // must be empty. The flag after it tells whether the filled ones carry pixels.
        std::size_t images;
        bool bitmaps;
    };
    const std::vector<Case> cases = {
        {"mono features only", false,
         [](Vio& v) { v.addFrameMonoFeaturesOnly(0.1, 64, 48, kMono, 3, 0); }, 1, false},
        // The image is recorded only; the tracker image is made of the features.
        {"mono features with an image", false,
         [&](Vio& v) {
             v.addFrameMonoFeatures(0.1, 64, 48, kMono, 3, image.data(), ColorFormat::GRAY, 0);
         },
         1, false},
        {"stereo features only", true,
         [](Vio& v) { v.addFrameStereoFeaturesOnly(0.1, 64, 48, kStereo, 2, 0); }, 2, false},
        {"stereo features with images", true,
         [&](Vio& v) {
             // One buffer serves as both the left and the right image. This is the one case here
             // whose pixels stay with the tracker images.
             v.addFrameStereoFeatures(0.1, 64, 48, kStereo, 2, image.data(), image.data(),
                                      ColorFormat::GRAY, 0);
         },
         2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new log has to be in place before build(). With the old one, the frame set count
        // checked below would include those of earlier cases.
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> vio = build(c.stereo);
        const auto frames = run(*vio, c.input);
        ASSERT_EQ(frames.size(), 1u);
        const tracker::FrameSet& set = *frames[0];
        EXPECT_DOUBLE_EQ(set.time, 0.1);
        for (std::size_t i = 0; i < 2; ++i) {
            // Mono input leaves the second slot empty. Reaching into it would dereference null, so
            // the loop moves on after checking that.
            if (i >= c.images) {
                EXPECT_FALSE(set.images[i]);
                continue;
            }
            ASSERT_TRUE(set.images[i]);
            EXPECT_TRUE(set.images[i]->isPreTracked());
            EXPECT_EQ(set.images[i]->hasBitmap(), c.bitmaps);
            int w = 0, h = 0;
            imageSize(*set.images[i]->getCamera(), w, h);
            EXPECT_EQ(w, 64);
            EXPECT_EQ(h, 48);
        }
    }
}

TEST_F(FeatureDepthInputsTest, DepthImagesGetTheCameraOfTheirAlignment) {
    std::vector<std::uint16_t> depth(64 * 48, 1500);
    // The inputs take depth as bytes whatever its format, so the 16-bit values are passed through
    // a byte pointer. The vector has to live until the last case has run.
    const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
    struct Case {
        const char* name;
        bool stereo;
        std::function<void(Vio&)> input;
        std::size_t images;
        // The size expected of the depth camera. The mono case leaves 0 x 0, which is not looked
        // at, as the loop goes on to the next case before that.
        int depthWidth, depthHeight;
    };
    const std::vector<Case> cases = {
        {"aligned", true,
         [&](Vio& v) {
             // Features and depth without grey images: the null pointers go with the format NONE.
             // Aligned depth has no size parameters of its own and is taken to be as large as the
             // frame, 64 x 48.
             v.addFrameStereoDepth(0.1, 64, 48, kMono, 3, d, ColorFormat::GRAY16, nullptr, nullptr,
                                   ColorFormat::NONE, 0.001f, 0);
         },
         2, 64, 48},
        {"unaligned", true,
         [&](Vio& v) {
             // The depth is announced as 32 x 24, so 768 of the buffer's 3072 values are enough
             // for it. The depth camera must then report that size and not the 64 x 48 of the
             // features.
             v.addFrameUnalignedStereoDepth(0.1, 64, 48, kMono, 3, 32, 24, d, ColorFormat::GRAY16,
                                            0.001f, nullptr, ColorFormat::NONE, 0);
         },
         2, 32, 24},
        // Without stereo the depth is ignored: one pre-tracked image.
        {"aligned, mono", false,
         [&](Vio& v) {
             v.addFrameStereoDepth(0.1, 64, 48, kMono, 3, d, ColorFormat::GRAY16, nullptr, nullptr,
                                   ColorFormat::NONE, 0.001f, 0);
         },
         1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> vio = build(c.stereo);
        const auto frames = run(*vio, c.input);
        ASSERT_EQ(frames.size(), 1u);
        const tracker::FrameSet& set = *frames[0];
        ASSERT_TRUE(set.images[0]);
        EXPECT_EQ(static_cast<bool>(set.images[1]), c.images == 2);
        // What follows asks the first image for its depth, which it has just when the second slot
        // is filled too.
        if (c.images < 2)
            continue;
        const auto depthCamera = set.images[0]->getDepthCamera();
        ASSERT_TRUE(depthCamera);
        int w = 0, h = 0;
        imageSize(*depthCamera, w, h);
        EXPECT_EQ(w, c.depthWidth);
        EXPECT_EQ(h, c.depthHeight);
        EXPECT_TRUE(set.images[0]->getDepthFrame());
        // The scale was passed as a float, so the expected value has to be 0.001f as well: widened
        // to double it is about 0.00100000005, too far from the double 0.001 for this comparison.
        EXPECT_DOUBLE_EQ(set.images[0]->getDepthScale(), 0.001f);
    }
}

TEST_F(FeatureDepthInputsTest, RgbdFramesGiveAColourImageWithItsDepth) {
    // Three bytes per pixel for RGB, 9216 in all, while the depth below has one 16-bit value per
    // pixel.
    const std::vector<std::uint8_t> colour(64 * 48 * 3, 120);
    std::vector<std::uint16_t> depth(64 * 48, 2000);
    const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
    struct Case {
        const char* name;
        bool stereo;
        std::function<void(Vio&)> input;
        bool depthImage;
    };
    const std::vector<Case> cases = {
        {"aligned", true,
         [&](Vio& v) {
             v.addFrameRGBDSameSize(0.1, 64, 48, colour.data(), d, ColorFormat::RGB,
                                    ColorFormat::GRAY16, 0.001, 0);
         },
         true},
        {"unaligned", true,
         [&](Vio& v) {
             v.addFrameRGBDUnaligned(0.1, 64, 48, 32, 24, colour.data(), d, ColorFormat::RGB,
                                     ColorFormat::GRAY16, 0.001, 0);
         },
         true},
        {"mono: the colour image only", false,
         [&](Vio& v) {
             // This entry point takes both sizes, here equal. In mono the depth must be dropped
             // without an error, leaving an ordinary colour frame in the first slot.
             v.addFrameRGBD(0.1, 64, 48, 64, 48, colour.data(), d, ColorFormat::RGB,
                            ColorFormat::GRAY16, 0.001, 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<pipeline_test::BackEndLog>();
        // Images are handed over directly here; the copying default is compared with this path in
        // the next test.
        std::unique_ptr<Vio> vio = build(c.stereo, "", "directImages: true\n");
        const auto frames = run(*vio, c.input);
        ASSERT_EQ(frames.size(), 1u);
        const tracker::FrameSet& set = *frames[0];
        ASSERT_TRUE(set.images[0]);
        // Unlike the feature inputs above, an RGB-D frame brings pixels to track in, so it must
        // not count as tracked beforehand.
        EXPECT_TRUE(set.images[0]->hasBitmap());
        EXPECT_FALSE(set.images[0]->isPreTracked());
        // The colour copy is attached for the host's visualisation.
        ASSERT_TRUE(set.images[0]->getAttachedBitmap());
        EXPECT_EQ(set.images[0]->getAttachedBitmap()->getChannelCount(), 3);
        // The second slot and the first image's own depth go together: both are there in stereo,
        // neither in mono.
        EXPECT_EQ(static_cast<bool>(set.images[1]), c.depthImage);
        EXPECT_EQ(set.images[0]->hasDepth(), c.depthImage);
    }
}

// Without direct images (the default) an RGB-D frame is copied into a frame
// set of a colour and a depth frame, the pair marked by the input's
// alignment, not guessed from the sizes; its depth frame answers what the
// direct path's colour image answers, and so does the direct path's own
// depth frame.
TEST_F(FeatureDepthInputsTest, RgbdCopyPathGivesTheDepthOfTheDirectPath) {
    const int w = 64, h = 48;
    std::vector<std::uint8_t> colour(w * h * 3);
    // The bytes cycle through 0 to 250 in steps of 7, so the channels of a pixel and its
    // neighbours differ. Swapped channels or a shifted pixel then show up, which a constant image
    // would hide.
    for (std::size_t i = 0; i < colour.size(); ++i)
        colour[i] = static_cast<std::uint8_t>(i * 7 % 251);
    struct Case {
        const char* name;
        int depthWidth, depthHeight;
        // Chooses the input function and with it the expected mark. It is set apart from the sizes
        // on purpose: the cases hold aligned pairs of unequal size and an unaligned pair of equal
        // size.
        bool aligned;
        bool depthCalibrated = true;
    };
    const Case cases[] = {
        {"aligned", w, h, true},
        {"aligned, depth of its own size", 32, 24, true},
        // Registered depth needs no calibration of its own.
        {"aligned, the colour camera calibrated only", 32, 24, true, false},
        {"unaligned", 32, 24, false},
        {"unaligned, depth of the colour size", w, h, false},
    };
    // Positions in the 64 x 48 colour image, two with half-pixel coordinates in one direction,
    // spread so that different parts of the depth image are read.
    const Eigen::Vector2f pixels[] = {{5, 5}, {20.5f, 10}, {32, 24}, {40, 30}, {60, 44}};
    // A colour camera and a depth camera 2 cm beside it with the same field
    // of view, each centred on its image.
    const auto camera = [](int width, int height, const char* x) {
        // The focal length scales with the width: 50 at 64 pixels and 25 at 32, which keeps the
        // field of view the same. The principal point follows as half the size, (32, 24) or (16,
        // 12).
        const std::string f = std::to_string(50.0 * width / 64);
        return R"({"model": "pinhole", "imuToCamera": [[1,0,0,)" + std::string(x) +
               R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]],)"
               R"( "focalLengthX": )" +
               f + R"(, "focalLengthY": )" + f + R"(, "principalPointX": )" +
               std::to_string(width / 2) + R"(, "principalPointY": )" + std::to_string(height / 2) +
               "}";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The depth camera is the second entry and is left out for the case without its
        // calibration. The x argument becomes the translation in the first row of the camera's
        // transform.
        const std::string calibration =
            R"({"cameras": [)" + camera(w, h, "0") +
            (c.depthCalibrated ? ", " + camera(c.depthWidth, c.depthHeight, "-0.02") : "") + "]}";
        std::vector<std::uint16_t> depth(static_cast<std::size_t>(c.depthWidth * c.depthHeight));
        // Each step in x adds 9 and each step in y adds 13, so a read from a wrong neighbour gives
        // another depth. The largest value, 1500 + 9 x 63 + 13 x 47 = 2678, fits 16 bits; the
        // smallest, 1500, scales to 1.5.
        for (int y = 0; y < c.depthHeight; ++y)
            for (int x = 0; x < c.depthWidth; ++x)
                depth[static_cast<std::size_t>(y * c.depthWidth + x)] =
                    static_cast<std::uint16_t>(1500 + 9 * x + 13 * y);
        const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
        const auto input = [&](Vio& v) {
            for (int i = 0; i < 2; ++i) {  // the second frame inherits the marked pair
                const double t = 0.1 + 0.05 * i;
                // The alignment is told by the choice of function alone; both get the same sizes,
                // buffers and scale.
                if (c.aligned)
                    v.addFrameRGBD(t, w, h, c.depthWidth, c.depthHeight, colour.data(), d,
                                   ColorFormat::RGB, ColorFormat::GRAY16, 0.001, i);
                else
                    v.addFrameRGBDUnaligned(t, w, h, c.depthWidth, c.depthHeight, colour.data(), d,
                                            ColorFormat::RGB, ColorFormat::GRAY16, 0.001, i);
            }
        };
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> copying = build(true, "", "", calibration);
        const auto copied = run(*copying, input);
        // The second engine gets its own log, so the two runs are counted apart. The frame sets of
        // the first stay alive through the shared pointers already copied out.
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> direct = build(true, "", "directImages: true\n", calibration);
        const auto built = run(*direct, input);
        ASSERT_EQ(copied.size(), 2u);
        ASSERT_EQ(built.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            const tracker::FrameSet& set = *copied[k];
            ASSERT_EQ(set.frames.size(), 2u);
            // Exactly one of the two marks must be set, also on the second frame set, since the
            // loop covers both frames.
            EXPECT_EQ(set.hasAlignedRgbdPair(), c.aligned);
            EXPECT_EQ(set.hasUnalignedRgbdPair(), !c.aligned);
            const tracker::Frame& colourFrame = *set.frames[0];
            const tracker::Frame& depthFrame = *set.frames[1];
            EXPECT_FALSE(colourFrame.isDepthFrame());
            // The tracker works on a grey image of one channel; the colour copy is kept beside it
            // in a field of its own.
            EXPECT_EQ(colourFrame.image->getChannelCount(), 1);
            ASSERT_TRUE(colourFrame.colourImage);
            // Row 0, column 1 is the second pixel, bytes 3 to 5 of the buffer: 21, 28 and 35. They
            // must come back in the order in which they were given.
            EXPECT_EQ(colourFrame.colourImage->getMat().at<cv::Vec3b>(0, 1),
                      cv::Vec3b(colour[3], colour[4], colour[5]));
            ASSERT_TRUE(depthFrame.isDepthFrame());
            ASSERT_TRUE(depthFrame.depthFrame);
            const tracker::DepthFrame& copiedDepth = *depthFrame.depthFrame;
            EXPECT_DOUBLE_EQ(copiedDepth.getDepthScale(), 0.001);
            int cw = 0, ch = 0, dw = 0, dh = 0;
            imageSize(*copiedDepth.getColourCamera(), cw, ch);
            imageSize(*copiedDepth.getDepthCamera(), dw, dh);
            EXPECT_EQ(cw, w);
            EXPECT_EQ(ch, h);
            // Registered depth is read through the colour camera.
            EXPECT_EQ(dw, c.aligned ? w : c.depthWidth);
            EXPECT_EQ(dh, c.aligned ? h : c.depthHeight);
            // The depth pixels were copied: the caller's buffer may go.
            EXPECT_NE(copiedDepth.getDepthBitmap()->getConstData(), d);

            // The direct path's frames carry what the tracker's RGB-D variant
            // works on: the very grey pixels of the colour image (no copy),
            // and a depth frame as large as the depth image, the pair marked
            // alike. (Without them the tracker asked frames without pixels
            // for an image pyramid and stopped the engine.)
            const tracker::FrameSet& direct = *built[k];
            // From here on `direct` is the frame set, hiding the engine of the same name outside
            // the loop.
            EXPECT_EQ(direct.hasAlignedRgbdPair(), c.aligned);
            EXPECT_EQ(direct.hasUnalignedRgbdPair(), !c.aligned);
            ASSERT_EQ(direct.frames.size(), 2u);
            const tracker::Frame& directColour = *direct.frames[0];
            const tracker::Frame& directDepth = *direct.frames[1];
            ASSERT_TRUE(directColour.image);
            EXPECT_FALSE(directColour.isDepthFrame());
            EXPECT_EQ(directColour.image->getConstData(),
                      direct.images[0]->getBitmap().getConstData());
            ASSERT_TRUE(directDepth.isDepthFrame());
            // RGB-D scales are passed as double, so the plain 0.001 is the right value to compare
            // with here, unlike the float of the stereo depth inputs.
            EXPECT_DOUBLE_EQ(directDepth.getDepthScale(), 0.001);
            // This is the size of the depth image also for aligned pairs. In the case of aligned
            // 32 x 24 depth the copied frame's depth camera above reports 64 x 48, while this
            // frame reports 32 x 24.
            EXPECT_EQ(directDepth.getCameraWidth(), c.depthWidth);
            EXPECT_EQ(directDepth.getCameraHeight(), c.depthHeight);
            ASSERT_TRUE(directDepth.depthFrame);

            const auto builtDepth = direct.images[0]->getDepthFrame();
            ASSERT_TRUE(builtDepth);
            // (The ray walk through unaligned depth may miss at some pixels;
            // both paths then miss alike.)
            int found = 0;
            for (const Eigen::Vector2f& p : pixels) {
                SCOPED_TRACE(testing::Message() << p.transpose());
                const float expected = builtDepth->getDepthAt(p);
                // The smallest depth fed is 1.5, so a value above 1.4 counts as a hit. The tally
                // guards the comparison below, which two paths that both found nothing would pass
                // as well.
                found += expected > 1.4f;
                EXPECT_FLOAT_EQ(copiedDepth.getDepthAt(p), expected);
                EXPECT_FLOAT_EQ(directDepth.depthFrame->getDepthAt(p), expected);
            }
            // At least two of the five pixels must give a real depth; the rest may miss, as long
            // as both paths miss alike.
            EXPECT_GE(found, 2);
        }
    }
}

// An input can be refused before it is recorded or after. In these cases a wrong depth format and
// a negative frame number leave a frame record behind; the wrong stereo switch, a missing feature
// list and a bad scale do not. Moving a check across the recording step changes what a replay is
// fed, and fails here.
TEST_F(FeatureDepthInputsTest, ErrorsAndTheirPlaceAgainstRecording) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint16_t> depth(64 * 48, 1500);
    const auto* d = reinterpret_cast<const std::uint8_t*>(depth.data());
    const std::vector<std::uint8_t> colour(64 * 48 * 3, 120);
    // Numbered checks report just their id, which the case appends from the shared constants, so
    // renumbering them does not break the test.
    const std::string internal = "Tavirel error: x:";
    struct Case {
        const char* name;
        bool stereo;
        std::function<void(Vio&)> input;
        // Compared in full, not as a prefix, so a change of wording fails the case. The flag after
        // it tells whether a frame record is expected although the call failed.
        std::string message;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"mono features only need mono", true,
         [](Vio& v) { v.addFrameMonoFeaturesOnly(0.1, 64, 48, kMono, 3, 0); },
         "Tavirel error: Must set parameter `useStereo: False` if using monocular input.", false},
        {"stereo features need stereo", false,
         [](Vio& v) { v.addFrameStereoFeaturesOnly(0.1, 64, 48, kStereo, 2, 0); },
         "Tavirel error: Must set parameter `useStereo: True` if using stereo input.", false},
        {"a count without features", false,
         [](Vio& v) { v.addFrameMonoFeaturesOnly(0.1, 64, 48, nullptr, 5, 0); },
         "Tavirel error: A frame input of 5 features needs the feature list (got none).", false},
        {"a depth image in RGB", true,
         [&](Vio& v) {
             // The colour buffer is passed as depth with the format RGB. The scale of 1.0 is
             // valid, so it is the format that is refused.
             v.addFrameStereoDepth(0.1, 64, 48, kMono, 3, colour.data(), ColorFormat::RGB, nullptr,
                                   nullptr, ColorFormat::NONE, 1.0f, 0);
         },
         "Tavirel error: Unsupported depth format 2", true},
        {"a negative frame number", true,
         [&](Vio& v) {
             // The last argument, -1, is the frame number. The rest of the call is valid, so no
             // other check can answer first.
             v.addFrameStereoDepth(0.1, 64, 48, kMono, 3, d, ColorFormat::GRAY16, nullptr, nullptr,
                                   ColorFormat::NONE, 1.0f, -1);
         },
         internal + std::to_string(util::kCheckNegativeFrameNumber), true},
        {"a depth scale that is not finite", true,
         [&](Vio& v) {
             // NaN has a message of its own. It compares false with everything, so a test for a
             // scale of 0 or below would let it through.
             v.addFrameRGBDSameSize(0.1, 64, 48, colour.data(), d, ColorFormat::RGB,
                                    ColorFormat::GRAY16, nan, 0);
         },
         "Tavirel error: Got non-finite floating point input `nan` (addFrame* depthScale).", false},
        // A refused feature input leaves no record for a replay to feed.
        {"mono features: a count without features", false,
         [&](Vio& v) {
             v.addFrameMonoFeatures(0.1, 64, 48, nullptr, 5, colour.data(), ColorFormat::RGB, 0);
         },
         "Tavirel error: A frame input of 5 features needs the feature list (got none).", false},
        {"stereo depth: a count without features", true,
         [&](Vio& v) {
             // The depth is valid here; what is wrong is the count of 5 with a null list. The
             // other feature inputs must refuse this pair with the same words.
             v.addFrameStereoDepth(0.1, 64, 48, nullptr, 5, d, ColorFormat::GRAY16, nullptr,
                                   nullptr, ColorFormat::NONE, 1.0f, 0);
         },
         "Tavirel error: A frame input of 5 features needs the feature list (got none).", false},
        {"unaligned stereo depth: a count without features", true,
         [&](Vio& v) {
             v.addFrameUnalignedStereoDepth(0.1, 64, 48, nullptr, 5, 64, 48, d, ColorFormat::GRAY16,
                                            1.0f, nullptr, ColorFormat::NONE, 0);
         },
         "Tavirel error: A frame input of 5 features needs the feature list (got none).", false},
        // A scale of the wrong sign puts every point behind the camera.
        {"an RGB-D depth scale of 0", true,
         [&](Vio& v) {
             // Zero is refused like a negative scale, since it would put every point at depth 0.
             // The message prints the value with six decimals.
             v.addFrameRGBDSameSize(0.1, 64, 48, colour.data(), d, ColorFormat::RGB,
                                    ColorFormat::GRAY16, 0.0, 0);
         },
         "Tavirel error: Got a depth scale of 0.000000, which must be positive (addFrame* "
         "depthScale).",
         false},
        {"an unaligned RGB-D depth scale below 0", true,
         [&](Vio& v) {
             v.addFrameRGBDUnaligned(0.1, 64, 48, 32, 24, colour.data(), d, ColorFormat::RGB,
                                     ColorFormat::GRAY16, -0.001, 0);
         },
         "Tavirel error: Got a depth scale of -0.001000, which must be positive (addFrame* "
         "depthScale).",
         false},
        {"a stereo depth scale below 0", true,
         [&](Vio& v) {
             v.addFrameStereoDepth(0.1, 64, 48, kMono, 3, d, ColorFormat::GRAY16, nullptr, nullptr,
                                   ColorFormat::NONE, -1.0f, 0);
         },
         "Tavirel error: Got a depth scale of -1.000000, which must be positive (addFrame* "
         "depthScale).",
         false},
        {"an unaligned stereo depth scale of 0", true,
         [&](Vio& v) {
             v.addFrameUnalignedStereoDepth(0.1, 64, 48, kMono, 3, 64, 48, d, ColorFormat::GRAY16,
                                            0.0f, nullptr, ColorFormat::NONE, 0);
         },
         "Tavirel error: Got a depth scale of 0.000000, which must be positive (addFrame* "
         "depthScale).",
         false},
        {"a frame-set depth entry scale below 0", true,
         [&](Vio& v) {
             // The same rule through the general frame set: a colour entry and a depth entry, both
             // 64 x 48, with the bad scale on the second. The set points at this local array,
             // which has to last until the call returns.
             tavirel::InputFrame entries[2];
             entries[0].data = colour.data();
             entries[0].colorFormat = ColorFormat::RGB;
             entries[1].data = d;
             entries[1].colorFormat = ColorFormat::GRAY16;
             entries[1].isDepth = true;
             entries[1].depthScale = -0.001f;
             for (tavirel::InputFrame& e : entries) {
                 e.width = 64;
                 e.height = 48;
             }
             const tavirel::InputFrameSet set{entries, 2, 0.1, 0};
             v.addFrameSet(&set);
         },
         "Tavirel error: Got a depth scale of -0.001000, which must be positive (addFrame* "
         "depthScale).",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so that a frame record of one case cannot be taken for that of
        // another.
        test_support::TempDir folder;
        {
            // The inner scope destroys the engine before the recording is read below.
            std::unique_ptr<Vio> vio = build(c.stereo, folder.path());
            feedImu(*vio, 0.0, 0.1);
            // No IMU data follows the input: the error has to come out of the call itself.
            EXPECT_EQ(messageOf([&] { c.input(*vio); }), c.message);
        }
        bool recorded = false;
        // The key is searched for with its quotes in the raw line, so no parsing is needed; one
        // matching line is enough. IMU lines, which the folder holds in each case, do not have it.
        for (const std::string& line : test_support::readLines(folder.file("data.jsonl")))
            recorded = recorded || line.find("\"frames\"") != std::string::npos;
        EXPECT_EQ(recorded, c.recorded);
    }
}

}  // namespace
