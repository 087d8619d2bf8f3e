/*
 * Checks the video input against clips that ffmpeg makes on the spot, so ffmpeg and ffprobe must
 * be on the PATH. Most tests follow one path: make a clip in a temporary folder, open it from a
 * `VideoInputConfig`, drain it with `readAllFrames` and compare the pixels with frames computed
 * here, read from a second input or printed by ffmpeg itself. Where the number or the options of
 * program starts matter, small shell wrappers log them, and `ScopedPath` puts the wrappers in
 * place of the real programs for a while. The PATH is shared by the whole process, so such a test
 * must open its inputs inside that scope.
 */
#include "replay/video/video_input.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "replay/video/frame_headers.hpp"
#include "replay/video/reader.hpp"
#include "replay/video/video_files.hpp"
#include "replay/video/video_probe.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/check_ids.hpp"
#include "util/child_process.hpp"
#include "util/file_utils.hpp"
#include "util/string_utils.hpp"

namespace {

using replay::VideoInput;
using replay::VideoInputConfig;

// Must stay below the 50 reads that `readAllFrames` makes at most, or the frame counts expected
// below would be cut short. The tests also index frames 0 to 2 directly.
constexpr int kFrames = 6;

// A lossless test-pattern video of `kFrames` frames, 64 × 48, made by ffmpeg.
std::string makeVideo(const std::string& path, const std::string& pixelFormat,
                      const std::string& rate = "30") {
    // The lossless codec is what lets tests compare pixels exactly. `-y` overwrites an existing
    // file, which the frame rate test needs because it makes `rate.mkv` twice.
    util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=64x48:rate=" + rate, "-frames:v", std::to_string(kFrames),
                      "-pix_fmt", pixelFormat, "-c:v", "ffv1", path},
                     true);
    return path;
}

// `frames` test-pattern frames, 64 × 48, in `pixelFormat` by the encoder
// options `codec` (such as {"-c:v", "libx264"}).
std::string makeEncodedVideo(const std::string& path, const std::string& pixelFormat,
                             const std::vector<std::string>& codec, int frames = kFrames) {
    // ffmpeg applies options to the next file named after them, so the order matters: the test
    // source with `-i` first, then the options of the output, and the output path last.
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-loglevel",
                                          "error",  "-y",       "-f",
                                          "lavfi",  "-i",       "testsrc=size=64x48:rate=30"};
    arguments.insert(arguments.end(),
                     {"-frames:v", std::to_string(frames), "-pix_fmt", pixelFormat});
    // The codec options come after `-pix_fmt` and before the path, so they belong to the output.
    // They may hold more than the codec, such as a colour range.
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(path);
    util::runCommand(arguments, true);
    return path;
}

// Sets the path alone; the other fields keep the defaults of `VideoInputConfig`, and a test
// changes those it is about before it creates the input.
VideoInputConfig configFor(const std::string& path) {
    VideoInputConfig config;
    config.path = path;
    return config;
}

// Every frame of the input until the first empty one (at most 50).
std::vector<std::shared_ptr<util::Bitmap>> readAllFrames(VideoInput& input) {
    // Leaves the input at its end, so a caller that wants to read on has to call `reset()` first.
    std::vector<std::shared_ptr<util::Bitmap>> frames;
    // The cap ends the loop when an input never gives an empty frame. The longest clips here have
    // 40 frames and need 41 reads, the last one being the empty frame.
    for (int i = 0; i < 50; ++i) {
        std::shared_ptr<util::Bitmap> frame = input.readFrame(i);
        if (frame->getWidth() == 0 && frame->getHeight() == 0)
            break;
        // The clone owns its pixels, and the bitmap from the input is let go at the end of the
        // round. The collected frames therefore neither hold on to the input's pooled bitmaps nor
        // change when those are filled again.
        frames.push_back(std::shared_ptr<util::Bitmap>(frame->clone()));
    }
    return frames;
}

// Size and type are compared first because OpenCV cannot compare matrices that differ in them;
// `&&` stops before that. `reshape(1)` spreads the channels over the columns, since `countNonZero`
// takes one channel: a 64 × 48 RGB frame becomes 192 columns by 48 rows.
bool samePixels(const util::Bitmap& a, const util::Bitmap& b) {
    const cv::Mat& x = a.getMat();
    const cv::Mat& y = b.getMat();
    return x.size() == y.size() && x.type() == y.type() &&
           cv::countNonZero(x.reshape(1) != y.reshape(1)) == 0;
}

// Declared here because the test that counts decoder starts uses it before its definition, which
// stands with the PNG folder tests.
void writePngFolder(const std::string& folder, int count, bool sixteenBit);

// Replaces the PATH of the whole process for the life of the object. Programs started by name in
// that time, from whichever thread, are looked up in the new path, so the object has to live as
// long as the starts it is meant to redirect. Nested objects unwind in the right order, each
// restoring what it found.
class ScopedPath {
public:
    // The old value is copied into a string before `setenv` runs, because the pointer from
    // `getenv` may no longer hold it afterwards. PATH must be set when this is called: a string
    // cannot be built from a null pointer.
    explicit ScopedPath(const std::string& path) : previous(std::getenv("PATH")) {
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

// With the folder on the PATH, `name` becomes a command that runs `body`. The shell is named by
// its full path, so the script starts even when the PATH holds nothing but this folder.
std::string writeScript(const test_support::TempDir& dir, const std::string& name,
                        const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started as a program.
    chmod(path.c_str(), 0755);
    return path;
}

// Checks the format, type and size of the frames for grey, 16-bit and colour sources, with and
// without a resize, and what reading past the end gives.
TEST(VideoInput, VideosOfEveryPixelFormat) {
    struct Case {
        std::string pixelFormat;
        bool grey;
        int targetWidth;  // -1: no resize
        tavirel::ColorFormat format;
        int type;
        int width, height;
    };
    const Case cases[] = {
        {"gray", false, -1, tavirel::ColorFormat::GRAY, CV_8UC1, 64, 48},
        // Asked for grey, a 16-bit source stays 16-bit.
        {"gray16le", true, 32, tavirel::ColorFormat::GRAY16, CV_16UC1, 32, 24},
        {"yuv420p", false, -1, tavirel::ColorFormat::RGB, CV_8UC3, 64, 48},
        {"yuv420p", true, 32, tavirel::ColorFormat::GRAY, CV_8UC1, 32, 24},
    };
    test_support::TempDir dir;
    bool decodeAhead = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat + (c.grey ? " grey" : "") + " " + std::to_string(c.targetWidth));
        // Named by the pixel format alone, so the two yuv420p cases read the same file, once as
        // RGB and once as grey.
        const std::string path = dir.file(c.pixelFormat + ".mkv");
        if (!util::fileExists(path))
            makeVideo(path, c.pixelFormat);
        {
            // Starting from false, the first and third cases decode ahead and the second and
            // fourth do not.
            decodeAhead = !decodeAhead;  // both ways over the cases
            VideoInputConfig config = configFor(path);
            config.grey = c.grey;
            config.decodeAhead = decodeAhead;
            std::unique_ptr<VideoInput> input = VideoInput::create(config);
            if (c.targetWidth > 0)
                input->setTargetSize(c.targetWidth, c.targetWidth * 3 / 4);
            int width = 0, height = 0, format = 0;
            // The resolution stays that of the source after `setTargetSize`: the cases with a
            // target width of 32 still report 64 × 48 here, while their frames below come as 32 ×
            // 24.
            input->getResolution(width, height);
            EXPECT_EQ(width, 64);
            EXPECT_EQ(height, 48);
            ASSERT_TRUE(input->getColorFormat(format));
            EXPECT_EQ(format, static_cast<int>(c.format));
            const auto frames = readAllFrames(*input);
            // An assertion that ends the test, because the frames are indexed below.
            ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
            for (const auto& frame : frames) {
                EXPECT_EQ(frame->getMat().type(), c.type);
                EXPECT_EQ(frame->getWidth(), c.width);
                EXPECT_EQ(frame->getHeight(), c.height);
            }
            // A decoder that gave one frame again and again would pass the count and size checks
            // above; this catches it.
            EXPECT_FALSE(samePixels(*frames[0], *frames[1]));  // the pattern moves
            // Past the end: empty frames, never an error.
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(input->readFrame(0)->empty());
        }
    }
}

