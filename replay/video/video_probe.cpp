/*
 * Learns a video's properties by running ffprobe, or ffmpeg where a filter decides the frame size,
 * and parsing what the tool prints. The ffprobe queries share askFfprobe, which ignores the exit
 * status, so a failed run shows up as text that does not parse. Missing size or pixel format gives
 * a warning and false, while an unusable frame rate or a filter without frames throws. Each call
 * starts a new process and nothing is cached.
 */
#include "replay/video/video_probe.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "util/child_process.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace replay {

namespace {

// Standard output of the tool with input and error output discarded, and its
// exit status.
std::string toolOutput(const std::vector<std::string>& arguments, int& status) {
    util::ChildProcessOptions options;
    options.input = util::ChildStream::Discard;
    options.output = util::ChildStream::Pipe;
    options.errorOutput = util::ChildStream::Discard;
    std::unique_ptr<util::ChildProcess> child = util::ChildProcess::start(arguments, options);
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
    // would never exit.
    std::string output = child->readAll();
    status = child->wait();
    return output;
}

// Standard output of ffprobe with these query arguments; its exit status is
// not an error (the parsers judge the answer).
std::string askFfprobe(std::vector<std::string> arguments, const std::string& path) {
    if (!util::commandExists("ffprobe"))
        util::throwError("`ffmpeg` must be installed.");
    arguments.insert(arguments.begin(), "ffprobe");
    arguments.push_back(ffmpegFileArgument(path));
    int status = 0;
    return toolOutput(arguments, status);
}

// Cuts at the first CR or LF, so either style of line end is dropped; text without one comes back
// whole.
std::string firstLine(const std::string& text) {
    const std::size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

// The prefix keeps a path that starts with "-" from being taken for an option, and one with a
// colon from being taken for a protocol.
std::string ffmpegFileArgument(const std::string& path) {
    return "file:" + path;
}

double probeVideoFps(const std::string& path) {
    // "v" selects all video streams, so several rates may come back, one per line; the parser
    // takes the first.
    const std::string text =
        askFfprobe({"-v", "error", "-select_streams", "v", "-of",
                    "default=noprint_wrappers=1:nokey=1", "-show_entries", "stream=avg_frame_rate"},
                   path);
    return parseFrameRate(text, path);
}

double parseFrameRate(const std::string& text, const std::string& path) {
    int numerator = 0;
    int denominator = 0;
    // The rate is a fraction: "30000/1001" gives about 29.97. Text that is no fraction only warns
    // and returns 0.0, which callers must tell from a real rate.
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2) {
        util::warn("Failed to extract fps information from video. fpsText: %s", text.c_str());
        return 0.0;
    }
    const double fps = static_cast<double>(numerator) / static_cast<double>(denominator);
    // The division is in floating point, so a zero denominator does not trap: "0/0" becomes NaN
    // and "25/0" infinity, and both are rejected here.
    if (!std::isfinite(fps) || fps <= 0.0) {
        util::throwError("Video `%s` has no usable frame rate (`%s`).", path.c_str(),
                         firstLine(text).c_str());
    }
    return fps;
}

bool probeVideoPixelFormat(const std::string& path, std::string& format) {
    // This output form leaves only the bare value, without key or section name, so the first line
    // is the format itself.
    const std::string text = askFfprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=pix_fmt", "-of", "csv=s=x:p=0"},
                                        path);
    format = firstLine(text);
    if (format.empty()) {
        util::warn("Failed to extract pixel format information from video.");
        return false;
    }
    return true;
}

bool probeVideoSize(const std::string& path, int& width, int& height) {
    const std::string text = askFfprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=width,height", "-of", "csv=s=x:p=0"},
                                        path);
    // The "s=x" separator above makes the answer read like "640x480". On failure `width` may
    // already have been overwritten.
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) != 2) {
        util::warn("Failed to extract resolution information from video. resolutionText: %s",
                   text.c_str());
        return false;
    }
    return true;
}

bool probeVideoStream(const std::string& path, VideoStreamInfo& info) {
    // One process for all answers: starting ffprobe costs more than anything
    // it reports. Answers come as "key=value" lines in the stream's order.
    const std::string text = askFfprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=width,height,pix_fmt,color_range,avg_frame_rate",
                                         "-of", "default=noprint_wrappers=1"},
                                        path);
    // Clears what the caller's struct held, so a key absent from the answer leaves the default and
    // not an older video's value.
    info = VideoStreamInfo();
    bool hasWidth = false;
    bool hasHeight = false;
    std::size_t start = 0;
    while (start < text.size()) {
        // A CR LF pair ends the line at the CR and then yields an empty line, which has no "=" and
        // is skipped.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first "=", so a value may itself contain one.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "width") {
            hasWidth = std::sscanf(value.c_str(), "%d", &info.width) == 1;
        } else if (key == "height") {
            hasHeight = std::sscanf(value.c_str(), "%d", &info.height) == 1;
        } else if (key == "pix_fmt") {
            info.pixelFormat = value;
        } else if (key == "color_range") {
            info.colorRange = value;
        } else if (key == "avg_frame_rate") {
            info.frameRateText = value;
        }
    }
    // Size and pixel format are required. Colour range and frame rate may be absent and are left
    // for the caller to judge; the rate stays as text for parseFrameRate.
    if (!hasWidth || !hasHeight || info.pixelFormat.empty()) {
        util::warn("Failed to extract resolution information from video. resolutionText: %s",
                   text.c_str());
        return false;
    }
    return true;
}

void probeFilteredSize(const std::string& path, const std::string& filter, int& width,
                       int& height) {
    // The first frame through the filter, as a PGM image.
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel",
                                          "quiet",  "-threads",     "1"};
    arguments.insert(arguments.end(), {"-i", ffmpegFileArgument(path), "-vf", filter});
    // One frame is enough, and PGM puts its size in a short text header ahead of the pixels, so no
    // image decoder is needed.
    arguments.insert(arguments.end(), {"-frames:v", "1", "-f", "image2pipe", "-c:v", "pgm",
                                       "-pix_fmt", "gray", "-"});
    int status = 0;
    const std::string image = toolOutput(arguments, status);
    int w = 0;
    int h = 0;
    // "P5", white space, width, white space, height, white space, "255".
    if (status != 0 || std::sscanf(image.c_str(), "P5 %d %d", &w, &h) != 2 || w <= 0 || h <= 0) {
        util::throwError("The ffmpeg filter `%s` gives no frames from video `%s`.", filter.c_str(),
                         path.c_str());
    }
    // Written only after all checks, so the caller's values are unchanged when this throws.
    width = w;
    height = h;
}

}  // namespace replay
