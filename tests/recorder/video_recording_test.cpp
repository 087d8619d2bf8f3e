// The video side of recordings, against the real ffmpeg and ffprobe: the
// argument vectors, the bytes a pipe sends, the files of each camera, and
// what happens when images do not fit or ffmpeg ends early.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/video/binary_recording_pipe.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "recorder/video/video_recorder.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/child_process.hpp"
#include "util/file_utils.hpp"

namespace {

using recorder::FfmpegRecordingPipe;
using recorder::VideoRecorder;
using tavirel::ColorFormat;
using test_support::readFile;

// Joins with single spaces and puts none before the first argument. The result no longer shows
// where one argument ends, so an argument holding spaces looks like several; tests that care about
// the borders must look at the vector itself.
std::string joined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const std::string& a : arguments)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// Settings for unencoded 640x400 input at 30 frames per second. Fields not set here keep their
// defaults, and tests that need another size, rate or stride overwrite them afterwards.
FfmpegRecordingPipe::Settings rawSettings(const std::string& pixelFormat, int bytesPerPixel,
                                          const std::string& codec,
                                          const std::string& outputPixelFormat,
                                          const std::string& file) {
    FfmpegRecordingPipe::Settings s;
    s.fps = 30;
    s.width = 640;
    s.height = 400;
    s.bytesPerPixel = bytesPerPixel;
    s.inputPixelFormat = pixelFormat;
    s.inputFormat = "rawvideo";
    s.outputPixelFormat = outputPixelFormat;
    s.codec = codec;
    s.outputFile = file;
    return s;
}

// A codec setting holds the encoder name followed by its options; the whole text is expected after
// "-c:v".
const char* const kColorCodec = "libx264 -crf 15 -preset veryfast";
const char* const kDepthCodec =
    "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";

