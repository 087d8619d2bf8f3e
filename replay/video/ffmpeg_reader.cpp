#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/video/frame_headers.hpp"
#include "replay/video/planar_luma.hpp"
#include "replay/video/reader.hpp"
#include "replay/video/video_probe.hpp"
#include "tavirel/bitmap.hpp"
#include "util/check_ids.hpp"
#include "util/child_process.hpp"
#include "util/error.hpp"

namespace replay {

namespace {

// How the decoder's standard output is cut into frames.
enum class Framing {
    Raw,  // bare frames of a size known beforehand
    Y4m,  // a YUV4MPEG2 stream header line, then "FRAME\n" before each frame
    Pam,  // a PAM header before each frame
};

constexpr char kY4mFrame[] = "FRAME\n";
constexpr std::size_t kY4mFrameBytes = sizeof(kY4mFrame) - 1;
constexpr std::size_t kMaxHeaderBytes = 1024;

// The planar YUV formats that a YUV4MPEG2 colour space name may stand for.
// "420mpeg2" and "420paldv" (left and top-left chroma) are written for
// yuv420p only; "420jpeg", "422" and "444" also for the full-range "yuvj"
// formats, which a stream marks as full range but need not.
struct Y4mPlanar {
    const char* colourSpace;
    const char* format;
    const char* fullRangeFormat;  // nullptr: the name never stands for a "yuvj" format
};
const Y4mPlanar kY4mPlanar[] = {
    {"420mpeg2", "yuv420p", nullptr},   {"420paldv", "yuv420p", nullptr},
    {"420jpeg", "yuv420p", "yuvj420p"}, {"422", "yuv422p", "yuvj422p"},
    {"444", "yuv444p", "yuvj444p"},
};

// Decodes a video file with an ffmpeg child that writes the frames of one
// fixed pixel format to its standard output.
//
// Without a filter the decoder itself says what it decodes, so opening starts
// one process instead of ffprobe and then ffmpeg (each costs a third of a CPU
// second to start, almost all of it loading ffmpeg's libraries): RGB is asked
// as PAM images through a format list from which ffmpeg keeps a grey video
// grey; grey from the video's own frames as YUV4MPEG2, whose header names the
// video's pixel format. What these give is what the probed command gives:
// RGB for any source but a grey or 16-bit grey one, and grey as ffmpeg makes
// it, from the luma plane of 8-bit planar YUV. Where the header leaves a doubt
// (a colour range that is not marked, or a pixel format that the stream
// cannot carry) the reader asks ffprobe or starts the probed command.
class FFMpegReader : public Reader {
public:
    explicit FFMpegReader(const VideoInputConfig& config)
        : path(config.path), verbose(config.verbose), threads(std::max(1, config.decoderThreads)) {
        // With either program missing the probed opening gives its errors.
        if (config.ffmpegFilter.empty() && util::commandExists("ffprobe") &&
            util::commandExists("ffmpeg") && openDescribed(config.grey))
            return;
        openProbed(config);
    }

    void restart() override {
        // The old decoder ends first: at most one per video at any time.
        child.reset();
        ended = false;
        streamHeaderPending = framing == Framing::Y4m;
        frameHeaderRead = false;
        startDecoder();
    }

    bool read(cv::Mat& m) override {
        util::check(static_cast<bool>(child), util::kCheckVideoPipeMissing);
        frameMatrix(m, height, width, matType);
        util::check(m.data != nullptr, util::kCheckVideoFrameBuffer);
        if (ended || !readFrameHeader()) {
            ended = true;
            return false;
        }
        if (chroma.empty())
            return child->readExactly(m.data, m.total() * m.elemSize());
        if (!child->readExactly(m.data, luma.lumaBytes) ||
            !child->readExactly(chroma.data(), chroma.size()))
            return false;
        if (luma.limitedRange)
            stretchLimitedRangeLuma(m);
        return true;
    }

    bool isOpen() const override { return static_cast<bool>(child); }

    void getResolution(int& w, int& h) override {
        w = width;
        h = height;
    }

    bool getFps(double& fps) override {
        if (probed) {
            fps = parseFrameRate(frameRateText, path);
            return fps > 0.0;
        }
        // Asked of ffprobe only when needed: a replay takes the frame rate
        // from the frame times of its data.
        if (!frameRateKnown) {
            frameRate = probeVideoFps(path);
            frameRateKnown = true;
        }
        fps = frameRate;
        return fps > 0.0;
    }

    bool getColorFormat(int& format) override {
        format = static_cast<int>(colorFormat);
        return true;
    }

private:
    // The decoder's command up to its output options.
    std::vector<std::string> decoderArguments() const {
        std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-nostdin"};
        if (verbose) {
            arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
        } else {
            arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
        }
        // One decoding thread (unless the video is much heavier than the
        // others of its set: shareDecoderThreads) and one filter thread per
        // video: frame threads cost about a fifth more CPU in
        // synchronisation, the filter's thread per core (the pixel-format
        // conversion runs as a filter) up to a tenth more for 640 x 480
        // frames, and a replay runs a decoder for every camera side by side
        // anyway.
        arguments.insert(arguments.end(), {"-threads", std::to_string(threads), "-filter_threads",
                                           "1", "-i", ffmpegFileArgument(path), "-vsync", "0"});
        return arguments;
    }