// Grey frames from planar YUV videos are taken from the luma plane; they must
// be exactly what ffmpeg's own grey conversion gives, in every layout and
// colour range, frame by frame: limited-range luma y becomes
// round((y − 16) · 255 / 219), clamped, and full-range luma stays.
TEST(VideoInput, GreyFromYuvVideosEqualsFfmpegGrey) {
    struct Case {
        std::string pixelFormat;  // of the raw frames written and of the video
        std::string colorRange;   // empty: not marked
        int width, height;
        bool limitedRange;
        bool askFfmpeg;  // compare with ffmpeg's grey output too
    };
    // The sizes are odd so that halved chroma planes have to round up and a plane taken at a wrong
    // offset shows. A video without a range mark is expected to be treated as limited range, like
    // one marked `tv`.
    const Case cases[] = {
        {"yuv420p", "", 65, 49, true, true},     {"yuv420p", "tv", 65, 49, true, false},
        {"yuv420p", "pc", 65, 49, false, true},  {"yuv422p", "", 65, 49, true, false},
        {"yuv444p", "pc", 33, 17, false, false},
    };
    constexpr int kVideoFrames = 3;
    test_support::TempDir dir;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat + " " + c.colorRange);
        // Random bytes in every plane: all 256 luma values, chroma included.
        const int chromaWidth =
            c.pixelFormat.find("444") != std::string::npos ? c.width : (c.width + 1) / 2;
        // 4:2:0 halves the chroma height as well as the width, 4:2:2 the width alone and 4:4:4
        // neither. For 65 × 49 the chroma planes are 33 × 25 in yuv420p and 33 × 49 in yuv422p.
        const int chromaHeight =
            c.pixelFormat.find("420") != std::string::npos ? (c.height + 1) / 2 : c.height;
        const std::size_t lumaBytes = static_cast<std::size_t>(c.width * c.height);
        // One luma plane and two chroma planes without padding: yuv420p at 65 × 49 takes 3185 + 2
        // · 825 = 4835 bytes a frame.
        const std::size_t rawFrameBytes = lumaBytes + 2 * chromaWidth * chromaHeight;
        std::string raw(kVideoFrames * rawFrameBytes, ' ');
        for (char& byte : raw)
            byte = static_cast<char>(random() & 0xff);
        std::string expected;
        for (int i = 0; i < kVideoFrames; ++i) {
            for (std::size_t p = 0; p < lumaBytes; ++p) {
                // The cast through `unsigned char` matters where `char` is signed: the byte 0xC8
                // would otherwise be read as −56 instead of 200.
                const int y = static_cast<unsigned char>(raw[i * rawFrameBytes + p]);
                // In limited range, luma 16 becomes 0, 126 becomes 128 and 235 becomes 255. Random
                // bytes also fall outside 16 to 235: 0 gives −19 and 255 gives 278, which the
                // clamp on the next line brings back to 0 and 255.
                const long full = c.limitedRange ? std::lround((y - 16) * 255.0 / 219.0) : y;
                expected.push_back(static_cast<char>(std::clamp(full, 0L, 255L)));
            }
        }
        const std::string video = dir.file(c.pixelFormat + c.colorRange + ".mkv");
        std::vector<std::string> range;
        if (!c.colorRange.empty())
            range = {"-color_range", c.colorRange};
        std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-loglevel", "error",      "-y",
                                           "-f",     "rawvideo", "-pix_fmt",  c.pixelFormat};
        encode.insert(encode.end(),
                      {"-s", std::to_string(c.width) + "x" + std::to_string(c.height)});
        // Placed before `-i`, the range describes the raw input.
        encode.insert(encode.end(), range.begin(), range.end());
        encode.insert(encode.end(), {"-i", dir.write("frames.raw", raw)});
        // The same range again, now for the output. With both ends marked alike ffmpeg has no
        // reason to convert the luma, so the video holds the bytes that `expected` was computed
        // from.
        encode.insert(encode.end(), range.begin(), range.end());
        encode.insert(encode.end(), {"-c:v", "ffv1", video});
        util::runCommand(encode, true);
        // Comparing the expected bytes with ffmpeg's own grey checks the formula above,
        // independently of the input under test.
        if (c.askFfmpeg) {
            const std::string ffmpegGrey =
                util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + video,
                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                 true);
            // Compared inside `EXPECT_TRUE` so that a failure prints the short message and not
            // thousands of raw bytes.
            EXPECT_TRUE(ffmpegGrey == expected) << "ffmpeg's own grey differs";
        }

        VideoInputConfig config = configFor(video);
        config.grey = true;
        std::unique_ptr<VideoInput> input = VideoInput::create(config);
        int format = 0;
        ASSERT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, static_cast<int>(tavirel::ColorFormat::GRAY));
        const auto frames = readAllFrames(*input);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kVideoFrames));
        for (int i = 0; i < kVideoFrames; ++i) {
            const cv::Mat& frame = frames[i]->getMat();
            ASSERT_EQ(frame.type(), CV_8UC1);
            ASSERT_EQ(frame.cols, c.width);
            ASSERT_EQ(frame.rows, c.height);
            // The matrix is a view of frame `i` inside `expected` and copies nothing, so the
            // string must outlive it and stay unchanged. The cast is there because the constructor
            // takes a pointer to non-const data; the view is only read.
            const cv::Mat reference(c.height, c.width, CV_8UC1,
                                    const_cast<char*>(expected.data()) + i * lumaBytes);
            EXPECT_EQ(cv::countNonZero(frame != reference), 0) << "frame " << i;
        }
    }
}