TEST(FfmpegArguments, JoinedTheyGiveTheCommandLinesOfEachKindOfVideo) {
    // Input that is already encoded: with no pixel format, rate or codec set, the expected command
    // has no "-s" or "-r" and copies the stream. The width and height set here do not appear in
    // it.
    FfmpegRecordingPipe::Settings encoded;
    encoded.width = 640;
    encoded.height = 400;
    encoded.inputFormat = "h264";
    encoded.outputFile = "rec/data3.mkv";
    FfmpegRecordingPipe::Settings preview =
        rawSettings("gray", 1, kColorCodec, "yuv420p", "rec/data.mkv");
    // An interval of 10 selects frames 0, 10, 20 and so on, and a scale of 0.5 turns 640x400 into
    // 320x200. The images are a second output of the same command, placed after the video file.
    preview.previewInterval = 10;
    preview.previewScale = 0.5;
    // Four bytes per pixel with no row stride: the fourth byte is dropped before ffmpeg sees the
    // data, so the input is declared as rgb24 although the setting says rgb32.
    FfmpegRecordingPipe::Settings alpha = rawSettings("rgb32", 4, kColorCodec, "yuv420p", "x.mkv");
    alpha.fps = 29.97;
    // Copied after alpha got its rate, then changed in two ways. With a stride of 4000 bytes,
    // against 2560 for a packed row, the input stays rgb32; a rate of 0 leaves out "-r".
    FfmpegRecordingPipe::Settings strided = alpha;
    strided.rowStride = 4000;
    strided.fps = 0;
    // An empty codec means a stream copy even for raw input. The name "a:b.mkv" gets the prefix
    // "file:", since ffmpeg would otherwise read "a:" as a protocol.
    FfmpegRecordingPipe::Settings verbose = rawSettings("bgr32", 4, "", "", "a:b.mkv");
    verbose.verbose = true;
    struct Case {
        const char* name;
        FfmpegRecordingPipe::Settings settings;
        std::string expected;
    };
    // The start shared by the cases that are not verbose. The verbose case spells out its own,
    // with "-stats" and the warning level.
    const std::string quiet = "ffmpeg -y -hide_banner -nostats -loglevel quiet ";
    const std::vector<Case> cases = {
        {"grey camera", rawSettings("gray", 1, kColorCodec, "yuv420p", "rec/data.mkv"),
         quiet + "-f rawvideo -pix_fmt gray -s 640x400 -r 30 -i - -an -pix_fmt yuv420p -c:v "
                 "libx264 -crf 15 -preset veryfast rec/data.mkv"},
        {"16-bit depth", rawSettings("gray16le", 2, kDepthCodec, "gray16le", "rec/data2.mkv"),
         quiet + "-f rawvideo -pix_fmt gray16le -s 640x400 -r 30 -i - -an -pix_fmt gray16le -c:v "
                 "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2 "
                 "rec/data2.mkv"},
        {"encoded stream", encoded,
         quiet + "-f h264 -i - -an -c copy -vsync passthrough -copyts rec/data3.mkv"},
        {"preview", preview,
         quiet + "-f rawvideo -pix_fmt gray -s 640x400 -r 30 -i - -an -pix_fmt yuv420p -c:v "
                 "libx264 -crf 15 -preset veryfast rec/data.mkv -vf "
                 "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1 "
                 "rec/data_preview/%08d.png"},
        {"alpha dropped", alpha,
         quiet + "-f rawvideo -pix_fmt rgb24 -s 640x400 -r 29.97 -i - -an -pix_fmt yuv420p "
                 "-c:v libx264 -crf 15 -preset veryfast x.mkv"},
        {"alpha kept with a stride, no rate", strided,
         quiet + "-f rawvideo -pix_fmt rgb32 -s 640x400 -i - -an -pix_fmt yuv420p -c:v "
                 "libx264 -crf 15 -preset veryfast x.mkv"},
        {"verbose copy, colon in the name", verbose,
         "ffmpeg -y -hide_banner -stats -loglevel warning -f rawvideo -pix_fmt bgr24 -s "
         "640x400 -r 30 -i - -an -c copy -vsync passthrough -copyts file:a:b.mkv"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joined(recorder::ffmpegArguments(c.settings)), c.expected) << c.name;

    // Every path is one argument, whatever it holds.
    const std::vector<std::string> arguments = recorder::ffmpegArguments(
        rawSettings("gray", 1, kColorCodec, "yuv420p", "my rec/\"a\";b.mkv"));
    // Checked on the vector because the joined text could not tell one argument with a space from
    // two.
    EXPECT_EQ(arguments.back(), "my rec/\"a\";b.mkv");
    EXPECT_EQ(recorder::previewFolder("rec.old/data"), "rec_preview");
    EXPECT_EQ(recorder::previewFolder("rec/data.mkv"), "rec/data_preview");
}

// The zeros matter: if the output cannot be parsed, the fields not reached stay 0 and the
// comparisons fail with a clear value.
struct Probe {
    int width = 0;
    int height = 0;
    int frames = 0;
};

// Counts frames by decoding the whole stream instead of relying on a count in the container. The
// csv option drops the section name, so the text reads like "64,48,5" and fits the scan pattern.
// The "file:" prefix keeps ffprobe from taking part of the path as a protocol.
Probe probe(const std::string& path) {
    const std::string text = util::runCommand(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames", "-of", "csv=p=0", "file:" + path},
        true);
    Probe p;
    std::sscanf(text.c_str(), "%d,%d,%d", &p.width, &p.height, &p.frames);
    return p;
}

// The decoded frames of a video as raw bytes of `pixelFormat`.
std::string decoded(const std::string& path, const std::string& pixelFormat) {
    // The final "-" sends the frames to standard output, which is the text returned. It can
    // contain zero bytes, so use its size and not a C string length.
    return util::runCommand({"ffmpeg", "-v", "error", "-i", "file:" + path, "-f", "rawvideo",
                             "-pix_fmt", pixelFormat, "-"},
                            true);
}

TEST(FfmpegRecordingPipe, DropsAlphaOfPackedRowsAndFollowsTheStrideOtherwise) {
    test_support::TempDir temp;
    // Byte k has the value k, so the output shows directly which input bytes were sent. Forty
    // bytes cover two rows 20 bytes apart; the packed case reads only the first 32.
    std::vector<std::uint8_t> pixels(40);
    std::iota(pixels.begin(), pixels.end(), 0);
    struct Case {
        const char* name;
        int stride;
        std::string expected;
    };
    std::string packed, strided;
    // Three of every four bytes for the eight pixels: 0, 1, 2, then 4, 5, 6, and so on up to 30.
    for (int i = 0; i < 8; ++i)
        packed += std::string(reinterpret_cast<const char*>(&pixels[4 * i]), 3);
    // Rows of four whole pixels, alpha included: bytes 0 to 15, then 20 to 35. The four padding
    // bytes after each row are left out.
    for (int row = 0; row < 2; ++row)
        strided += std::string(reinterpret_cast<const char*>(&pixels[20 * row]), 16);
    for (const Case& c : {Case{"packed", 0, packed}, Case{"stride 20", 20, strided}}) {
        // Raw video as both codec and container, with no output pixel format, keeps the bytes as
        // they were sent, so the file can be compared directly.
        FfmpegRecordingPipe::Settings s =
            rawSettings("rgb32", 4, "rawvideo", "", temp.file(std::string(c.name) + ".raw"));
        s.width = 4;
        s.height = 2;
        s.rowStride = c.stride;
        s.outputFormat = "rawvideo";
        // The capture spans creation, writing and destruction of the pipe, so a warning from any
        // of these steps is seen.
        testing::internal::CaptureStderr();
        {
            // The inner scope destroys the pipe before the file is read; until then ffmpeg may
            // still be waiting for input or holding back output.
            auto pipe = FfmpegRecordingPipe::create(s);
            EXPECT_TRUE(pipe->writeFrame(pixels.data()));
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(s.outputFile), c.expected) << c.name;
        // The whole text is compared, so the warning must come exactly once with a stride and
        // nothing may be printed without one.
        EXPECT_EQ(warnings, c.stride > 0 ? "Tavirel WARN: Recording row stride not supported "
                                           "with alpha channel.\n"
                                         : "")
            << c.name;
    }
}

TEST(FfmpegRecordingPipe, AChildThatEndsEarlyFailsTheWritesAndIsReported) {
    test_support::TempDir temp;
    // ffmpeg starts but cannot find this encoder, so the failure comes from the running child and
    // not from a missing program.
    FfmpegRecordingPipe::Settings s =
        rawSettings("gray", 1, "no_such_encoder", "", temp.file("data.mkv"));
    const std::vector<std::uint8_t> image(640 * 400, 7);
    testing::internal::CaptureStderr();
    {
        auto pipe = FfmpegRecordingPipe::create(s);
        // ffmpeg exits at once; the pipe fills or breaks, never kills us.
        bool failed = false;
        // The first writes may succeed, because the child needs a moment to exit and the pipe
        // buffers some data. At 256,000 bytes an image, 200 images make about 51 MB, far more than
        // a pipe holds, so a dead child has to show within the loop.
        for (int i = 0; i < 200 && !failed; ++i)
            failed = !pipe->writeFrame(image.data());
        EXPECT_TRUE(failed);
        // A failed pipe stays failed: a later image is refused too, without a second warning.
        EXPECT_FALSE(pipe->writeFrame(image.data()));
    }
    // Read after the pipe is destroyed, so that messages given while closing, such as the exit
    // status, are included.
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("ffmpeg no longer takes input for `" + s.outputFile + "`"),
              std::string::npos)
        << warnings;
    // Searches again from one past the first hit. If the message were missing altogether, npos + 1
    // would wrap to 0 and this check would still pass, so it needs the one before it to prove the
    // message is there.
    EXPECT_EQ(warnings.find("no longer takes input", warnings.find("no longer takes input") + 1),
              std::string::npos)
        << "warned once";
    EXPECT_NE(warnings.find("ffmpeg ended with exit status"), std::string::npos) << warnings;
}