    // Bare frames of `format` through the filter, if any.
    void setRawArguments(const std::string& filter, const std::string& format) {
        arguments = decoderArguments();
        arguments.insert(arguments.end(), {"-f", "rawvideo", "-vcodec", "rawvideo"});
        if (!filter.empty())
            arguments.insert(arguments.end(), {"-vf", filter});
        arguments.insert(arguments.end(), {"-pix_fmt", format, "-"});
        framing = Framing::Raw;
    }

    void setFrameFormat(int type, tavirel::ColorFormat format) {
        matType = type;
        colorFormat = format;
        luma = PlanarLumaLayout();
        chroma.clear();
    }

    // Opening by one decoder that describes its frames; false, with no
    // decoder left running, when the probed opening must decide.
    bool openDescribed(bool grey) {
        int rgbWidth = 0;
        int rgbHeight = 0;
        if (!grey) {
            arguments = decoderArguments();
            // ffmpeg keeps the first of these that loses nothing of the video:
            // only grey and 16-bit grey videos are not made RGB, the same
            // conversion as asking for "rgb24" for every other one.
            arguments.insert(arguments.end(), {"-vf", "format=pix_fmts=gray16le|gray|rgb24", "-f",
                                               "image2pipe", "-c:v", "pam", "-"});
            framing = Framing::Pam;
            startDecoder();
            std::string text;
            PamHeader pam;
            if (!readPamHeader(text) || !parsePamHeader(text, pam)) {
                child.reset();
                return false;
            }
            width = pam.width;
            height = pam.height;
            if (pam.tupleType == "RGB" && pam.depth == 3 && pam.maxval == 255) {
                setFrameFormat(CV_8UC3, tavirel::ColorFormat::RGB);
                frameHeader = text;
                frameHeaderRead = true;
                return true;
            }
            // A grey video, in its own frames below, unless it is of a grey
            // format that the probed command makes RGB.
            child.reset();
            rgbWidth = pam.width;
            rgbHeight = pam.height;
        }

        arguments = decoderArguments();
        arguments.insert(arguments.end(), {"-f", "yuv4mpegpipe", "-strict", "-1", "-"});
        framing = Framing::Y4m;
        startDecoder();
        std::string line;
        Y4mHeader y4m;
        if (!readLine(line) || !parseY4mHeader(line, y4m)) {
            child.reset();
            if (grey)
                return false;
            // No YUV4MPEG2 name, so neither of the two grey formats: RGB.
            startRaw(rgbWidth, rgbHeight, "rgb24", CV_8UC3, tavirel::ColorFormat::RGB);
            return true;
        }
        width = y4m.width;
        height = y4m.height;
        streamHeader = line;
        if (y4m.colourSpace == "mono") {
            setFrameFormat(CV_8UC1, tavirel::ColorFormat::GRAY);
            return true;
        }
        if (y4m.colourSpace == "mono16") {
            setFrameFormat(CV_16UC1, tavirel::ColorFormat::GRAY16);
            return true;
        }
        if (!grey) {
            child.reset();
            startRaw(width, height, "rgb24", CV_8UC3, tavirel::ColorFormat::RGB);
            return true;
        }
        const Y4mPlanar* planar = nullptr;
        for (const Y4mPlanar& p : kY4mPlanar) {
            if (y4m.colourSpace == p.colourSpace)
                planar = &p;
        }
        if (!planar) {
            // Not 8-bit planar YUV: ffmpeg's grey.
            child.reset();
            startRaw(width, height, "gray", CV_8UC1, tavirel::ColorFormat::GRAY);
            return true;
        }
        std::string format = planar->format;
        std::string range = y4m.colourRange == "FULL" ? "pc" : "tv";
        if (planar->fullRangeFormat && range != "pc") {
            // yuv or yuvj: the stream's own format name decides the range.
            VideoStreamInfo info;
            if (!probeVideoStream(path, info) || info.width != width || info.height != height ||
                (info.pixelFormat != planar->format &&
                 info.pixelFormat != planar->fullRangeFormat)) {
                child.reset();
                return false;
            }
            format = info.pixelFormat;
            range = info.colorRange;
            frameRateText = info.frameRateText;
            probed = true;
        }
        setFrameFormat(CV_8UC1, tavirel::ColorFormat::GRAY);
        planarLumaLayout(format, range, width, height, luma);
        chroma.resize(luma.chromaBytes);
        return true;
    }

