#ifndef TAVIREL_REPLAY_VIDEO_PLANAR_LUMA_HPP
#define TAVIREL_REPLAY_VIDEO_PLANAR_LUMA_HPP

// Grey frames straight from the luma plane of an 8-bit planar YUV video.
// Asking ffmpeg for grey costs a conversion per frame in ffmpeg (a sixth to
// a third of the decoding time of a 640 × 480 H.264 stream); reading the
// frames in their own format and keeping the luma plane costs only the pipe
// bytes of the chroma planes. The values are those of ffmpeg's grey output:
// limited-range luma is stretched to 0–255 with the same rounding.

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace replay {

struct PlanarLumaLayout {
    std::size_t lumaBytes = 0;    // width × height
    std::size_t chromaBytes = 0;  // of the two chroma planes after the luma of each frame
    bool limitedRange = false;    // luma 16–235, to be stretched to 0–255
};

// The layout of raw frames of `pixelFormat` (an ffprobe name: "yuv420p",
// "yuvj420p", "yuv422p", "yuvj422p", "yuv444p" or "yuvj444p") and
// `colorRange` ("pc" is full range; "tv", "unknown" or none are limited for
// the "yuv" formats). False for any other pixel format.
bool planarLumaLayout(const std::string& pixelFormat, const std::string& colorRange, int width,
                      int height, PlanarLumaLayout& layout);

// Stretches limited-range luma (CV_8UC1) to full range in place, as ffmpeg's
// grey conversion does it: round((y − 16) · 255 / 219), clamped to 0–255.
void stretchLimitedRangeLuma(cv::Mat& luma);

}  // namespace replay

#endif