// A repeatable test image. With seed 1 it begins 31, 38, 45; byte 97 is 679 + 31 + 1 = 711, cut to
// 199. The i / 97 term keeps the pattern from repeating every 256 bytes, so shifted or swapped
// rows change the content, and the seed sets images apart.
std::vector<std::uint8_t> ramp(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i)
        v[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + i / 97) & 0xff);
    return v;
}

TEST(FfmpegVideoRecorder, WritesOneVideoPerCameraOfTheRightSizeAndFrames) {
    // The folder name carries spaces, quotes and ";": ffmpeg gets it as one
    // argument.
    test_support::TempDir temp;
    const std::string folder = temp.file("my \"rec\"; x");
    // Stops the test on failure, since nothing after it can work without the folder.
    ASSERT_TRUE(util::createDirectories(folder));
    const int w = 64, h = 48;
    const std::vector<std::uint8_t> grey = ramp(w * h, 1);
    const std::vector<std::uint8_t> rgb = ramp(w * h * 3, 2);
    std::vector<std::uint16_t> depth(w * h);
    // Steps of 37 fill both bytes of the samples. The last one, 3071 * 37 + 1000 = 114627, wraps
    // to 49091, so high values are covered as well.
    for (std::size_t i = 0; i < depth.size(); ++i)
        depth[i] = static_cast<std::uint16_t>(i * 37 + 1000);
    // A view into the depth vector in the byte order of the machine. The later comparison with
    // gray16le therefore counts on a little-endian host.
    const auto* depthBytes = reinterpret_cast<const std::uint8_t*>(depth.data());
    {
        auto videos = VideoRecorder::create(folder, {}, false, false);
        // One round feeds four cameras: the stereo pair takes 0 and 1, the depth image 2 and the
        // colour image 3. File names count from one and leave out the number for the first, so
        // camera 3 becomes "data4.mkv".
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(
                videos->recordStereoFrames(w, h, grey.data(), grey.data(), ColorFormat::GRAY, 30));
            EXPECT_TRUE(videos->recordDepthFrame(w, h, depthBytes, ColorFormat::GRAY16, 2, 30));
            EXPECT_TRUE(videos->recordFrame(w, h, rgb.data(), ColorFormat::RGB, false, 30, 3, 0));
        }
    }
    struct Expect {
        const char* file;
        int frames;
    };
    for (const Expect& e : {Expect{"data.mkv", 5}, Expect{"data2.mkv", 5}, Expect{"data3.mkv", 5},
                            Expect{"data4.mkv", 5}}) {
        // Reached only after the recorder is destroyed, because a video still being written could
        // lack its last frames.
        const Probe p = probe(folder + "/" + e.file);
        EXPECT_EQ(p.width, w) << e.file;
        EXPECT_EQ(p.height, h) << e.file;
        EXPECT_EQ(p.frames, e.frames) << e.file;
    }
    // 16-bit depth through ffv1 comes back bit for bit.
    std::string expectedDepth;
    // Five copies of 64 * 48 * 2 = 6144 bytes, the same image for each round of the loop above.
    for (int i = 0; i < 5; ++i)
        expectedDepth += std::string(reinterpret_cast<const char*>(depthBytes), w * h * 2);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 30 KB binary strings.
    EXPECT_TRUE(decoded(folder + "/data3.mkv", "gray16le") == expectedDepth);
}

