#ifndef TAVIREL_RECORDER_VIDEO_VIDEO_RECORDER_HPP
#define TAVIREL_RECORDER_VIDEO_VIDEO_RECORDER_HPP

// Writes the camera images of a recording, one video file per camera index
// next to data.jsonl: "data.EXT" for camera 0, "dataN.EXT" (N = index + 1)
// for the others. The ffmpeg form encodes each camera's images through an
// ffmpeg child process; the binary form appends raw pixels to "dataN.bin"
// with a JSON side file.
//
// Owned by the recorder and called on the thread that feeds the engine,
// never by two threads at once. Nothing is opened before the first image of
// a camera; that image fixes the camera's size, format, depth flag and row
// stride. A later image that differs, a buffer that is missing, a size that
// is not positive or a row stride shorter than a row is not written: the
// operation returns false (the recorder then writes a droppedFrame line).
// Unsupported formats and ffmpeg failures to start are engine errors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavirel/bitmap.hpp"

namespace recorder {

struct VideoSettings {
    // Encoder name and options of colour and grey videos, and of depth and
    // 16-bit videos.
    std::string colorCodec = "libx264 -crf 15 -preset veryfast";
    std::string depthCodec =
        "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    std::string container = "mkv";
    // Replaces every format's own output pixel format when not empty.
    std::string outputPixelFormat;
    int previewInterval = 0;
    double previewScale = 1.0;
    bool verbose = false;
};

// "FOLDER/data" + (index + 1 unless 0) + "." + extension.
std::string videoFileName(const std::string& folder, int cameraIndex, const std::string& extension);

class VideoRecorder {
public:
    // With `depthOnly`, images that are not depth images are taken (true) and
    // not written.
    static std::unique_ptr<VideoRecorder> create(const std::string& folder,
                                                 const VideoSettings& settings, bool binary,
                                                 bool depthOnly);

    virtual ~VideoRecorder() = default;

    // One image of one camera; fps of 0 or less when not known; rowStride 0
    // for packed rows. False when the image was not written.
    virtual bool recordFrame(int width, int height, const std::uint8_t* pixels,
                             tavirel::ColorFormat format, bool isDepth, double fps, int cameraIndex,
                             int rowStride) = 0;

    // The composite inputs, each image through recordFrame with packed rows.
    // Any of them returns false as well when an image it was given could not
    // be written.
    bool recordDepthFrame(int width, int height, const std::uint8_t* pixels,
                          tavirel::ColorFormat depthFormat, int cameraIndex, double fps);
    // Camera 0.
    bool recordMonoFrame(int width, int height, const std::uint8_t* pixels,
                         tavirel::ColorFormat format, double fps);
    // Cameras 0 and 1; true when either was written.
    bool recordStereoFrames(int width, int height, const std::uint8_t* pixels0,
                            const std::uint8_t* pixels1, tavirel::ColorFormat format, double fps);
    // Depth as camera 0 when given; with an image format, the images as
    // cameras 1 and 2 (the second when given). True with an image format or
    // a depth image.
    bool recordDepthStereoFrames(int width, int height, int depthWidth, int depthHeight,
                                 const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                                 const std::uint8_t* image0, const std::uint8_t* image1,
                                 tavirel::ColorFormat imageFormat, double fps);
    // Depth as camera 1, colour as camera 0; nothing, and false, unless both
    // buffers are given.
    bool recordRgbdFrames(int width, int height, int depthWidth, int depthHeight,
                          const std::uint8_t* color, const std::uint8_t* depth,
                          tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                          double fps);
    // Two depth devices: depth 0 as camera 0 with images A1, A2 as cameras 1
    // and 2; depth 1 as camera 3 with B1, B2 as cameras 4 and 5. True with an
    // image format, else only when both depth images were given.
    bool recordDualDepthStereoFrames(int width, int height, int depthWidth, int depthHeight,
                                     const std::uint8_t* depth0, const std::uint8_t* depth1,
                                     tavirel::ColorFormat depthFormat, const std::uint8_t* imageA1,
                                     const std::uint8_t* imageA2, const std::uint8_t* imageB1,
                                     const std::uint8_t* imageB2, tavirel::ColorFormat imageFormat,
                                     double fps);

    // The cameras of the last composite call whose image it did not write
    // (an image given and refused, or, for RGB-D pairs, one of a pair that
    // was not written whole), in camera order.
    const std::vector<int>& camerasNotWritten() const { return notWritten; }

private:
    std::vector<int> notWritten;
};

}  // namespace recorder

#endif
