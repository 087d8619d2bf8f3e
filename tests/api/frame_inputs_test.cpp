/*
 * Drives the engine's frame inputs (mono, stereo, frame sets, RGB-D and direct recording) and
 * checks what comes out at the other end. The tests build an engine around a scripted back end,
 * feed it synthetic images, and read the results from the back end's log, the engine's counters,
 * the error texts or the recorded data.jsonl. A frame reaches the log once IMU samples later than
 * it have been fed, so the usual order is samples, frame, more samples, then the checks. Tests
 * that inspect a recording destroy the engine before they read the file. The log belongs to the
 * fixture and is replaced before an engine is built wherever one test builds several whose
 * processed frames it checks.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tracker/fake_frontend.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"

namespace {

using engine_test::internal;
using tavirel::ColorFormat;
using tavirel::Vio;
using test_support::errorOf;

// Tests with these settings read the log straight after feeding, with no wait or join, so they
// depend on both settings being off.
const std::string kSynchronous = "waitForFrames: false\nvioThread: false\n";
// Mono input throws unless useStereo is off, so engines fed through addFrameMono build on this
// string.
const std::string kMono = kSynchronous + "useStereo: false\n";

// A width x height image of `channels` bytes per pixel; pixel (x, y) channel
// c holds (x + 2y + 50c) mod 256, so that channel order is visible.
std::vector<std::uint8_t> pattern(int width, int height, int channels, int stride = 0) {
    // The stride counts bytes, not pixels, and 0 means tightly packed rows. A width of 64 with 3
    // channels gives 192 bytes per row; a stride of 202 leaves 10 bytes of padding at the end of
    // every row.
    const int rowBytes = stride > 0 ? stride : width * channels;
    // Padding bytes keep the value 0, since the loops below write pixel bytes alone.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rowBytes * height), 0);
    // Many checks read pixel (7, 5): its channels 0, 1 and 2 hold 7 + 10 = 17, 67 and 117, far
    // enough apart to reveal swapped channels.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[static_cast<std::size_t>(y * rowBytes + x * channels + c)] =
                    static_cast<std::uint8_t>((x + 2 * y + 50 * c) % 256);
    return pixels;
}

// Gives access to the counters that the public interface lacks. The cast is to a reference, so an
// engine of another type makes it throw std::bad_cast instead of yielding null.
api::InternalAPIImplementation& engine(Vio& vio) {
    return dynamic_cast<api::InternalAPIImplementation&>(vio);
}

class FrameInputsTest : public ::testing::Test {
protected:
    // Builds an engine on the fixture's current log, so a test that wants a fresh log must replace
    // it before this call. Tests that feed several cameras pass one width per camera.
    std::unique_ptr<Vio> build(const std::string& yaml, const std::vector<int>& widths = {-1},
                               const std::string& folder = "") {
        tavirel::Vio::Builder b = engine_test::scriptedBuilder(log)
                                      .setCalibrationJSON(engine_test::calibrationJson(widths))
                                      .setConfigurationYAML(yaml);
        // An empty folder leaves the recorder out altogether, which the recordFrames test relies
        // on for its last check.
        if (!folder.empty())
            b.setRecordingFolder(folder);
        return b.build();
    }

    // IMU samples at 100 Hz over [from, to) seconds.
    static void feedImu(Vio& vio, double from, double to) {
        // Adding 0.5 rounds to the nearest sample index; plain truncation could lose one, as 0.29
        // * 100 comes out just below 29 in floating point. The end is exclusive, so consecutive
        // ranges join without duplicates: [0, 0.1) gives indices 0 to 9 and [0.1, 0.3) gives 10 to
        // 29.
        for (int i = static_cast<int>(from * 100 + 0.5); i < static_cast<int>(to * 100 + 0.5);
             ++i) {
            // Both sensors get the same timestamp, with no rotation and plain gravity along z, as
            // from a device at rest.
            vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
        }
    }

    // The frame sets the back ends processed, in order.
    std::vector<std::shared_ptr<tracker::FrameSet>> processedFrames() const {
        // Reads whichever log is current, so frame sets from engines built on an earlier log do
        // not show up here.
        return log->frameSets();
    }

    // Declared before the back-end log: the processed frame sets it keeps hold
    // the host's front end, whose destructor writes here when the log goes.
    test_support::FakeFrontend::Log frontendLog;
    // Loops that build one engine per case put a new log here first; otherwise frames of the
    // previous case would spoil the size and emptiness checks.
    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
    test_support::TempDir temp;
};

// Runs five formats through both image paths. One table row describes both outcomes, and the test
// finds out from the frame set itself which path was taken.
TEST_F(FrameInputsTest, MonoFramesOfEveryFormatReachTheBackEndAsGreyWithColourCopies) {
    struct Case {
        ColorFormat format;
        int channels;
        // Expected colour copy channels and, per copy channel, the input
        // channel it holds.
        int copyChannels;
        // An entry names the input channel behind a copy channel. For BGR, {2, 1, 0} means that
        // the copy's first channel, red, comes from input channel 2.
        std::vector<int> copyOrder;
        int greyFrom;  // input channel that the grey equals, −1 when mixed
        // The copy path keeps the alpha channel of BGRA (its copy is RGBA).
        int copyPathChannels;
        // Differs from copyOrder for BGRA alone, where {2, 1, 0, 3} swaps red and blue and leaves
        // alpha in place.
        std::vector<int> copyPathOrder;
    };
    const Case cases[] = {
        {ColorFormat::GRAY, 1, 3, {0, 0, 0}, 0, 3, {0, 0, 0}},
        {ColorFormat::RGB, 3, 3, {0, 1, 2}, -1, 3, {0, 1, 2}},
        {ColorFormat::BGR, 3, 3, {2, 1, 0}, -1, 3, {2, 1, 0}},
        {ColorFormat::RGBA, 4, 4, {0, 1, 2, 3}, -1, 4, {0, 1, 2, 3}},
        {ColorFormat::BGRA, 4, 3, {2, 1, 0}, -1, 4, {2, 1, 0, 3}},
    };
    for (const std::string mode : {"directImages: false\n", "directImages: true\n"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + std::to_string(static_cast<int>(c.format)));
            log = std::make_shared<pipeline_test::BackEndLog>();
            std::unique_ptr<Vio> vio = build(kMono + mode);
            const std::vector<std::uint8_t> pixels = pattern(64, 48, c.channels);
            feedImu(*vio, 0.0, 0.1);
            vio->addFrameMono(0.1, 64, 48, pixels.data(), c.format, 0);
            // Samples past the frame's time are what release it to the back end; without them the
            // log would still be empty here.
            feedImu(*vio, 0.1, 0.3);
            const auto frames = processedFrames();
            // Has to be an ASSERT, since the next line indexes the first element.
            ASSERT_EQ(frames.size(), 1u);
            const tracker::FrameSet& set = *frames[0];
            EXPECT_DOUBLE_EQ(set.time, 0.1);
            ASSERT_EQ(set.frames.size(), 1u);
            const tracker::Frame& frame = *set.frames[0];
            ASSERT_NE(frame.camera, nullptr);
            EXPECT_DOUBLE_EQ(frame.camera->getParameters().focalLengthX, 500.0);
            // The copy path keeps pooled copies on the frame; the direct path
            // builds the tracker image, with the colour copy attached to it.
            const util::Bitmap* colour = nullptr;
            const util::Bitmap* grey = nullptr;
            // A tracker image in the set marks the direct path. When it is null, the pooled copies
            // on the frame itself are checked instead.
            if (set.images[0]) {
                colour = set.images[0]->getAttachedBitmap().get();
                grey = &set.images[0]->getBitmap();
            } else {
                colour = frame.colourImage.get();
                grey = frame.image.get();
            }
            ASSERT_NE(grey, nullptr);
            ASSERT_EQ(grey->getChannelCount(), 1);
            EXPECT_EQ(grey->getWidth(), 64);
            if (c.greyFrom >= 0) {
                // Applies to the GRAY row alone. The matrix is indexed by row then column, so (5,
                // 7) is x = 7, y = 5, which is byte 5 * 64 + 7 = 327 with value 17.
                EXPECT_EQ(grey->getMat().at<std::uint8_t>(5, 7), pixels[(5 * 64 + 7) * c.channels]);
            }
            if (!set.images[0] && c.channels == 1)
                continue;  // the copy path makes no colour copy of a grey frame
            ASSERT_NE(colour, nullptr);
            // From here on the expectations follow the path found above, as the two paths differ
            // in how many channels they keep for BGRA.
            const int copyChannels = set.images[0] ? c.copyChannels : c.copyPathChannels;
            const std::vector<int>& order = set.images[0] ? c.copyOrder : c.copyPathOrder;
            ASSERT_EQ(colour->getChannelCount(), copyChannels);
            const cv::Mat& m = colour->getMat();
            // For BGR and k = 0 the order gives input channel 2, so the copy must hold 117 where
            // the input pixel starts with 17.
            for (int k = 0; k < copyChannels; ++k)
                EXPECT_EQ(m.ptr<std::uint8_t>(5)[7 * copyChannels + k],
                          pixels[static_cast<std::size_t>((5 * 64 + 7) * c.channels +
                                                          order[static_cast<std::size_t>(k)])])
                    << "channel " << k;
            // The engine's grey copies weigh red, green and blue as such,
            // whatever their order. (The tracker's own images of the direct
            // path take the first channel as red.)
            if (c.channels >= 3 && !set.images[0]) {
                // copyOrder lists the input channels of red, green and blue in that order, so its
                // ends locate red and blue. Green is channel 1 in all the colour formats tested.
                const int red = c.copyOrder[0], blue = c.copyOrder[2];
                const std::uint8_t* px =
                    &pixels[static_cast<std::size_t>((5 * 64 + 7) * c.channels)];
                // For BGR this expects 0.299 * 117 + 0.587 * 67 + 0.114 * 17 = 76.25. With red and
                // blue confused it would be 57.75, well outside the tolerance of 1, which is there
                // for rounding.
                EXPECT_NEAR(grey->getMat().at<std::uint8_t>(5, 7),
                            0.299 * px[red] + 0.587 * px[1] + 0.114 * px[blue], 1.0);
            }
        }
    }
}

// Mixes a padded RGB entry with a tightly packed grey one in a single set, to show that stride and
// format are taken per entry.
TEST_F(FrameInputsTest, StridedFrameSetEntriesBecomeGreyFrames) {
    std::unique_ptr<Vio> vio = build(kSynchronous, {-1, -1});
    // Ten bytes of padding per row shift row 5 to byte 1010 instead of 960, so a reader that
    // ignored the stride would pick up the wrong pixel.
    const int stride = 64 * 3 + 10;
    const std::vector<std::uint8_t> left = pattern(64, 48, 3, stride);
    const std::vector<std::uint8_t> right = pattern(64, 48, 1);
    tavirel::InputFrame entries[2];
    entries[0].data = left.data();
    entries[0].width = 64;
    entries[0].height = 48;
    entries[0].stride = stride;
    entries[0].colorFormat = ColorFormat::RGB;
    // Stride and colour format stay at their defaults here, and the checks below expect that to
    // mean tightly packed grey.
    entries[1].data = right.data();
    entries[1].width = 64;
    entries[1].height = 48;
    tavirel::InputFrameSet input;
    input.frames = entries;
    input.frameCount = 2;
    input.time = 0.1;
    input.frameNumber = 4;
    feedImu(*vio, 0.0, 0.1);
    vio->addFrameSet(&input);
    feedImu(*vio, 0.1, 0.3);
    const auto frames = processedFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0]->frames.size(), 2u);
    EXPECT_EQ(frames[0]->frameNumber, 4);
    const tracker::Frame& frame0 = *frames[0]->frames[0];
    ASSERT_EQ(frame0.image->getChannelCount(), 1);
    // Grey of the strided RGB pixel (7, 5), as RGB to grey weighs it.
    const std::uint8_t* px = &left[5 * stride + 7 * 3];
    // With channel values 17, 67 and 117 this comes to 57.75.
    const double expected = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
    EXPECT_NEAR(frame0.image->getMat().at<std::uint8_t>(5, 7), expected, 1.0);
    ASSERT_NE(frame0.colourImage, nullptr);
    EXPECT_EQ(frame0.colourImage->getMat().ptr<std::uint8_t>(5)[7 * 3 + 2], px[2]);
    EXPECT_EQ(frames[0]->frames[1]->image->getMat().at<std::uint8_t>(5, 7), right[5 * 64 + 7]);
    // The grey frames are pooled copies: the caller's buffers are free again.
    EXPECT_NE(frame0.image->getConstData(), left.data());
}

// Separates the checks made before a frame is recorded from the one made after it. Either way the
// call must throw and nothing may reach the back end.
TEST_F(FrameInputsTest, ArgumentErrorsComeBeforeRecording) {
    const std::string folder = temp.file("rec");
    const std::vector<std::uint8_t> pixels = pattern(64, 48, 1);
    struct Case {
        const char* what;
        std::string yaml;
        // Takes the internal interface, so that one signature covers all the calls in the table.
        std::function<void(api::InternalAPI&)> input;
        std::string error;
        // Tells whether the refused frame still leaves a line in the recording, as happens when
        // its timestamp is what is wrong.
        bool recorded;
    };
    // Messages that carry a check number are put together from the constants in check_ids.hpp, so
    // renumbering those does not break the table.
    const Case cases[] = {
        {"mono with stereo on", kSynchronous,
         [&](auto& v) { v.addFrameMono(0.1, 64, 48, pixels.data(), ColorFormat::GRAY, 0); },
         "Tavirel error: Must set parameter `useStereo: False` if using monocular input.", false},
        {"stereo with stereo off", kMono,
         [&](auto& v) {
             v.addFrameStereo(0.1, 64, 48, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
         },
         "Tavirel error: Must set parameter `useStereo: True` if using stereo input.", false},
        {"unsupported format", kMono,
         [&](auto& v) { v.addFrameMono(0.1, 64, 48, pixels.data(), ColorFormat::ENCODED_H264, 0); },
         "Tavirel error: unsupported colorFormat", false},
        {"no pixels", kMono,
         [&](auto& v) { v.addFrameMono(0.1, 64, 48, nullptr, ColorFormat::GRAY, 0); },
         "Tavirel error: A frame input needs pixels of a positive size (got 64 x 48, no pixel "
         "data).",
         false},
        {"negative frame number", kMono,
         [&](auto& v) { v.addFrameMono(0.1, 64, 48, pixels.data(), ColorFormat::GRAY, -1); },
         "Tavirel error: x:" + std::to_string(util::kCheckNegativeFrameNumber), false},
        {"null frame set", kMono, [&](auto& v) { v.addFrameSet(nullptr); },
         "Tavirel error: x:" + std::to_string(util::kCheckNullFrameSet), false},
        // The time is checked after recording.
        {"infinite time", kMono,
         [&](auto& v) {
             v.addFrameMono(std::numeric_limits<double>::infinity(), 64, 48, pixels.data(),
                            ColorFormat::GRAY, 0);
         },
         "Tavirel error: Got non-finite floating point input `inf` (addFrame* timestamp).", true},
        {"huge time", kMono,
         [&](auto& v) { v.addFrameMono(1e21, 64, 48, pixels.data(), ColorFormat::GRAY, 0); },
         "Tavirel error: Got unexpectedly large floating point input "
         "`1000000000000000000000.000000` (addFrame* timestamp).",
         true},
    };
    for (const Case& c : cases) {
        log = std::make_shared<pipeline_test::BackEndLog>();
        // All cases record into the same folder, yet the counts below are per case. This works
        // because a new engine starts data.jsonl afresh: the last two cases each expect exactly
        // one frame line.
        std::unique_ptr<Vio> vio = build(c.yaml, {-1, -1}, folder);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { c.input(internal(*vio)); }), c.error) << c.what;
        // These samples would push out a frame that had been queued in spite of the error, which
        // gives the emptiness check at the end of the loop its meaning.
        feedImu(*vio, 0.0, 0.2);
        // The engine has to go before the file is read, so that lines it has yet to write are not
        // missed.
        vio.reset();
        std::size_t framesLines = 0;
        // The bool from contains adds 0 or 1, so IMU lines do not count. A line that is not valid
        // JSON makes parse throw and fails the test.
        for (const std::string& line : test_support::readLines(folder + "/data.jsonl"))
            framesLines += nlohmann::json::parse(line).contains("frames");
        EXPECT_EQ(framesLines, c.recorded ? 1u : 0u) << c.what;
        EXPECT_TRUE(processedFrames().empty()) << c.what;
    }
}

// Pixels the image tracker cannot use (16-bit and floating-point grey) are
// refused at every call, before recording, by every input that gives pixels
// to the tracker; as depth images, and in recording-only engines, they are
// taken.
TEST_F(FrameInputsTest, ImagesTheTrackerCannotUseAreRefusedAtEveryCall) {
    // Four bytes per pixel is enough for the larger of the two formats, so one buffer serves both.
    const std::vector<std::uint8_t> pixels(64 * 48 * 4, 100);
    // At the scale of 0.001 used below, a raw value of 1000 stands for a depth of 1.
    const std::vector<std::uint16_t> depth(64 * 48, 1000);
    const auto* depthPixels = reinterpret_cast<const std::uint8_t*>(depth.data());
    struct Format {
        ColorFormat format;
        std::string error;
    };
    const Format formats[] = {
        {ColorFormat::GRAY16, "Tavirel error: Tracker does not support 16 bit images."},
        {ColorFormat::GRAY_FLOAT32,
         "Tavirel error: Tracker does not support floating point images."},
    };
    struct Input {
        const char* what;
        std::string yaml;
        // The format is a parameter, so that each of the four inputs is tried with both formats,
        // eight combinations in all.
        std::function<void(api::InternalAPI&, ColorFormat)> input;
    };
    const Input inputs[] = {
        {"mono", kMono,
         [&](auto& v, ColorFormat f) { v.addFrameMono(0.1, 64, 48, pixels.data(), f, 0); }},
        {"stereo", kSynchronous,
         [&](auto& v, ColorFormat f) {
             v.addFrameStereo(0.1, 64, 48, pixels.data(), pixels.data(), f, 0);
         }},
        {"frame set", kSynchronous,
         [&](auto& v, ColorFormat f) {
             tavirel::InputFrame entries[2];
             for (tavirel::InputFrame& e : entries) {
                 e.data = pixels.data();
                 e.width = 64;
                 e.height = 48;
                 e.colorFormat = f;
             }
             const tavirel::InputFrameSet set{entries, 2, 0.1, 0};
             v.addFrameSet(&set);
         }},
        {"RGB-D colour", kSynchronous,
         [&](auto& v, ColorFormat f) {
             // The depth image is also GRAY16 but is valid as depth, so the expected error can
             // come from the colour image alone.
             v.addFrameRGBDSameSize(0.1, 64, 48, pixels.data(), depthPixels, f, ColorFormat::GRAY16,
                                    0.001, 0);
         }},
    };
    const std::string folder = temp.file("rec");
    for (const Input& in : inputs) {
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(in.what) + " " + std::to_string(static_cast<int>(f.format)));
            log = std::make_shared<pipeline_test::BackEndLog>();
            std::unique_ptr<Vio> vio = build(in.yaml, {-1, -1}, folder);
            // Repeated calls show that the refusal does not depend on being the first frame. Time
            // and number can stay the same because none of the calls is accepted.
            for (int call = 0; call < 3; ++call)
                EXPECT_EQ(errorOf<std::runtime_error>([&] { in.input(internal(*vio), f.format); }),
                          f.error);
            feedImu(*vio, 0.0, 0.2);
            vio.reset();
            for (const std::string& line : test_support::readLines(folder + "/data.jsonl"))
                EXPECT_FALSE(nlohmann::json::parse(line).contains("frames"));
            EXPECT_TRUE(processedFrames().empty());
        }
    }

    // A 16-bit depth entry beside a grey one.
    log = std::make_shared<pipeline_test::BackEndLog>();
    std::unique_ptr<Vio> vio = build(kSynchronous, {-1, -1});
    tavirel::InputFrame entries[2];
    entries[0].data = pixels.data();
    entries[1].data = depthPixels;
    entries[1].colorFormat = ColorFormat::GRAY16;
    // This flag is what sets the entry apart from the GRAY16 images refused above.
    entries[1].isDepth = true;
    entries[1].depthScale = 0.001f;
    for (tavirel::InputFrame& e : entries) {
        e.width = 64;
        e.height = 48;
    }
    const tavirel::InputFrameSet set{entries, 2, 0.1, 0};
    feedImu(*vio, 0.0, 0.1);
    // errorOf returns this text when the call throws nothing.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { vio->addFrameSet(&set); }), "<no error>");

    // Only recorded.
    const std::string recordingOnly = temp.file("only");
    // Uses the plain builder, without the scripted back end, because a recording-only engine runs
    // no odometry.
    std::unique_ptr<Vio> recorder = tavirel::Vio::builder()
                                        .setCalibrationJSON(engine_test::calibrationJson())
                                        .setConfigurationYAML(kMono)
                                        .setRecordingFolder(recordingOnly)
                                        .setRecordingOnly(true)
                                        .build();
    for (const Format& f : formats)
        EXPECT_EQ(errorOf<std::runtime_error>(
                      [&] { recorder->addFrameMono(0.1, 64, 48, pixels.data(), f.format, 0); }),
                  "<no error>");
}

// A stereo rig whose second camera got the first one's calibration (or a
// baseline of a picometre) is refused at every frame by both rectifying
// paths, rather than rectified into garbage.
TEST_F(FrameInputsTest, StereoPairsWithoutBaselineAreRefusedAtEveryFrame) {
    // The last column of imuToCamera is the translation. Using the same text for both cameras
    // leaves no distance between them.
    const std::string camera0 =
        R"({"model": "pinhole", "imuToCamera": [[0.36, 0.48, -0.8, 0.031], [-0.8, 0.6, 0, -0.0172],)"
        R"( [0.48, 0.64, 0.6, 0.0093], [0, 0, 0, 1]], "focalLengthX": 500, "focalLengthY": 500,)"
        R"( "principalPointX": 32, "principalPointY": 24})";
    std::string picometre = camera0;
    // Replaces the first match, the x translation in the top row. The rotations stay equal, so the
    // baseline is the difference of the translations, 1e-12.
    picometre.replace(picometre.find("0.031"), 5, "0.031000000001");
    const std::vector<uint8_t> pixels = pattern(64, 48, 1);
    for (const std::string& second : {camera0, picometre}) {
        // Either option leads to a stereo rectifier, and both must report the same error.
        for (const char* path : {"directImages: true\n", "undistort: true\n"}) {
            // The error has to come out of addFrameStereo itself even when a separate thread does
            // the odometry.
            for (const char* thread : {"vioThread: false\n", "vioThread: true\n"}) {
                SCOPED_TRACE(std::string(path) + thread + second);
                log = std::make_shared<pipeline_test::BackEndLog>();
                // Goes round build() because that helper makes its own calibration, while this
                // test needs its two cameras spelled out.
                std::unique_ptr<Vio> vio =
                    engine_test::scriptedBuilder(log)
                        .setCalibrationJSON(R"({"cameras": [)" + camera0 + ", " + second + "]}")
                        .setConfigurationYAML(std::string("useStereo: true\n") + path + thread)
                        .build();
                for (int frame = 0; frame < 3; ++frame) {
                    // The samples already reach past the frame, which lies in the middle of the
                    // interval: frame 1 comes at 0.15 after samples up to 0.19.
                    feedImu(*vio, 0.1 * frame, 0.1 * frame + 0.1);
                    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                                  vio->addFrameStereo(0.1 * frame + 0.05, 64, 48, pixels.data(),
                                                      pixels.data(), ColorFormat::GRAY, frame);
                              }),
                              "Tavirel error: Stereo rectifier requires non-zero translation "
                              "between cameras.");
                }
                // Has any waiting inputs handled first, so that an empty log does not merely mean
                // that they were still queued.
                internal(*vio).processQueuedInputs();
                EXPECT_TRUE(processedFrames().empty());
            }
        }
    }
}

// Checks how intrinsics passed with a frame combine with the calibration and with the camera's
// rotation code.
TEST_F(FrameInputsTest, PerFrameIntrinsicsAndRotationCodes) {
    struct Case {
        const char* what;
        std::string yaml;
        // A value of -1 counts as not given and falls back to the calibration: {600, 610, -1, -1}
        // keeps the principal point 320, 240.
        api::CameraParameters given;
        double fx, fy, px, py;
    };
    const std::string direct = kMono + "directImages: true\n";
    // Codes 1 and 3 swap the focal lengths, so 500 and 510 become 510 and 500. Code 2 keeps them
    // and mirrors the principal point within the 640 x 480 image: 640 - 300 = 340 and 480 - 200 =
    // 280. The codes are listed per camera, so in [-1, 1] the second one leaves this single camera
    // alone.
    const Case cases[] = {
        {"calibration", direct, {}, 500, 500, 320, 240},
        {"focal lengths only", direct, {600, 610, -1, -1}, 600, 610, 320, 240},
        {"all given", direct, {600, 610, 300, 200}, 600, 610, 300, 200},
        {"rotation 1",
         direct + "cameraImageRotations: [1]\n",
         {500, 510, 300, 200},
         510,
         500,
         440,
         300},
        {"rotation 2",
         direct + "cameraImageRotations: [2]\n",
         {500, 510, 300, 200},
         500,
         510,
         340,
         280},
        {"rotation 3",
         direct + "cameraImageRotations: [3]\n",
         {500, 510, 300, 200},
         510,
         500,
         200,
         180},
        {"no rotation",
         direct + "cameraImageRotations: [-1, 1]\n",
         {500, 510, 300, 200},
         500,
         510,
         300,
         200},
        // The copy path builds its cameras from the calibration alone.
        {"copy path", kMono, {600, 610, 300, 200}, 500, 500, 320, 240},
    };
    // The image size matters here, because the mirrored principal points are computed from it.
    const std::vector<std::uint8_t> pixels = pattern(640, 480, 1);
    for (const Case& c : cases) {
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> vio = build(c.yaml);
        feedImu(*vio, 0.0, 0.1);
        internal(*vio).addFrameMonoWithCameraParameters(0.1, c.given, 640, 480, pixels.data(),
                                                        ColorFormat::GRAY, 0);
        feedImu(*vio, 0.1, 0.3);
        const auto frames = processedFrames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        const tracker::CameraDefinition d = frames[0]->frames[0]->camera->getParameters();
        EXPECT_DOUBLE_EQ(d.focalLengthX, c.fx) << c.what;
        EXPECT_DOUBLE_EQ(d.focalLengthY, c.fy) << c.what;
        EXPECT_DOUBLE_EQ(d.principalPointX, c.px) << c.what;
        EXPECT_DOUBLE_EQ(d.principalPointY, c.py) << c.what;
    }
}

// Every frame carries its own focal length, and its camera must show that value, not the one of
// the frame before or after.
TEST_F(FrameInputsTest, PerFrameIntrinsicsApplyFromTheNextMonoFrame) {
    std::unique_ptr<Vio> vio = build(kMono + "directImages: true\n");
    const std::vector<std::uint8_t> pixels = pattern(640, 480, 1);
    feedImu(*vio, 0.0, 0.1);
    for (int i = 0; i < 3; ++i) {
        api::CameraParameters given;
        // Both focal lengths are equal because getFocalLength below yields a single number. The
        // principal point stays at its default.
        given.focalLengthX = given.focalLengthY = 400.0 + 100 * i;
        internal(*vio).addFrameMonoWithCameraParameters(0.1 * (i + 1), given, 640, 480,
                                                        pixels.data(), ColorFormat::GRAY, i);
        feedImu(*vio, 0.1 * (i + 1), 0.1 * (i + 2));
    }
    // The loop ends with samples up to 0.4; these extra ones go further past the last frame at
    // 0.3.
    feedImu(*vio, 0.4, 0.5);
    const auto frames = processedFrames();
    ASSERT_EQ(frames.size(), 3u);
    // All cameras are read after the last frame went in, so a later frame that altered an earlier
    // camera would be noticed: the values must still be 400, 500 and 600.
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(frames[static_cast<std::size_t>(i)]->frames[0]->camera->getFocalLength(),
                         400.0 + 100 * i);
}

// Recording and processing are counted apart: five inputs go in, four count as frames, and two
// reach the back end.
TEST_F(FrameInputsTest, LeadingFramesAndEncodedFrameSetsAreRecordedButNotProcessed) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = build(kMono + "leadingFrameCount: 3\n", {-1}, folder);
    const std::vector<std::uint8_t> pixels = pattern(64, 48, 1);
    const std::uint8_t encoded[16] = {0, 0, 0, 1};
    tavirel::InputFrame entry;
    entry.data = encoded;
    entry.colorFormat = ColorFormat::ENCODED_H264;
    // An encoded entry is described by its length in bytes; width and height stay at their
    // defaults.
    entry.dataSize = sizeof(encoded);
    tavirel::InputFrameSet input{&entry, 1, 0.05, 0};
    feedImu(*vio, 0.0, 0.05);
    vio->addFrameSet(&input);
    // The encoded set is accepted without an error but does not count as a frame.
    EXPECT_EQ(engine(*vio).frameCount(), 0u);
    for (int i = 1; i <= 4; ++i) {
        feedImu(*vio, 0.1 * i - 0.05, 0.1 * i);
        vio->addFrameMono(0.1 * i, 64, 48, pixels.data(), ColorFormat::GRAY, i);
    }
    feedImu(*vio, 0.4, 0.6);
    EXPECT_EQ(engine(*vio).frameCount(), 4u);
    const auto frames = processedFrames();
    // Of the mono frames 1 to 4, the setting of 3 leading frames holds back 1 and 2. The frame
    // numbers checked next show which ones got through.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->frameNumber, 3);
    EXPECT_EQ(frames[1]->frameNumber, 4);
    vio.reset();
    std::size_t framesLines = 0;
    for (const std::string& line : test_support::readLines(folder + "/data.jsonl"))
        framesLines += nlohmann::json::parse(line).contains("frames");
    // One line for the encoded set plus four for the mono frames, those held back included.
    EXPECT_EQ(framesLines, 5u);
}

// Counts configurations across sets of 2, 2, 2 and 3 images: the first set adds one, repeats add
// none, and the change to three images adds another.
TEST_F(FrameInputsTest, ConfigurationsArePublishedOnlyWhenTheyChange) {
    std::unique_ptr<Vio> vio = build(kSynchronous, {-1, -1, -1});
    const std::vector<std::uint8_t> pixels = pattern(64, 48, 1);
    const std::size_t initial = engine(*vio).frameSetConfigurationCount();
    EXPECT_EQ(initial, 2u);
    // No IMU samples are fed in this test, so the counts reflect what addFrameSet does by itself,
    // before anything is processed.
    auto feedSet = [&](double time, std::size_t count) {
        std::vector<tavirel::InputFrame> entries(count);
        for (tavirel::InputFrame& e : entries) {
            e.data = pixels.data();
            e.width = 64;
            e.height = 48;
        }
        tavirel::InputFrameSet input{entries.data(), count, time, 0};
        vio->addFrameSet(&input);
    };
    feedSet(0.1, 2);
    const std::size_t afterFirst = engine(*vio).frameSetConfigurationCount();
    EXPECT_EQ(afterFirst, initial + 1);
    feedSet(0.2, 2);
    feedSet(0.3, 2);
    EXPECT_EQ(engine(*vio).frameSetConfigurationCount(), afterFirst);
    feedSet(0.4, 3);
    EXPECT_EQ(engine(*vio).frameSetConfigurationCount(), afterFirst + 1);
}

// Frame sets come from a pool of 100, and a host that holds on to them can use it up. The test
// fills the pool, sees the next frame refused, then frees the sets and feeds again.
TEST_F(FrameInputsTest, FrameSetPoolRunsOutWhenTheHostKeepsEveryFrameSet) {
    std::unique_ptr<Vio> vio = build(kMono);
    std::vector<std::shared_ptr<const tracker::FrameSet>> kept;
    // Keeping the shared pointer is what stops a set from going back to the pool.
    internal(*vio).setFrameSetCallback(
        [&](std::shared_ptr<const tracker::FrameSet> set) { kept.push_back(std::move(set)); });
    const std::vector<std::uint8_t> pixels = pattern(32, 24, 1);
    tavirel::InputFrame entry;
    entry.data = pixels.data();
    entry.width = 32;
    entry.height = 24;
    auto feed = [&](int i) {
        const tavirel::InputFrameSet input{&entry, 1, 0.01 * i, i};
        return errorOf<std::runtime_error>([&] { vio->addFrameSet(&input); });
    };
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(feed(i), "<no error>");
    // The callback has run once per frame although no IMU sample has arrived, so it does not wait
    // for processing.
    EXPECT_EQ(kept.size(), 100u);
    EXPECT_EQ(feed(100), "Tavirel error: Allocator `FrameSet` reached max capacity: 100.");
    // Once the host lets go, the engine takes frames again.
    kept.clear();
    // Letting go in the host is not enough, as the engine still has the sets queued. The last one
    // is at 0.99, and samples up to 1.19 move them on to the back end.
    feedImu(*vio, 0.0, 1.2);
    {
        // The back end's log keeps the processed sets as well, so it must be emptied before the
        // pool has room again. Its own mutex guards the samples.
        std::lock_guard<std::mutex> lock(log->mutex);
        log->samples.clear();
    }
    EXPECT_EQ(feed(101), "<no error>");
}

// A bitmap needs the camera that belongs to it, while a camera without a bitmap is accepted.
TEST_F(FrameInputsTest, RecordFramesNeedsItsArguments) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = build(kMono, {-1}, folder);
    std::unique_ptr<util::Bitmap> bitmap =
        util::Bitmap::createZeros(8, 6, 1, util::DataType::UINT8);
    api::CameraParameters camera;
    const std::string arguments =
        "Tavirel error: x:" + std::to_string(util::kCheckRecordFramesArguments);
    api::InternalAPI& v = internal(*vio);
    // The second bitmap comes without a second camera.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  v.recordFrames(0.1, 0.1, &camera, nullptr, ColorFormat::GRAY, 0, bitmap.get(),
                                 bitmap.get());
              }),
              arguments);
    // Now the first camera is missing although its bitmap is there.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  v.recordFrames(0.1, 0.1, nullptr, nullptr, ColorFormat::GRAY, 0, bitmap.get(),
                                 nullptr);
              }),
              arguments);
    // With no bitmaps the line still names camera 0, but without size, format or intrinsics.
    v.recordFrames(0.2, 0.2, &camera, nullptr, ColorFormat::GRAY, 0, nullptr, nullptr);
    // Each single focal length is used for both x and y of its camera, and the principal point is
    // written as -1.
    v.recordFramesWithFocalLengths(0.3, 0.3, 450.0, 460.0, ColorFormat::GRAY, 0, bitmap.get(),
                                   bitmap.get());
    vio.reset();
    const std::vector<std::string> lines = test_support::readLines(folder + "/data.jsonl");
    // Two of the three lines come from the accepted calls. The refused ones left no line and used
    // up no number, as the accepted ones are numbered 0 and 1.
    ASSERT_EQ(lines.size(), 3u);
    // Compares raw text, so the order of the keys and the way numbers are written are checked too.
    EXPECT_EQ(lines[1], R"({"frames":[{"cameraInd":0}],"number":0,"time":0.2})");
    EXPECT_EQ(lines[2], R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":450.0,)"
                        R"("focalLengthY":450.0,"principalPointX":-1.0,"principalPointY":-1.0},)"
                        R"("colorFormat":"gray","height":6,"number":0,"width":8},{"cameraInd":1,)"
                        R"("cameraParameters":{"focalLengthX":460.0,"focalLengthY":460.0,)"
                        R"("principalPointX":-1.0,"principalPointY":-1.0},"colorFormat":"gray",)"
                        R"("height":6,"number":0,"width":8}],"number":1,"time":0.3})");

    // Without a recording folder even arguments that were accepted above are refused, with a check
    // number of its own.
    std::unique_ptr<Vio> unrecorded = build(kMono);
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  internal(*unrecorded)
                      .recordFrames(0.1, 0.1, &camera, nullptr, ColorFormat::GRAY, 0, nullptr,
                                    nullptr);
              }),
              "Tavirel error: x:" + std::to_string(util::kCheckRecordFramesWithoutRecorder));
}

// Sends three kinds of input to an engine that just records; two of them are counted and written.
TEST_F(FrameInputsTest, RecordingOnlyEnginesTakeFramesWithoutOdometry) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setCalibrationJSON(engine_test::calibrationJson())
                                   .setConfigurationYAML(kMono)
                                   .setRecordingFolder(folder)
                                   .setRecordingOnly(true)
                                   .build();
    const std::vector<std::uint8_t> pixels = pattern(64, 48, 1);
    vio->addFrameMono(0.1, 64, 48, pixels.data(), ColorFormat::GRAY, 0);
    tavirel::InputFrame entry;
    entry.data = pixels.data();
    entry.width = 64;
    entry.height = 48;
    tavirel::InputFrameSet input{&entry, 1, 0.2, 1};
    vio->addFrameSet(&input);
    tracker::FrameSet built;
    // The set is given room for its one frame before the input is attached to it.
    built.resize(1);
    built.setInputFrames(input, nullptr);
    // Accepted without an error, but it adds neither to the frame count nor to the recording,
    // which is why both are 2 below.
    internal(*vio).addTrackerFrameSet(built);
    EXPECT_EQ(engine(*vio).frameCount(), 2u);
    vio.reset();
    std::size_t framesLines = 0;
    for (const std::string& line : test_support::readLines(folder + "/data.jsonl"))
        framesLines += nlohmann::json::parse(line).contains("frames");
    EXPECT_EQ(framesLines, 2u);
}

// A device thread and a host thread may feed frames (and IMU samples) at
// once: the frame inputs take turns, every frame is counted once.
TEST_F(FrameInputsTest, TwoThreadsMayFeedFramesAtOnce) {
    std::unique_ptr<Vio> vio = build(kMono);
    const std::vector<std::uint8_t> grey = pattern(64, 48, 1);
    // The two threads use times 0.01 apart, so no two frames share a timestamp. The frame numbers
    // 0 to 59 do occur twice.
    constexpr int kFrames = 60;
    testing::internal::CaptureStderr();  // unordered frame times are warned about
    std::thread device([&] {
        for (int i = 0; i < kFrames; ++i)
            vio->addFrameMono(0.02 * i, 64, 48, grey.data(), ColorFormat::GRAY, i);
    });
    std::thread host([&] {
        tavirel::InputFrame entry;
        entry.data = grey.data();
        entry.width = 64;
        entry.height = 48;
        for (int i = 0; i < kFrames; ++i) {
            const tavirel::InputFrameSet input{&entry, 1, 0.02 * i + 0.01, i};
            vio->addFrameSet(&input);
        }
    });
    // The last frame is at 59 * 0.02 + 0.01 = 1.19, so these samples extend past both frame
    // threads.
    std::thread imu([&] { feedImu(*vio, 0.0, 1.3); });
    // All three threads use vio and local data by reference, so they must finish before anything
    // is checked or destroyed.
    device.join();
    host.join();
    imu.join();
    // The IMU thread may have run ahead of both frame threads; samples after
    // the last frame let the synchroniser hand the queued frames on.
    feedImu(*vio, 1.3, 1.5);
    // Ends the capture and drops the text, since the number of warnings depends on how the threads
    // interleave.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine(*vio).frameCount(), 2u * kFrames);
    // No exact number is asked for here, unlike the frame count, because the order in which frames
    // arrive differs from run to run.
    EXPECT_FALSE(processedFrames().empty());
}

// With the host's front end, images come from its factory, which takes
// grey images only.
TEST_F(FrameInputsTest, HostFrontEndImagesNeedGreyFrames) {
    std::unique_ptr<Vio> vio =
        engine_test::scriptedBuilder(log)
            .setConfigurationYAML(kMono + "directImages: true\n")
            .setFrontend(std::make_unique<test_support::FakeFrontend>(frontendLog))
            .build();
    const std::vector<std::uint8_t> grey = pattern(64, 48, 1);
    const std::vector<std::uint8_t> colour = pattern(64, 48, 3);
    feedImu(*vio, 0.0, 0.1);
    // The refused frame must leave the engine usable: the grey frame that follows goes through,
    // and it is the single one found in the log.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { vio->addFrameMono(0.1, 64, 48, colour.data(), ColorFormat::RGB, 0); }),
              "Tavirel error: Frontend tracker requires single-channel images");
    vio->addFrameMono(0.15, 64, 48, grey.data(), ColorFormat::GRAY, 1);
    feedImu(*vio, 0.1, 0.3);
    const auto frames = processedFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_NE(frames[0]->images[0], nullptr);
    EXPECT_EQ(frames[0]->images[0]->getWidth(), 64);
    // The front end must still be alive at this point, as the engine and the logged frame sets
    // are.
    EXPECT_FALSE(frontendLog.destroyed);
}

}  // namespace