// Frames come at the size the ffmpeg filter makes, and are what ffmpeg
// itself gives through that filter.
TEST(VideoInput, FiltersThatChangeTheFrameSize) {
    struct Case {
        std::string filter;
        bool grey;
        int width, height;
    };
    // Turning the picture makes 64 × 48 into 48 × 64, so swapped width and height would show. The
    // scaled case is read grey and the turned one as RGB, which covers both output layouts.
    const Case cases[] = {
        {"scale=32:24", true, 32, 24},
        {"transpose=1", false, 48, 64},
    };
    test_support::TempDir dir;
    const std::string path = makeVideo(dir.file("clip.mkv"), "yuv420p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        VideoInputConfig config = configFor(path);
        config.ffmpegFilter = c.filter;
        config.grey = c.grey;
        std::unique_ptr<VideoInput> input = VideoInput::create(config);
        int width = 0, height = 0;
        // A filter changes the reported resolution, unlike `setTargetSize`: the scaled case
        // reports 32 × 24.
        input->getResolution(width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        const std::string expected = util::runCommand(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + path, "-vf", c.filter,
             "-f", "rawvideo", "-pix_fmt", c.grey ? "gray" : "rgb24", "-"},
            true);
        const auto frames = readAllFrames(*input);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
        // Bytes of one packed frame: 32 · 24 · 1 = 768 for the scaled grey case and 48 · 64 · 3 =
        // 9216 for the turned RGB case.
        const std::size_t frameBytes =
            static_cast<std::size_t>(c.width * c.height * (c.grey ? 1 : 3));
        // The loop below looks into `expected` at frame offsets, so a shorter output must end the
        // test here and not be read past its end.
        ASSERT_EQ(expected.size(), kFrames * frameBytes);
        for (int i = 0; i < kFrames; ++i) {
            const cv::Mat& frame = frames[i]->getMat();
            ASSERT_EQ(frame.cols, c.width);
            ASSERT_EQ(frame.rows, c.height);
            const cv::Mat reference(c.height, c.width, c.grey ? CV_8UC1 : CV_8UC3,
                                    const_cast<char*>(expected.data()) + i * frameBytes);
            EXPECT_EQ(cv::countNonZero(frame.reshape(1) != reference.reshape(1)), 0)
                << "frame " << i;
        }
    }
    // A filter that ffmpeg does not know has to fail while the input is created, with the filter
    // and the video named, and not at the first read.
    VideoInputConfig broken = configFor(path);
    broken.ffmpegFilter = "nosuchfilter";
    EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(broken); }),
              "Tavirel error: The ffmpeg filter `nosuchfilter` gives no frames from video `" +
                  path + "`.");
}

// Covers the two ways of serving frames: a queued input gives the next frame whatever number is
// asked, and a preloaded one looks the number up.
TEST(VideoInput, ResetStartsAgainAndPreloadServesByNumber) {
    test_support::TempDir dir;
    const std::string path = makeVideo(dir.file("clip.mkv"), "gray");
    std::unique_ptr<VideoInput> queued = VideoInput::create(configFor(path));
    const auto frames = readAllFrames(*queued);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    queued->reset();
    // Both reads ask for number 0 and get frames 0 and 1, since a queued input goes by its
    // position.
    EXPECT_TRUE(samePixels(*queued->readFrame(0), *frames[0]));
    EXPECT_TRUE(samePixels(*queued->readFrame(0), *frames[1]));
    queued->reset();  // in the middle of the video
    EXPECT_TRUE(samePixels(*queued->readFrame(0), *frames[0]));

    VideoInputConfig config = configFor(path);
    config.preload = true;
    // The limit is the highest frame number kept and not a count: with 2, frames 0, 1 and 2 can be
    // read and 3 is missing.
    config.frameLimit = 2;
    std::unique_ptr<VideoInput> preloaded = VideoInput::create(config);
    preloaded->preload();
    // Frame 2 is read before frame 0 on purpose, to show that preloaded frames can be taken in any
    // order.
    EXPECT_TRUE(samePixels(*preloaded->readFrame(2), *frames[2]));
    EXPECT_TRUE(samePixels(*preloaded->readFrame(0), *frames[0]));
    EXPECT_EQ(preloaded->readFrame(1).get(), preloaded->readFrame(1).get());  // shared, not copied
    EXPECT_EQ(test_support::messageOf([&] { preloaded->readFrame(3); }),
              "Tavirel error: Frame 3 missing from preloaded video input");
    // A negative number is caught by a numbered check with a message of its own, apart from the
    // error for a frame beyond the limit.
    EXPECT_EQ(test_support::messageOf([&] { preloaded->readFrame(-1); }),
              util::stringFormat("Tavirel error: x:%d", util::kCheckPreloadedFrameNumber));
    int width = 0, height = 0;
    preloaded->getResolution(width, height);
    EXPECT_EQ(width, 64);

    // A limit of 0 means no limit: all six frames are kept, number 5 is the last and number 6
    // throws.
    config.frameLimit = 0;
    std::unique_ptr<VideoInput> all = VideoInput::create(config);
    // The target size is set before `preload()`, and the stored frames come out at that size.
    all->setTargetSize(32, 24);
    all->preload();
    EXPECT_EQ(all->readFrame(kFrames - 1)->getWidth(), 32);
    EXPECT_ANY_THROW(all->readFrame(kFrames));
}

