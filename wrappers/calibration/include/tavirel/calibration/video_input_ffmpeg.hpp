#ifndef TAVIREL_CALIBRATION_VIDEO_INPUT_FFMPEG_HPP
#define TAVIREL_CALIBRATION_VIDEO_INPUT_FFMPEG_HPP

// Video decoding of the calibration tool. ffprobe and ffmpeg are started from
// argument vectors (util::ChildProcess), never through a shell, so any path
// and filter text reaches them unchanged and nothing else runs; their error
// output is discarded. The frames come from the replay's ffmpeg reader.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavirel/calibration/vio_dataset.hpp"

namespace replay {
class Reader;
}

namespace tavirel {
namespace calibration {

// Whether the program is an executable on PATH (runs nothing).
bool commandExists(const std::string& program);
// The standard output of the command; empty, after a line on standard output,
// when it cannot be started or fails.
std::string readCommandOutput(const std::vector<std::string>& arguments);
// ffprobe's packet count of the first video stream; false (with a line on
// standard output) when its answer is not a count. Error "`ffmpeg` must be
// installed (looking for `ffprobe`)." without ffprobe.
bool probeFrameCount(const std::string& path, std::size_t& count);
// "WIDTHxHEIGHT" of the first video stream; as probeFrameCount otherwise.
bool probeResolution(const std::string& path, int& width, int& height);
// The size of the frames a video filter makes (the video's own size without one).
bool probeFrameSize(const std::string& path, const std::string& filter, int& width, int& height);
// base + ".mov", ".avi", ".mp4" or ".mkv", the first that opens; "" for none.
std::string findVideoFile(const std::string& base);

// One video's frames in order, as 8-bit RGB or grey images of the filtered
// size. Errors: "Failed to determine video resolution." and "`ffmpeg` must be
// installed.". A decoder that could not start makes every read fail.
class VideoInputFfmpeg {
public:
    VideoInputFfmpeg(const std::string& path, const std::string& filter);
    ~VideoInputFfmpeg();
    // The next frame; false at the end of the video or when decoding failed.
    bool read(cv::Mat& frame);

    int width = 0;
    int height = 0;

private:
    std::unique_ptr<replay::Reader> reader;
};

// A decoded frame as a dataset image: grey (RGB weights), then, when the
// threshold is not negative, blackened when tracker::isSameMat finds it a
// repeat of `previous` (which otherwise becomes a copy of it), then × 256.
void convertFrame(const cv::Mat& frame, cv::Mat& previous, double duplicateThreshold,
                  rigcal::CameraImage& out);

}  // namespace calibration
}  // namespace tavirel

#endif