    // Opening by ffprobe's answers, then the decoder.
    void openProbed(const VideoInputConfig& config) {
        VideoStreamInfo info;
        if (!probeVideoStream(path, info))
            return;
        width = info.width;
        height = info.height;
        frameRateText = info.frameRateText;
        probed = true;
        util::check(width > 0 && height > 0, util::kCheckVideoProbedSize);
        std::string outputFormat;
        if (info.pixelFormat == "gray16le") {
            outputFormat = "gray16le";
            setFrameFormat(CV_16UC1, tavirel::ColorFormat::GRAY16);
        } else if (config.grey && config.ffmpegFilter.empty() &&
                   planarLumaLayout(info.pixelFormat, info.colorRange, width, height, luma)) {
            // The frames in their own format, grey taken from the luma plane
            // here: no conversion in ffmpeg.
            outputFormat = info.pixelFormat;
            matType = CV_8UC1;
            colorFormat = tavirel::ColorFormat::GRAY;
            chroma.resize(luma.chromaBytes);
        } else if (info.pixelFormat == "gray" || config.grey) {
            // Asked for grey, ffmpeg gives the luma plane directly: a third of
            // the bytes of RGB through the pipe and no conversion here.
            outputFormat = "gray";
            setFrameFormat(CV_8UC1, tavirel::ColorFormat::GRAY);
        } else {
            outputFormat = "rgb24";
            setFrameFormat(CV_8UC3, tavirel::ColorFormat::RGB);
        }
        if (!util::commandExists("ffmpeg"))
            util::throwError("This video input requires `ffmpeg` to be installed.");
        // A filter may scale, crop or turn the frames: they come at its size.
        if (!config.ffmpegFilter.empty())
            probeFilteredSize(path, config.ffmpegFilter, width, height);
        setRawArguments(config.ffmpegFilter, outputFormat);
        startDecoder();
    }

    void startRaw(int w, int h, const std::string& format, int type, tavirel::ColorFormat colour) {
        width = w;
        height = h;
        setRawArguments("", format);
        setFrameFormat(type, colour);
        startDecoder();
    }

    void startDecoder() {
        util::ChildProcessOptions options;
        options.input = util::ChildStream::Discard;
        options.output = util::ChildStream::Pipe;
        options.errorOutput = verbose ? util::ChildStream::Inherit : util::ChildStream::Discard;
        child = util::ChildProcess::start(arguments, options);
    }

    // The header that comes before the next frame's pixels, checked against
    // the first decoder's (a restarted decoder must give the same frames).
    bool readFrameHeader() {
        if (framing == Framing::Y4m) {
            if (streamHeaderPending) {
                streamHeaderPending = false;
                std::string line;
                if (!readLine(line) || line != streamHeader)
                    return false;
            }
            char tag[kY4mFrameBytes];
            return child->readExactly(tag, kY4mFrameBytes) &&
                   std::memcmp(tag, kY4mFrame, kY4mFrameBytes) == 0;
        }
        if (framing == Framing::Pam) {
            if (frameHeaderRead) {
                frameHeaderRead = false;
                return true;
            }
            headerScratch.resize(frameHeader.size());
            return child->readExactly(&headerScratch[0], headerScratch.size()) &&
                   headerScratch == frameHeader;
        }
        return true;
    }

    // One line of the output without its line end.
    bool readLine(std::string& line) {
        line.clear();
        char c = 0;
        while (line.size() < kMaxHeaderBytes && child->readExactly(&c, 1)) {
            if (c == '\n')
                return true;
            line.push_back(c);
        }
        return false;
    }

    // A PAM header up to and including its "ENDHDR" line.
    bool readPamHeader(std::string& text) {
        text.clear();
        std::string line;
        while (text.size() < kMaxHeaderBytes && readLine(line)) {
            text += line + "\n";
            if (line == "ENDHDR")
                return true;
        }
        return false;
    }

    std::string path;
    bool verbose = false;
    int threads = 1;
    // The decoder's command, kept for restarts.
    std::vector<std::string> arguments;
    Framing framing = Framing::Raw;
    int width = 0;
    int height = 0;
    // The frame rate: ffprobe's "N/D" text when the opening probed, else
    // probed when first asked.
    bool probed = false;
    std::string frameRateText;
    double frameRate = 0.0;
    bool frameRateKnown = false;
    // Set when grey frames come from the luma plane of planar YUV frames;
    // `chroma` takes the rest of each frame.
    PlanarLumaLayout luma;
    std::vector<unsigned char> chroma;
    int matType = CV_8UC3;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::RGB;
    // YUV4MPEG2: the stream header line, read again after a restart.
    std::string streamHeader;
    bool streamHeaderPending = false;
    // PAM: every frame's header, and whether the opening has read the first.
    std::string frameHeader;
    std::string headerScratch;
    bool frameHeaderRead = false;
    // The decoder's output ended or stopped matching its header.
    bool ended = false;
    // Destroyed first: closing the pipe and waiting for the child.
    std::unique_ptr<util::ChildProcess> child;
};

}  // namespace

std::unique_ptr<Reader> createFFMpegReader(const VideoInputConfig& config) {
    return std::make_unique<FFMpegReader>(config);
}

}  // namespace replay