// Lines in a text file; 0 when it does not exist.
int lineCount(const std::string& path) {
    // A log that was never written must count as zero starts: `LoggedTools::clear` deletes the
    // logs, and a program that is not started leaves none.
    if (!util::fileExists(path))
        return 0;
    const std::string text = util::readFile(path);
    // Counts line ends, so a last line without one would be left out; the `echo` in the wrappers
    // ends each line.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// ffprobe and ffmpeg wrappers that log each start and run the real programs.
class LoggedTools {
public:
    // Has to run while the usual PATH is in force, because it looks up the real programs by name.
    // The wrappers take effect once a `ScopedPath` points at `path()`.
    LoggedTools() {
        for (const char* program : {"ffprobe", "ffmpeg"}) {
            const std::string real =
                util::runCommand({"sh", "-c", std::string("command -v ") + program});
            // The wrapper calls the real program by the path found above; by its bare name it
            // would find itself again. `exec` replaces the shell, so output, exit status and
            // signals are those of the real program, and the quoted `$@` keeps arguments with
            // spaces whole. The `substr` drops the line end that `command -v` prints.
            writeScript(tools, program,
                        util::stringFormat("echo start >> '%s.log'\nexec '%s' \"$@\"",
                                           tools.file(program).c_str(),
                                           real.substr(0, real.find('\n')).c_str()));
        }
    }
    std::string path() const { return tools.path(); }
    // Call it before the part to be counted. A log that does not exist is no problem, as the
    // results of `remove` are ignored.
    void clear() const {
        std::remove(tools.file("ffprobe.log").c_str());
        std::remove(tools.file("ffmpeg.log").c_str());
    }
    // These count starts and not finished runs, because the line is logged before the real program
    // takes over. A wrapper that has been launched but has not yet reached its `echo` is not
    // counted.
    int probes() const { return lineCount(tools.file("ffprobe.log")); }
    int decoders() const { return lineCount(tools.file("ffmpeg.log")); }

private:
    // Holds the wrappers and their logs, so the object must outlive the inputs that start programs
    // through it.
    test_support::TempDir tools;
};

// Repeated playback starts one decoder per video and never probes again.
// Opening a grey or 16-bit video to read RGB starts two decoders: the first
// finds it grey.
TEST(VideoInput, ResetStartsOnlyTheDecoderAgain) {
    test_support::TempDir dir;
    LoggedTools tools;
    const std::string folder = dir.file("frames");
    writePngFolder(folder, kFrames, false);
    struct Case {
        const char* name;
        std::string path;
        bool grey;
        std::string filter;
        bool imageFolder;
        int probes;    // ffprobe starts for the opening and three resets
        int decoders;  // ffmpeg starts, the filter's size probe included
    };
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast"};
    // The clips are made while this array is filled, before the PATH is replaced, so making them
    // is not counted. Entries are initialised in order, which lets the second case use the
    // `h264.mkv` made by the first. Four decoder starts are one for the opening and one for each
    // of three resets; five are two for the opening and three for the resets.
    const Case cases[] = {
        {"H.264 video read RGB", makeEncodedVideo(dir.file("h264.mkv"), "yuv420p", x264), false, "",
         false, 0, 4},
        {"H.264 video read grey from the luma plane", dir.file("h264.mkv"), true, "", false, 0, 4},
        {"grey video read RGB", makeVideo(dir.file("grey.mkv"), "gray"), false, "", false, 0, 5},
        // Its colour range is not marked: ffprobe tells yuv420p from yuvj420p.
        {"yuv video read grey from the luma plane", makeVideo(dir.file("yuv.mkv"), "yuv420p"), true,
         "", false, 1, 4},
        {"16-bit video", makeVideo(dir.file("deep.mkv"), "gray16le"), false, "", false, 0, 5},
        {"filter that resizes", makeVideo(dir.file("colour.mkv"), "yuv444p"), false, "scale=32:24",
         false, 1, 5},
        {"PNG folder", folder, false, "", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty logs, or the counts would add up over the cases.
        tools.clear();
        VideoInputConfig config = configFor(c.path);
        config.grey = c.grey;
        config.ffmpegFilter = c.filter;
        config.imageFolder = c.imageFolder;
        // Stays in force to the end of the round and not just for the opening, because each reset
        // starts a decoder that has to be logged as well.
        ScopedPath path(tools.path());
        std::unique_ptr<VideoInput> input = VideoInput::create(config);
        const auto first = readAllFrames(*input);
        ASSERT_EQ(first.size(), static_cast<std::size_t>(kFrames));
        // The three resets come at different places: this one at the end of the video, the next
        // after a single frame, and the third at the end again.
        input->reset();
        EXPECT_TRUE(samePixels(*input->readFrame(0), *first[0]));  // reset in the middle next
        input->reset();
        EXPECT_EQ(readAllFrames(*input).size(), first.size());
        input->reset();
        const auto last = readAllFrames(*input);
        ASSERT_EQ(last.size(), first.size());
        for (std::size_t f = 0; f < first.size(); ++f)
            EXPECT_TRUE(samePixels(*last[f], *first[f])) << "frame " << f;
        // This is the `reset` of the `unique_ptr`: it destroys the input and does not rewind it.
        // The starts are counted after that.
        input.reset();
        EXPECT_EQ(tools.probes(), c.probes);
        EXPECT_EQ(tools.decoders(), c.decoders);
    }
}

// Without a filter a video opens without ffprobe as a rule: one decoder says
// what it decodes. Whatever way the opening takes, the frames, their format
// and size are those of the probed command: 16-bit frames for gray16le videos,
// grey for grey videos and whenever grey is asked (ffmpeg's grey; from 8-bit
// planar YUV the luma plane with ffmpeg's values), ffmpeg's RGB otherwise.
TEST(VideoInput, OneDecoderGivesWhatTheProbedCommandGives) {
    struct Case {
        std::string pixelFormat;
        std::vector<std::string> codec;
        bool grey;
        int probes;    // ffprobe starts when opening
        int decoders;  // ffmpeg starts when opening
    };
    // The option lists decide more than the codec: the colour range they mark, or leave unmarked,
    // changes whether opening a video for grey needs ffprobe, as the cases show.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast"};
    const std::vector<std::string> ffv1FullLeft = {
        "-c:v", "ffv1", "-color_range", "pc", "-chroma_sample_location", "left"};
    const std::vector<std::string> mjpeg = {"-c:v", "mjpeg"};
    const std::vector<std::string> ffv1 = {"-c:v", "ffv1"};
    const std::vector<std::string> ffv1Limited = {"-c:v", "ffv1", "-color_range", "tv"};
    const std::vector<std::string> png = {"-c:v", "png"};
    const Case cases[] = {
        // RGB: ffmpeg's RGB from the first decoder ...
        {"yuv420p", x264, false, 0, 1},
        {"yuvj420p", mjpeg, false, 0, 1},
        {"yuv444p", ffv1, false, 0, 1},
        {"rgb24", png, false, 0, 1},
        // ... which makes a grey video grey: then its own frames when they
        // are of a grey format that stays grey ...
        {"gray", ffv1, false, 0, 2},
        {"gray16le", ffv1, false, 0, 2},
        // ... or RGB after all.
        {"gray10le", ffv1, false, 0, 3},
        {"gray16be", png, false, 0, 3},
        {"ya8", png, false, 0, 3},
        // Grey: the video's own frames, the luma plane of planar YUV ...
        {"yuv420p", x264, true, 0, 1},
        {"yuv420p", ffv1FullLeft, true, 0, 1},
        {"yuvj420p", mjpeg, true, 0, 1},
        {"gray", ffv1, true, 0, 1},
        {"gray16le", ffv1, true, 0, 1},
        // ... with ffprobe's word on yuv or yuvj when the range is not full ...
        {"yuv420p", ffv1, true, 1, 1},
        {"yuv422p", ffv1Limited, true, 1, 1},
        // ... ffmpeg's grey for other formats ...
        {"yuv411p", ffv1, true, 0, 2},
        {"gray10le", ffv1, true, 0, 2},
        // ... and the probed command for formats that the first decoder
        // cannot give as they are.
        {"rgb24", png, true, 1, 2},
        {"gray16be", png, true, 1, 2},
    };
    test_support::TempDir dir;
    LoggedTools tools;
    for (const Case& c : cases) {
        // Adds the last option to the codec name when there is more than the codec, which keeps
        // yuv420p as `ffv1` and as `ffv1left` in separate files. Cases that differ just in reading
        // grey or RGB share one file.
        const std::string codecName = c.codec[1] + (c.codec.size() > 2 ? c.codec.back() : "");
        SCOPED_TRACE(c.pixelFormat + " " + codecName + (c.grey ? " read grey" : " read RGB"));
        const std::string path = dir.file(c.pixelFormat + codecName + ".mkv");
        if (!util::fileExists(path))
            makeEncodedVideo(path, c.pixelFormat, c.codec);
        // What the probed command asks of ffmpeg.
        const std::string probed =
            util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=pix_fmt", "-of", "csv=p=0", "file:" + path});
        // Cuts the line end off ffprobe's answer, so that it can be compared as a plain format
        // name.
        const std::string source = probed.substr(0, probed.find_first_of("\r\n"));
        // An encoder may be given another pixel format than the one asked for. The case would then
        // test a different format under the wrong name, so it stops here.
        ASSERT_EQ(source, c.pixelFormat);
        // A gray16le source stays 16-bit even when grey is asked for, hence it is tested first. A
        // gray10le source becomes `gray` when read grey and `rgb24` when not.
        const std::string output = source == "gray16le"         ? "gray16le"
                                   : source == "gray" || c.grey ? "gray"
                                                                : "rgb24";
        const int type = output == "gray16le" ? CV_16UC1 : output == "gray" ? CV_8UC1 : CV_8UC3;
        // `-vsync 0` passes the frames through as they are, without repeating or dropping any to
        // fit a frame rate, so the output can be compared frame by frame.
        const std::string expected =
            util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + path,
                              "-f", "rawvideo", "-vsync", "0", "-pix_fmt", output, "-"},
                             true);

        // Removes the starts logged for the case before this one.
        tools.clear();
        VideoInputConfig config = configFor(path);
        config.grey = c.grey;
        std::unique_ptr<VideoInput> input;
        {
            // The wrappers are in place for the opening alone, which is what the expected counts
            // are about. The usual PATH is back before the reset at the end of the case.
            ScopedPath programs(tools.path());
            input = VideoInput::create(config);
        }
        int width = 0, height = 0, format = 0;
        input->getResolution(width, height);
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        ASSERT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, static_cast<int>(output == "gray16le" ? tavirel::ColorFormat::GRAY16
                                           : output == "gray"   ? tavirel::ColorFormat::GRAY
                                                                : tavirel::ColorFormat::RGB));
        const auto frames = readAllFrames(*input);
        // Counted once the last decoder has given frames: its start is logged.
        EXPECT_EQ(tools.probes(), c.probes);
        EXPECT_EQ(tools.decoders(), c.decoders);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
        // Serves for its type and measures only; its pixels are never set or read. An RGB frame
        // has 3072 · 3 = 9216 bytes, a 16-bit one 3072 · 2 = 6144.
        const cv::Mat first(48, 64, type);
        const std::size_t frameBytes = first.total() * first.elemSize();
        ASSERT_EQ(expected.size(), kFrames * frameBytes);
        for (int i = 0; i < kFrames; ++i) {
            const cv::Mat& frame = frames[i]->getMat();
            ASSERT_EQ(frame.type(), type);
            ASSERT_EQ(frame.size(), first.size());
            // Compares the frame as one run of bytes, which relies on its rows lying in memory
            // without gaps, as in ffmpeg's raw output. Type and size were asserted above, so the
            // length fits both sides.
            EXPECT_EQ(std::memcmp(frame.data, expected.data() + i * frameBytes, frameBytes), 0)
                << "frame " << i;
        }
        EXPECT_FALSE(samePixels(*frames[0], *frames[1]));  // the pattern moves
        // A reset gives the same frames again.
        input->reset();
        EXPECT_TRUE(samePixels(*input->readFrame(0), *frames[0]));
    }
}

