#ifndef TAVIREL_RECORDER_VIDEO_CAMERA_VIDEO_LAYOUT_HPP
#define TAVIREL_RECORDER_VIDEO_CAMERA_VIDEO_LAYOUT_HPP

// The image layout a camera's video was opened with, and the check that an
// image can be written to it: both video recorders refuse, with a warning
// whose rate falls as it repeats, images that would make them read past the
// caller's buffer or write a frame of another shape into the video.

#include <cstddef>
#include <memory>
#include <string>

#include "recorder/video/video_recorder.hpp"
#include "util/warning.hpp"

namespace recorder {

struct CameraVideoLayout {
    int width = 0;
    int height = 0;
    tavirel::ColorFormat format = tavirel::ColorFormat::NONE;
    bool isDepth = false;
    int rowStride = 0;
    std::size_t bytesPerPixel = 0;

    bool sameShape(const CameraVideoLayout& other) const {
        return width == other.width && height == other.height && format == other.format &&
               isDepth == other.isDepth && rowStride == other.rowStride;
    }
};

// Whether an image of this layout has a positive size and rows that fit its
// stride; warns otherwise.
bool writableLayout(const CameraVideoLayout& image, int cameraIndex,
                    util::RepeatedWarning& warning);

// Whether an image fits the layout its camera's video was opened with; warns
// otherwise.
bool matchesVideo(const CameraVideoLayout& video, const CameraVideoLayout& image, int cameraIndex,
                  util::RepeatedWarning& warning);

std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string& folder,
                                                         const VideoSettings& settings,
                                                         bool depthOnly);
std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string& folder, bool depthOnly);

}  // namespace recorder

#endif