TEST(FfmpegVideoRecorder, CompositeInputsMapTheirImagesToCameras) {
    const int w = 16, h = 8;
    // Sized for the largest use: three bytes per pixel for colour, two for 16-bit depth. The
    // lambdas below use these buffers through i and d, so both must outlive the case table.
    const std::vector<std::uint8_t> image = ramp(w * h * 3, 3);
    const std::vector<std::uint8_t> depth = ramp(w * h * 2, 4);
    const std::uint8_t* i = image.data();
    const std::uint8_t* d = depth.data();
    const ColorFormat gray16 = ColorFormat::GRAY16;
    const ColorFormat rgb = ColorFormat::RGB;
    // The result and the files are separate expectations because they can disagree: a call may
    // write one video and still return false.
    struct Case {
        const char* name;
        bool depthOnly;
        std::function<bool(VideoRecorder&)> call;
        bool result;
        std::vector<std::string> files;
    };
    // Colour goes to the first file and depth to the second. With depth only, colour is skipped
    // without counting as a failure, and depth keeps "data2.mkv" rather than moving up.
    const std::vector<Case> cases = {
        {"RGB-D",
         false,
         [&](VideoRecorder& v) { return v.recordRgbdFrames(w, h, w, h, i, d, rgb, gray16, 30); },
         true,
         {"data.mkv", "data2.mkv"}},
        {"RGB-D depth only",
         true,
         [&](VideoRecorder& v) { return v.recordRgbdFrames(w, h, w, h, i, d, rgb, gray16, 30); },
         true,
         {"data2.mkv"}},
        {"RGB-D without colour",
         false,
         [&](VideoRecorder& v) {
             // A missing colour image fails the whole call when colour is wanted: the depth image
             // is valid, yet no file appears for it.
             return v.recordRgbdFrames(w, h, w, h, nullptr, d, rgb, gray16, 30);
         },
         false,
         {}},
        {"stereo depth only",
         true,
         [&](VideoRecorder& v) { return v.recordStereoFrames(w, h, i, i, rgb, 30); },
         true,
         {}},
        {"depth stereo",
         false,
         [&](VideoRecorder& v) {
             // Here depth comes first, so the stereo images move to the second and third file.
             return v.recordDepthStereoFrames(w, h, w, h, d, gray16, i, i, rgb, 30);
         },
         true,
         {"data.mkv", "data2.mkv", "data3.mkv"}},
        {"depth stereo, features only",
         false,
         [&](VideoRecorder& v) {
             // No input has pixels, so there is nothing to record and the call returns false.
             return v.recordDepthStereoFrames(w, h, w, h, nullptr, gray16, nullptr, nullptr,
                                              ColorFormat::NONE, 30);
         },
         false,
         {}},
        {"dual depth, first depth only",
         false,
         [&](VideoRecorder& v) {
             // The first depth image is written although the call returns false, so false does not
             // mean that nothing was recorded.
             return v.recordDualDepthStereoFrames(w, h, w, h, d, nullptr, gray16, nullptr, nullptr,
                                                  nullptr, nullptr, ColorFormat::NONE, 30);
         },
         false,
         {"data.mkv"}},
        {"dual depth, images",
         false,
         [&](VideoRecorder& v) {
             // The three images given land in files 2, 3 and 5. The numbers of the null inputs
             // stay unused instead of closing up, so a file number keeps its meaning whichever
             // inputs are present.
             return v.recordDualDepthStereoFrames(w, h, w, h, nullptr, nullptr, gray16, i, i, i,
                                                  nullptr, rgb, 30);
         },
         true,
         {"data2.mkv", "data3.mkv", "data5.mkv"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, or videos of an earlier case would be counted again.
        test_support::TempDir temp;
        {
            auto videos = VideoRecorder::create(temp.path(), {}, false, c.depthOnly);
            EXPECT_EQ(c.call(*videos), c.result) << c.name;
        }
        // Collected in file number order, the order the expected lists use. All six possible names
        // are tested, so an unexpected extra video fails the case too.
        std::vector<std::string> files;
        for (const char* name :
             {"data.mkv", "data2.mkv", "data3.mkv", "data4.mkv", "data5.mkv", "data6.mkv"})
            if (util::fileExists(temp.file(name)))
                files.push_back(name);
        EXPECT_EQ(files, c.files) << c.name;
    }
}

TEST(VideoRecorders, ImagesThatDoNotFitTheirVideoAreRefusedAndBadFormatsAreErrors) {
    const int w = 8, h = 4;
    // 128 bytes, enough for 8x4 pixels at four bytes each and for the larger height and stride
    // tried below.
    const std::vector<std::uint8_t> image(w * h * 4, 9);
    // Both kinds of recorder must accept and refuse the same images here; they differ only in some
    // of the formats further down.
    for (bool binary : {false, true}) {
        test_support::TempDir temp;
        auto videos = VideoRecorder::create(temp.path(), {}, binary, false);
        const std::uint8_t* p = image.data();
        const char* kind = binary ? "binary" : "ffmpeg";
        testing::internal::CaptureStderr();
        // Refused before a video exists: no pixels, zero width, and a stride of 7 bytes for a row
        // that needs 8.
        EXPECT_FALSE(videos->recordFrame(w, h, nullptr, ColorFormat::GRAY, false, 30, 0, 0));
        EXPECT_FALSE(videos->recordFrame(0, h, p, ColorFormat::GRAY, false, 30, 0, 0)) << kind;
        EXPECT_FALSE(videos->recordFrame(w, h, p, ColorFormat::GRAY, false, 30, 0, w - 1)) << kind;
        // The first accepted image fixes size, format and stride for camera 0. The refusals before
        // it have not used up the camera.
        EXPECT_TRUE(videos->recordFrame(w, h, p, ColorFormat::GRAY, false, 30, 0, 0)) << kind;
        // Each of the next three calls changes one property of the accepted image: height, then
        // format, then stride.
        EXPECT_FALSE(videos->recordFrame(w, h + 1, p, ColorFormat::GRAY, false, 30, 0, 0)) << kind;
        EXPECT_FALSE(videos->recordFrame(w, h, p, ColorFormat::RGB, false, 30, 0, 0)) << kind;
        EXPECT_FALSE(videos->recordFrame(w, h, p, ColorFormat::GRAY, false, 30, 0, 2 * w)) << kind;
        // A refused image does not end its video: one that fits is still taken afterwards.
        EXPECT_TRUE(videos->recordFrame(w, h, p, ColorFormat::GRAY, false, 30, 0, 0)) << kind;
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find("differs from the first one of its video"), std::string::npos);

        // A wrong format throws, unlike an image that does not fit, which only returns false. Rows
        // marked binaryOnly are skipped for the ffmpeg recorder.
        struct Bad {
            ColorFormat format;
            bool isDepth;
            bool binaryOnly;
            const char* message;
        };
        for (const Bad& b : {Bad{ColorFormat::RGBA_EXTERNAL, false, false,
                                 "Tavirel error: Unsupported recorder color format 4"},
                             Bad{ColorFormat::GRAY_FLOAT32, false, false,
                                 "Tavirel error: Unsupported recorder color format 8"},
                             Bad{ColorFormat::BGR, false, true,
                                 "Tavirel error: Unsupported recorder color format 5"},
                             Bad{ColorFormat::BGRA, false, true,
                                 "Tavirel error: Unsupported recorder color format 6"},
                             Bad{ColorFormat::RGB, true, true,
                                 "Tavirel error: Unsupported recorder depth format 2"}}) {
            if (b.binaryOnly && !binary)
                continue;
            // Camera 5 has no video yet. On camera 0 these calls could be refused for differing
            // from the first image before the format itself was judged.
            EXPECT_EQ(test_support::messageOf(
                          [&] { videos->recordFrame(w, h, p, b.format, b.isDepth, 30, 5, 0); }),
                      b.message)
                << kind;
        }
    }
}

TEST(BinaryVideoRecorder, WritesPackedFramesAndTheSideFileOnClose) {
    test_support::TempDir temp;
    // Small enough to write the expected bytes by hand: a grey frame is 3 * 2 = 6 bytes once the
    // padding is removed.
    const int w = 3, h = 2;
    // Rows 4 bytes apart, one padding byte each.
    const std::uint8_t strided[8] = {1, 2, 3, 99, 4, 5, 6, 99};
    const std::vector<std::uint8_t> depth = ramp(w * h * 2, 5);
    {
        auto videos = VideoRecorder::create(temp.path(), {}, true, false);
        // The last argument is the stride of 4 bytes. The same image is sent twice, so the file
        // must hold both frames one after the other.
        EXPECT_TRUE(videos->recordFrame(w, h, strided, ColorFormat::GRAY, false, 29.97, 0, 4));
        EXPECT_TRUE(videos->recordFrame(w, h, strided, ColorFormat::GRAY, false, 29.97, 0, 4));
        EXPECT_TRUE(videos->recordDepthFrame(w, h, depth.data(), ColorFormat::GRAY16, 1, 30));
        // A camera that never delivers pixels leaves no files.
        EXPECT_FALSE(videos->recordFrame(w, h, nullptr, ColorFormat::GRAY, false, 30, 2, 0));
    }
    // Twelve bytes with no 99 among them, which shows that the padding was skipped. None of them
    // is zero, so building the string from a literal does not cut it short.
    EXPECT_EQ(readFile(temp.file("data.bin")), std::string("\1\2\3\4\5\6\1\2\3\4\5\6"));
    // The rate is cut to a whole number, not rounded: 29.97 becomes 29. The keys are in
    // alphabetical order and the text ends in a line end, and both matter to this exact
    // comparison.
    EXPECT_EQ(readFile(temp.file("data.bin.json")),
              "{\"fps\":29,\"height\":2,\"pixelFormat\":\"gray\",\"width\":3}\n");
    // Built with an explicit size because the depth bytes may contain zeros.
    EXPECT_EQ(readFile(temp.file("data2.bin")),
              std::string(reinterpret_cast<const char*>(depth.data()), depth.size()));
    EXPECT_EQ(readFile(temp.file("data2.bin.json")),
              "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":3}\n");
    // Camera 2 got only a null image, so neither the data nor the side file may exist, even after
    // closing.
    EXPECT_FALSE(util::fileExists(temp.file("data3.bin")));
    EXPECT_FALSE(util::fileExists(temp.file("data3.bin.json")));
}

}  // namespace