// Decoded frames come in pooled bitmaps whose pixels are filled again once
// nobody else holds them, so that a steady stream allocates nothing; pixels
// that a consumer still holds are never written.
TEST(VideoInput, HeldFramesStayAndFreeOnesAreFilledAgain) {
    struct Case {
        const char* name;
        std::string pixelFormat;
        std::vector<std::string> codec;
        bool grey;
        int targetWidth;  // -1: no resize
        bool decodeAhead;
    };
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast"};
    const std::vector<std::string> ffv1 = {"-c:v", "ffv1"};
    const Case cases[] = {
        {"RGB", "yuv420p", x264, false, -1, false},
        {"RGB ahead", "yuv420p", x264, false, -1, true},
        {"grey from the luma plane", "yuv420p", x264, true, -1, false},
        {"grey from the luma plane ahead", "yuv420p", x264, true, -1, true},
        {"grey video", "gray", ffv1, true, -1, false},
        {"16-bit, resized", "gray16le", ffv1, false, 32, false},
        {"grey, resized, ahead", "yuv420p", x264, true, 32, true},
    };
    test_support::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The five yuv420p cases share one H.264 file and differ only in how it is read.
        const std::string path = dir.file(c.pixelFormat + c.codec[1] + ".mkv");
        if (!util::fileExists(path))
            makeEncodedVideo(path, c.pixelFormat, c.codec, 40);
        VideoInputConfig config = configFor(path);
        config.grey = c.grey;
        config.decodeAhead = c.decodeAhead;
        // A second input with the same settings supplies the expected frames. Taking them from
        // `input` itself would use its pool before the test starts to watch it.
        std::unique_ptr<VideoInput> reference = VideoInput::create(config);
        std::unique_ptr<VideoInput> input = VideoInput::create(config);
        if (c.targetWidth > 0) {
            reference->setTargetSize(c.targetWidth, c.targetWidth * 3 / 4);
            input->setTargetSize(c.targetWidth, c.targetWidth * 3 / 4);
        }
        const auto expected = readAllFrames(*reference);
        ASSERT_EQ(expected.size(), 40u);
        // Frame 0 kept as a bitmap, frame 1 only as a matrix sharing its pixels.
        std::shared_ptr<util::Bitmap> kept = input->readFrame(0);
        // The bitmap returned here is gone at the end of the statement, and the matrix copy alone
        // keeps the pixels in use. The frame may therefore not be filled again just because its
        // bitmap has been released.
        const cv::Mat keptPixels = input->readFrame(1)->getMat();
        // These eight frames let the pool grow to the size it needs with two frames held; what
        // they allocate is not counted.
        for (std::size_t i = 2; i < 10; ++i)
            ASSERT_TRUE(samePixels(*input->readFrame(0), *expected[i])) << "frame " << i;
        // Decoded on this thread, the later frames allocate nothing.
        std::size_t allocations = 0;
        for (std::size_t i = 10; i < expected.size(); ++i) {
            std::shared_ptr<util::Bitmap> frame;
            {
                // The counter lives in a scope of its own around the read, because the comparison
                // below allocates temporary matrices that must not be counted.
                const test_support::AllocationCounter counter;
                frame = input->readFrame(0);
                allocations += counter.count();
            }
            ASSERT_TRUE(samePixels(*frame, *expected[i])) << "frame " << i;
        }
        // Checked only where allocations are counted at all, and not when decoding ahead, where
        // the work is not confined to the thread that reads.
        if (!c.decodeAhead && TAVIREL_COUNT_ALLOCATIONS) {
            EXPECT_EQ(allocations, 0u);
        }
        // By now 38 more frames have been read, so pixels wrongly returned to the pool would have
        // been overwritten long ago.
        EXPECT_TRUE(samePixels(*kept, *expected[0]));
        cv::Mat expectedPixels = expected[1]->getMat();
        EXPECT_EQ(cv::countNonZero(keptPixels.reshape(1) != expectedPixels.reshape(1)), 0);
    }
}

