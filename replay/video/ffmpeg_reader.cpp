#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/video/planar_luma.hpp"
#include "replay/video/reader.hpp"
#include "replay/video/video_probe.hpp"
#include "tavirel/bitmap.hpp"
#include "util/check_ids.hpp"
#include "util/child_process.hpp"
#include "util/error.hpp"

namespace replay {

namespace {

// Decodes a video file with an ffmpeg child that writes raw frames of one
// fixed pixel format to its standard output.
class FFMpegReader : public Reader {
public:
    explicit FFMpegReader(const VideoInputConfig& config) : path(config.path) {
        VideoStreamInfo info;
        if (!probeVideoStream(path, info))
            return;
        width = info.width;
        height = info.height;
        pixelFormat = info.pixelFormat;
        frameRateText = info.frameRateText;
        util::check(width > 0 && height > 0, util::kCheckVideoProbedSize);
        if (pixelFormat == "gray16le") {
            outputFormat = "gray16le";
            matType = CV_16UC1;
            colorFormat = tavirel::ColorFormat::GRAY16;
        } else if (config.grey && config.ffmpegFilter.empty() &&
                   planarLumaLayout(pixelFormat, info.colorRange, width, height, luma)) {
            // The frames in their own format, grey taken from the luma plane
            // here: no conversion in ffmpeg.
            outputFormat = pixelFormat;
            matType = CV_8UC1;
            colorFormat = tavirel::ColorFormat::GRAY;
            chroma.resize(luma.chromaBytes);
        } else if (pixelFormat == "gray" || config.grey) {
            // Asked for grey, ffmpeg gives the luma plane directly: a third of
            // the bytes of RGB through the pipe and no conversion here.
            outputFormat = "gray";
            matType = CV_8UC1;
            colorFormat = tavirel::ColorFormat::GRAY;
        } else {
            outputFormat = "rgb24";
            matType = CV_8UC3;
            colorFormat = tavirel::ColorFormat::RGB;
        }
        if (!util::commandExists("ffmpeg"))
            util::throwError("This video input requires `ffmpeg` to be installed.");
        // A filter may scale, crop or turn the frames: they come at its size.
        if (!config.ffmpegFilter.empty())
            probeFilteredSize(path, config.ffmpegFilter, width, height);

        arguments = {"ffmpeg", "-hide_banner", "-nostdin"};
        if (config.verbose) {
            arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
        } else {
            arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
        }
        // One decoding thread and one filter thread per video: frame threads
        // cost about a fifth more CPU in synchronisation, the filter's
        // thread per core (the pixel-format conversion runs as a filter) up
        // to a tenth more for 640 x 480 frames, and a replay runs a decoder
        // for every camera side by side anyway.
        arguments.insert(arguments.end(),
                         {"-threads", "1", "-filter_threads", "1", "-i", ffmpegFileArgument(path),
                          "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"});
        if (!config.ffmpegFilter.empty())
            arguments.insert(arguments.end(), {"-vf", config.ffmpegFilter});
        arguments.insert(arguments.end(), {"-pix_fmt", outputFormat, "-"});
        verbose = config.verbose;
        startDecoder();
    }

    void restart() override {
        // The old decoder ends first: at most one per video at any time.
        child.reset();
        startDecoder();
    }

    bool read(cv::Mat& m) override {
        util::check(static_cast<bool>(child), util::kCheckVideoPipeMissing);
        // A new matrix each time: earlier frames may still be shared.
        m = cv::Mat(height, width, matType);
        util::check(m.data != nullptr, util::kCheckVideoFrameBuffer);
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
        fps = parseFrameRate(frameRateText, path);
        return fps > 0.0;
    }

    bool getColorFormat(int& format) override {
        format = static_cast<int>(colorFormat);
        return true;
    }

private:
    void startDecoder() {
        util::ChildProcessOptions options;
        options.input = util::ChildStream::Discard;
        options.output = util::ChildStream::Pipe;
        options.errorOutput = verbose ? util::ChildStream::Inherit : util::ChildStream::Discard;
        child = util::ChildProcess::start(arguments, options);
    }

    std::string path;
    // The decoder's command, kept for restarts.
    std::vector<std::string> arguments;
    bool verbose = false;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    std::string frameRateText;
    std::string outputFormat;
    // Set when grey frames come from the luma plane of planar YUV frames;
    // `chroma` takes the rest of each frame.
    PlanarLumaLayout luma;
    std::vector<unsigned char> chroma;
    int matType = CV_8UC3;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::RGB;
    // Destroyed first: closing the pipe and waiting for the child.
    std::unique_ptr<util::ChildProcess> child;
};

}  // namespace

std::unique_ptr<Reader> createFFMpegReader(const VideoInputConfig& config) {
    return std::make_unique<FFMpegReader>(config);
}

}  // namespace replay
