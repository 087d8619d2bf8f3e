/*
 * Locates and probes video files with ffprobe, reads their frames through replay::Reader and
 * converts frames to the 16-bit grey images of the calibration. Probes parse the text a command
 * prints; when that fails they print a message and return false. Missing tools and an unknown
 * resolution throw instead, and a reader that cannot be created leaves an object whose reads fail.
 */
#include "tavirel/calibration/video_input_ffmpeg.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "replay/video/reader.hpp"
#include "replay/video/video_probe.hpp"
#include "tracker/primitives/image_comparison.hpp"
#include "util/child_process.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

// Checked ahead of the probes because readCommandOutput turns a failed command into empty text,
// which would hide that the tool is missing.
void requireFfprobe() {
    if (!commandExists("ffprobe"))
        util::throwHostError("`ffmpeg` must be installed (looking for `ffprobe`).");
}

}  // namespace

bool commandExists(const std::string& program) {
    return util::commandExists(program);
}

// A failed command yields an empty string, which callers notice when parsing finds no number. The
// command's own error output is discarded.
std::string readCommandOutput(const std::vector<std::string>& arguments) {
    try {
        return util::runCommand(arguments, /*discardErrorOutput=*/true);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return "";
    }
}

bool probeFrameCount(const std::string& path, std::size_t& count) {
    requireFfprobe();
    // Counts the packets of the first video stream without decoding them. The csv form with p=0
    // leaves the bare number, such as 1234.
    const std::string output = readCommandOutput(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets", "-of", "csv=p=0", replay::ffmpegFileArgument(path)});
    std::size_t value = 0;
    if (std::sscanf(output.c_str(), "%zu", &value) == 1) {
        count = value;
        return true;
    }
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n",
                output.c_str());
    return false;
}

bool probeResolution(const std::string& path, int& width, int& height) {
    requireFfprobe();
    const std::string output = readCommandOutput(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
         "-of", "csv=s=x:p=0", replay::ffmpegFileArgument(path)});
    // The separator x gives text such as 1920x1080. A partial match may already have written
    // width, so the outputs mean nothing when the result is false.
    if (std::sscanf(output.c_str(), "%dx%d", &width, &height) == 2)
        return true;
    std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n",
                output.c_str());
    return false;
}

// A filter can change the size, as transpose=1 turns 1920x1080 into 1080x1920, so with a filter
// the filtered size is probed.
bool probeFrameSize(const std::string& path, const std::string& filter, int& width, int& height) {
    if (filter.empty())
        return probeResolution(path, width, height);
    // Outside the try block, so a missing ffprobe throws rather than becoming false.
    requireFfprobe();
    try {
        replay::probeFilteredSize(path, filter, width, height);
        return true;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return false;
    }
}

std::string findVideoFile(const std::string& base) {
    // The order is the preference: with both base.mov and base.mp4 present, the mov file is
    // returned.
    for (const char* extension : {"mov", "avi", "mp4", "mkv"}) {
        const std::string path = base + "." + extension;
        if (std::ifstream(path).good())
            return path;
    }
    return "";
}

VideoInputFfmpeg::VideoInputFfmpeg(const std::string& path, const std::string& filter) {
    if (!probeFrameSize(path, filter, width, height) || width <= 0 || height <= 0)
        util::throwHostError("Failed to determine video resolution.");
    // Tested apart from ffprobe, so that a missing ffmpeg throws here instead of ending as the
    // mere warning below.
    if (!commandExists("ffmpeg"))
        util::throwHostError("`ffmpeg` must be installed.");
    replay::VideoInputConfig config;
    config.path = path;
    config.grey = false;
    config.decodeAhead = false;
    config.ffmpegFilter = filter;
    try {
        reader = replay::Reader::create(config);
    } catch (const std::exception& e) {
        // The frames of this video cannot be had; every read fails.
        std::fprintf(stderr, "Tavirel WARN: %s\n", e.what());
    }
}

VideoInputFfmpeg::~VideoInputFfmpeg() = default;

bool VideoInputFfmpeg::read(cv::Mat& frame) {
    if (!reader)
        return false;
    // Decoding into a local leaves the caller's frame untouched when the read fails. The end of
    // the video and an error both return false.
    cv::Mat decoded;
    if (!reader->read(decoded) || decoded.empty())
        return false;
    frame = decoded;
    return true;
}

void convertFrame(const cv::Mat& frame, cv::Mat& previous, double duplicateThreshold,
                  rigcal::CameraImage& out) {
    cv::Mat grey;
    // Colour input is taken as RGB, not OpenCV's usual BGR. Dividing by 257 maps 16 bits onto 8:
    // 65535 becomes 255 and 32896 becomes 128. The 8-bit grey case clones because blanking a
    // duplicate would otherwise overwrite the caller's frame.
    if (frame.type() == CV_8UC3)
        cv::cvtColor(frame, grey, cv::COLOR_RGB2GRAY);
    else if (frame.type() == CV_8UC4)
        cv::cvtColor(frame, grey, cv::COLOR_RGBA2GRAY);
    else if (frame.type() == CV_16UC1)
        frame.convertTo(grey, CV_8U, 1.0 / 257.0);
    else if (frame.type() == CV_8UC1)
        grey = frame.clone();
    else
        util::throwHostError("Unsupported decoded frame type %d.", frame.type());

    // A negative threshold turns the test off. A duplicate is still delivered, but all black, and
    // previous stays at the last differing frame, so the caller must keep previous between calls.
    if (duplicateThreshold >= 0) {
        if (tracker::isSameMat(grey, previous, duplicateThreshold))
            grey.setTo(0);
        else
            previous = grey.clone();
    }
    auto image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        // The shift puts the grey value in the high byte, so 200 becomes 51200 and 255 becomes
        // 65280, not 65535.
        for (int x = 0; x < grey.cols; ++x)
            (*image)(x, y) = static_cast<std::uint16_t>(row[x] << 8);
    }
    out.image = image;
}

}  // namespace calibration
}  // namespace tavirel