// A video of a set that holds more than twice the bytes of the lightest other
// one decodes with two threads; the decoder is started so.
TEST(VideoInput, AMuchHeavierVideoOfASetDecodesWithTwoThreads) {
    test_support::TempDir dir;
    struct Case {
        const char* name;
        std::vector<int> kilobytes;  // -1: an image folder, -2: no such file
        std::vector<int> threads;
    };
    // The limit is strict: against 100 kB, 200 kB keeps one thread and 201 kB gets two. With 100,
    // 150 and 300 the lightest other file sets the measure, so 150 stays at one and 300 gets two.
    // If a missing file counted as 0 bytes, the 300 kB and 290 kB files beside it would wrongly
    // get two.
    const Case cases[] = {
        {"one video", {900}, {1}},
        {"alike", {100, 190}, {1, 1}},
        {"exactly twice", {100, 200}, {1, 1}},
        {"more than twice", {100, 201}, {1, 2}},
        {"the heavier first", {450, 100}, {2, 1}},
        {"against the lightest", {100, 150, 300}, {1, 1, 2}},
        {"image folders count for nothing", {-1, 300}, {1, 1}},
        {"nor do missing files", {-2, 300, 290}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VideoInputConfig> configs;
        for (std::size_t i = 0; i < c.kilobytes.size(); ++i) {
            // The case name and the index make the path unique, so a file left by one case cannot
            // stand in for a missing one in another.
            const std::string name = std::string(c.name) + std::to_string(i);
            VideoInputConfig config = configFor(dir.file(name));
            // A value of −2 takes neither branch: the path stays in the configuration and nothing
            // is created there.
            if (c.kilobytes[i] == -1) {
                mkdir(config.path.c_str(), 0755);
                config.imageFolder = true;
            } else if (c.kilobytes[i] >= 0) {
                // Filler instead of video is enough, because the threads are shared out by file
                // size.
                dir.write(name, std::string(c.kilobytes[i] * 1000, 'x'));
            }
            configs.push_back(config);
        }
        // Works on the configurations in place and sets `decoderThreads` in them.
        replay::shareDecoderThreads(configs);
        for (std::size_t i = 0; i < configs.size(); ++i)
            EXPECT_EQ(configs[i].decoderThreads, c.threads[i]) << i;
    }

    // The decoders of a light and a heavy video opened together.
    test_support::TempDir tools;
    const std::string real = util::runCommand({"sh", "-c", "command -v ffmpeg"});
    // Unlike the wrappers in `LoggedTools`, this one logs the whole argument line, since the
    // thread option is what is checked.
    writeScript(tools, "ffmpeg",
                util::stringFormat("echo \"$@\" >> '%s'\nexec '%s' \"$@\"",
                                   tools.file("ffmpeg.log").c_str(),
                                   real.substr(0, real.find('\n')).c_str()));
    const std::string ffprobe = util::runCommand({"sh", "-c", "command -v ffprobe"});
    // ffprobe needs no log but must still be found, as the replaced PATH leads to this folder
    // alone. A link to the real program does that.
    ASSERT_EQ(symlink(ffprobe.substr(0, ffprobe.find('\n')).c_str(), tools.file("ffprobe").c_str()),
              0);
    const std::string light = makeVideo(dir.file("light.mkv"), "gray");
    const std::string heavy =
        makeEncodedVideo(dir.file("heavy.mkv"), "yuv444p", {"-c:v", "ffv1"}, 40);
    // Makes sure of the premise: if the encoder made the two files closer in size, the expected
    // two threads would be wrong for a reason that has nothing to do with the input.
    ASSERT_GT(util::readFile(heavy).size(), 2 * util::readFile(light).size());
    std::vector<std::unique_ptr<VideoInput>> inputs;
    {
        ScopedPath path(tools.path());
        // The configurations are passed without a call to `shareDecoderThreads`, so this also
        // shows that `createAll` shares out the threads itself.
        inputs = VideoInput::createAll({configFor(light), configFor(heavy)});
    }
    EXPECT_EQ(readAllFrames(*inputs[0]).size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(readAllFrames(*inputs[1]).size(), 40u);
    // Read after both videos have been drained, when their decoders must have started and logged
    // their arguments.
    const std::string log = util::readFile(tools.file("ffmpeg.log"));
    for (const std::string& line : util::split(log, '\n')) {
        if (line.find("light.mkv") != std::string::npos) {
            // The space after the number keeps `-threads 1` from matching a longer number such as
            // 16.
            EXPECT_NE(line.find("-threads 1 "), std::string::npos) << line;
        }
        if (line.find("heavy.mkv") != std::string::npos) {
            EXPECT_NE(line.find("-threads 2 "), std::string::npos) << line;
        }
    }
    // The loop checks nothing when no line names the heavy video, so its presence in the log is
    // required separately.
    EXPECT_NE(log.find("heavy.mkv"), std::string::npos);
}

TEST(VideoInput, FrameHeadersOfDescribedStreams) {
    struct Y4mCase {
        std::string line;
        bool ok;
        int width, height;
        std::string colourSpace, colourRange;
    };
    // A size of zero, a missing height, a number with trailing letters and a wrong magic word are
    // each refused.
    const Y4mCase y4mCases[] = {
        {"YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2", true, 640, 480, "420mpeg2",
         ""},
        {"YUV4MPEG2 W66 H50 F30:1 Ip A1:1 Cmono16 XCOLORRANGE=FULL", true, 66, 50, "mono16",
         "FULL"},
        {"YUV4MPEG2 W8 H6", true, 8, 6, "420jpeg", ""},  // no C: 4:2:0
        {"YUV4MPEG2 W8", false, 8, 0, "420jpeg", ""},
        {"YUV4MPEG2 W0 H6", false, 0, 6, "420jpeg", ""},
        {"YUV4MPEG2 W8x H6", false, 0, 6, "420jpeg", ""},
        {"YUV4MPEG W8 H6", false, 0, 0, "420jpeg", ""},
        {"", false, 0, 0, "420jpeg", ""},
    };
    for (const Y4mCase& c : y4mCases) {
        SCOPED_TRACE(c.line);
        replay::Y4mHeader header;
        EXPECT_EQ(replay::parseY4mHeader(c.line, header), c.ok);
        // The fields are compared for accepted lines only; what a refused line leaves in the
        // header is not fixed by this test, whatever its row lists.
        if (c.ok) {
            EXPECT_EQ(header.width, c.width);
            EXPECT_EQ(header.height, c.height);
            EXPECT_EQ(header.colourSpace, c.colourSpace);
            EXPECT_EQ(header.colourRange, c.colourRange);
        }
    }
    struct PamCase {
        std::string text;
        bool ok;
        int width, height, depth, maxval;
        std::string tupleType;
    };
    // The refused texts differ from good ones in one point each: no `ENDHDR`, no height, `P6`
    // instead of `P7`, and a negative width.
    const PamCase pamCases[] = {
        {"P7\nWIDTH 64\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", true, 64, 48, 3,
         255, "RGB"},
        {"P7\nWIDTH 5\nHEIGHT 3\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n", true, 5, 3,
         1, 65535, "GRAYSCALE"},
        {"P7\nWIDTH 64\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n", false, 0, 0, 0, 0, ""},
        {"P7\nWIDTH 64\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false, 0, 0, 0, 0, ""},
        {"P6\nWIDTH 64\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false, 0, 0, 0, 0, ""},
        {"P7\nWIDTH -4\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false, 0, 0, 0, 0, ""},
    };
    for (const PamCase& c : pamCases) {
        SCOPED_TRACE(c.text);
        replay::PamHeader header;
        EXPECT_EQ(replay::parsePamHeader(c.text, header), c.ok);
        if (c.ok) {
            EXPECT_EQ(header.width, c.width);
            EXPECT_EQ(header.height, c.height);
            EXPECT_EQ(header.depth, c.depth);
            EXPECT_EQ(header.maxval, c.maxval);
            EXPECT_EQ(header.tupleType, c.tupleType);
        }
    }
}

TEST(VideoInput, FrameRatesFromFfprobe) {
    test_support::TempDir dir;
    struct Case {
        std::string rate;
        double fps;
    };
    // 30000/1001 is about 29.97, a rate that has to be divided out and not read as a whole number.
    // Both rounds write `rate.mkv`, the second over the first.
    for (const Case& c : {Case{"30000/1001", 30000.0 / 1001.0}, Case{"25", 25.0}}) {
        const std::string path = makeVideo(dir.file("rate.mkv"), "gray", c.rate);
        double fps = 0;
        EXPECT_TRUE(VideoInput::create(configFor(path))->getFps(fps));
        EXPECT_NEAR(fps, c.fps, 1e-9) << c.rate;
    }

    // A stream without a usable rate is an error naming the file.
    test_support::TempDir tools;
    // A false ffprobe that prints a fixed answer makes odd rates testable without a video; the
    // paths given below need not exist.
    writeScript(tools, "ffprobe", "echo 0/0");
    ScopedPath path(tools.path());
    EXPECT_EQ(test_support::messageOf([&] { replay::probeVideoFps("/videos/a b.mkv"); }),
              "Tavirel error: Video `/videos/a b.mkv` has no usable frame rate (`0/0`).");
    // The PATH set above stays in force, so rewriting the script changes the answer of the next
    // probe. Here the numerator is usable but the denominator is zero, which is still an error.
    writeScript(tools, "ffprobe", "echo 30/0");
    EXPECT_EQ(test_support::messageOf([&] { replay::probeVideoFps("x.mkv"); }),
              "Tavirel error: Video `x.mkv` has no usable frame rate (`30/0`).");
    // An answer that is no fraction at all is milder: the rate is 0 and a warning is logged, where
    // `0/0` and `30/0` throw.
    writeScript(tools, "ffprobe", "echo N/A");
    testing::internal::CaptureStderr();
    EXPECT_EQ(replay::probeVideoFps("x.mkv"), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Failed to extract fps information from video. fpsText: N/A\n");
}

TEST(VideoInput, MissingProgramsAndUnreadableSources) {
    test_support::TempDir dir;
    const std::string video = makeVideo(dir.file("clip.mkv"), "gray");
    test_support::TempDir onlyProbe;
    const std::string ffprobe = util::runCommand({"sh", "-c", "command -v ffprobe"});
    ASSERT_EQ(
        symlink(ffprobe.substr(0, ffprobe.find('\n')).c_str(), onlyProbe.file("ffprobe").c_str()),
        0);
    // The two folders give two different messages: with neither program the general one, and with
    // ffprobe alone the one about the video input needing `ffmpeg`.
    test_support::TempDir nothing;
    {
        ScopedPath path(nothing.path());
        EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(configFor(video)); }),
                  "Tavirel error: `ffmpeg` must be installed.");
    }
    {
        ScopedPath path(onlyProbe.path());
        EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(configFor(video)); }),
                  "Tavirel error: This video input requires `ffmpeg` to be installed.");
    }
    // Switching ffmpeg off in the configuration leaves image folders as the only source, so a
    // video is refused even though the program is installed.
    VideoInputConfig noFfmpeg = configFor(video);
    noFfmpeg.ffmpeg = false;
    EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(noFfmpeg); }),
              "Tavirel error: Only ImageReader is supported in this build.");

    const std::string notVideo = dir.write("notes.mkv", "not a video");
    // Opening a file that is no video logs a warning and then throws; the capture lets both be
    // checked and keeps the warning out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(configFor(notVideo)); }),
              "Tavirel error: Could not open video: " + notVideo);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Tavirel WARN: Failed to extract"),
              std::string::npos);

    // The folder is never created. The error names the first image, whose number has eight digits
    // and starts at zero.
    VideoInputConfig folder = configFor(dir.file("frames1"));
    folder.imageFolder = true;
    EXPECT_EQ(test_support::messageOf([&] { VideoInput::create(folder); }),
              "Tavirel error: No such file " + dir.file("frames1") + "/00000000.png");
}

// Cameras open side by side: each input gives what it gives opened alone, in
// the order of the configurations, and the first failing configuration's
// error is the one thrown.
TEST(VideoInput, CamerasOpenSideBySide) {
    test_support::TempDir dir;
    const std::string grey = makeVideo(dir.file("grey.mkv"), "gray");
    const std::string colour = makeVideo(dir.file("colour.mkv"), "yuv444p");
    const std::string notVideo = dir.write("notes.mkv", "not a video");
    VideoInputConfig folder = configFor(dir.file("frames1"));
    folder.imageFolder = true;
    struct Case {
        const char* name;
        std::vector<VideoInputConfig> configs;
        std::string error;
    };
    // The image folder fails at once, before the unreadable video has been
    // probed: the error is still the first configuration's.
    const Case cases[] = {
        {"in order", {configFor(grey), configFor(colour)}, "<no error>"},
        {"the first in order fails, not the first in time",
         {configFor(notVideo), folder},
         "Tavirel error: Could not open video: " + notVideo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured because the unreadable video logs a warning; the text itself is dropped below,
        // as only the thrown error counts here.
        testing::internal::CaptureStderr();
        std::vector<std::unique_ptr<VideoInput>> inputs;
        // The string `<no error>` stands for a call that did not throw. When `createAll` throws,
        // the assignment never happens and `inputs` stays empty, which is why the failing case
        // goes no further.
        EXPECT_EQ(test_support::messageOf([&] { inputs = VideoInput::createAll(c.configs); }),
                  c.error);
        testing::internal::GetCapturedStderr();
        if (c.error != "<no error>")
            continue;
        ASSERT_EQ(inputs.size(), c.configs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Opened again on its own with the same configuration, as the measure for the input
            // that was opened together with the other.
            const auto alone = readAllFrames(*VideoInput::create(c.configs[i]));
            const auto together = readAllFrames(*inputs[i]);
            ASSERT_EQ(together.size(), alone.size()) << i;
            ASSERT_EQ(alone.size(), static_cast<std::size_t>(kFrames));
            for (std::size_t f = 0; f < alone.size(); ++f)
                EXPECT_TRUE(samePixels(*together[f], *alone[f])) << i << " frame " << f;
        }
    }
}

TEST(VideoInput, PathsWithSpacesQuotesAndShellCharacters) {
    test_support::TempDir dir;
    // The name holds spaces, both kinds of quotes, a command substitution and a semicolon. A path
    // pasted into a shell command without proper quoting would break or run the `touch`.
    const std::string folder = dir.file("it's a \"video\" $(touch pwned); dir");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The file name adds a leading dash and one more space.
    const std::string path = makeVideo(folder + "/-clip one.mkv", "gray");
    VideoInputConfig config = configFor(path);
    config.ffmpegFilter = "hflip,vflip";
    std::unique_ptr<VideoInput> input = VideoInput::create(config);
    const auto frames = readAllFrames(*input);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    VideoInputConfig plain = configFor(path);
    const auto unfiltered = readAllFrames(*VideoInput::create(plain));
    cv::Mat turned;
    // The flip code −1 mirrors around both axes, which is what `hflip,vflip` does together.
    cv::flip(unfiltered[0]->getMat(), turned, -1);
    EXPECT_EQ(cv::countNonZero(turned != frames[0]->getMat()), 0);  // the filter was applied
    // A `touch` that did run would leave its file in the working directory of the shell, so the
    // temporary folder and the current directory are both checked.
    EXPECT_FALSE(util::fileExists(dir.file("pwned")));
    EXPECT_FALSE(util::fileExists("pwned"));
}

// A PNG folder of `count` images, 8-bit RGBA or 16-bit grey.
void writePngFolder(const std::string& folder, int count, bool sixteenBit) {
    mkdir(folder.c_str(), 0755);
    const unsigned w = 5, h = 3;
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> pixels;
        for (unsigned p = 0; p < w * h; ++p) {
            if (sixteenBit) {
                // The high byte depends on the pixel and the low byte on the image, so swapped
                // bytes give a clearly different value.
                const unsigned value = 0x0100 * (p + 1) + i;  // big-endian samples
                pixels.push_back(static_cast<unsigned char>(value >> 8));
                pixels.push_back(static_cast<unsigned char>(value & 0xff));
            } else {
                // The three colours are equal and alpha is full, so the grey value is exactly `v`.
                // The largest pixel value is 10 · 14 + i, which fits a byte for the few images
                // written here.
                const unsigned char v = static_cast<unsigned char>(10 * p + i);
                pixels.insert(pixels.end(), {v, v, v, 255});
            }
        }
        const std::string file = replay::imageFramePath(folder, i);
        // lodepng returns 0 on success. A failing assertion leaves this function but not the test
        // that called it, which goes on with fewer images.
        ASSERT_EQ(lodepng::encode(file, pixels, w, h, sixteenBit ? LCT_GREY : LCT_RGBA,
                                  sixteenBit ? 16 : 8),
                  0u);
    }
}

TEST(VideoInput, PngFolders) {
    struct Case {
        bool sixteenBit;
        tavirel::ColorFormat format;
        int type;
    };
    // The 8-bit images are stored as RGBA and still have to come out as one-channel grey frames.
    for (const Case c : {Case{false, tavirel::ColorFormat::GRAY, CV_8UC1},
                         Case{true, tavirel::ColorFormat::GRAY16, CV_16UC1}}) {
        test_support::TempDir dir;
        writePngFolder(dir.file("frames1"), 4, c.sixteenBit);
        bool isFolder = false;
        // Cameras are counted from 0 but folders from 1, so camera 0 finds `frames1`.
        EXPECT_EQ(replay::findCameraVideo(dir.path(), 0, isFolder), dir.file("frames1"));
        EXPECT_TRUE(isFolder);
        VideoInputConfig config = configFor(dir.file("frames1"));
        config.imageFolder = true;
        std::unique_ptr<VideoInput> input = VideoInput::create(config);
        int format = 0;
        ASSERT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, static_cast<int>(c.format));
        double fps = 0;
        // Single images carry no frame rate, so the call reports that it has none.
        EXPECT_FALSE(input->getFps(fps));
        const auto frames = readAllFrames(*input);
        ASSERT_EQ(frames.size(), 4u);
        const cv::Mat& last = frames[3]->getMat();
        EXPECT_EQ(last.type(), c.type);
        EXPECT_EQ(last.cols, 5);
        // Column 1 of the first row is pixel 1 of image 3: 0x0100 · 2 + 3 = 0x0203 in the 16-bit
        // folder, and 10 · 1 + 3 = 13 in the 8-bit one.
        if (c.sixteenBit)
            EXPECT_EQ(last.at<std::uint16_t>(0, 1), 0x0200 + 3);  // bytes swapped to host order
        else
            EXPECT_EQ(last.at<std::uint8_t>(0, 1), 13);
        input->reset();
        EXPECT_TRUE(samePixels(*input->readFrame(0), *frames[0]));
    }
}

TEST(VideoInput, CameraVideoSearch) {
    test_support::TempDir dir;
    // Empty files are enough, as the search does not open the videos. With both present,
    // `data.mp4` is preferred to `data.mkv`.
    dir.write("data.mkv", "");
    dir.write("data.mp4", "");
    dir.write("data3.avi", "");
    mkdir(dir.file("frames2").c_str(), 0755);
    // Starts as true so that the check below proves the search sets it to false for a video file.
    bool isFolder = true;
    EXPECT_EQ(replay::findCameraVideo(dir.path(), 0, isFolder), dir.file("data.mp4"));
    EXPECT_FALSE(isFolder);
    // Camera 2 looks for the suffix 3, and the slash at the end of the folder must not appear
    // twice in the result.
    EXPECT_EQ(replay::findCameraVideo(dir.path() + "/", 2, isFolder), dir.file("data3.avi"));
    // frames2 without 00000000.png is no image folder.
    EXPECT_EQ(replay::findCameraVideo(dir.path(), 1, isFolder), "");
    EXPECT_FALSE(isFolder);
}

}  // namespace
