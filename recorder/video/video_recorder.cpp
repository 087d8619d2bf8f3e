/*
 * Splits composite camera inputs into single images and passes each to the virtual `recordFrame`
 * under a fixed camera index, which decides the file it lands in. The composite methods reset
 * `notWritten` first and then collect in it the indexes whose image was lost, so it describes the
 * latest such input only. Their return value tells whether the input as a whole counts as
 * recorded. The layout checks shared by the binary and ffmpeg recorders, the file naming and the
 * choice between the two are here as well.
 */
#include "recorder/video/video_recorder.hpp"

#include "recorder/video/camera_video_layout.hpp"

namespace recorder {

using tavirel::ColorFormat;

// The first camera has no number and the others count from 2: index 0 gives "data.bin", index 1
// "data2.bin" and index 2 "data3.bin". The extension comes without its dot.
std::string videoFileName(const std::string& folder, int cameraIndex,
                          const std::string& extension) {
    const std::string number = cameraIndex == 0 ? "" : std::to_string(cameraIndex + 1);
    return folder + "/data" + number + "." + extension;
}

// A stride of 0 or less means packed rows and passes. For 640 pixels of 3 bytes a row needs 1920
// bytes, so strides of 1920 and 2048 pass and 1900 is refused.
bool writableLayout(const CameraVideoLayout& image, int cameraIndex,
                    util::RepeatedWarning& warning) {
    // Computed in 64 bits, as the product of a large width and the pixel size could overflow an
    // int.
    const long long rowBytes = static_cast<long long>(image.width) * image.bytesPerPixel;
    const bool ok = image.width > 0 && image.height > 0 &&
                    (image.rowStride <= 0 || image.rowStride >= rowBytes);
    // `tick` is reached only for a refused image, so good images do not add to the count in the
    // message.
    if (!ok && warning.tick())
        util::warn(
            "Camera %d image of %dx%d pixels with row stride %d cannot be recorded; it is "
            "recorded as a dropped frame (%zu so far).",
            cameraIndex, image.width, image.height, image.rowStride, warning.count);
    return ok;
}

// Strides are compared as numbers, so an image with stride 0 does not match a video opened with
// 1920, even if both describe the same packed rows.
bool matchesVideo(const CameraVideoLayout& video, const CameraVideoLayout& image, int cameraIndex,
                  util::RepeatedWarning& warning) {
    if (video.sameShape(image))
        return true;
    if (warning.tick())
        util::warn(
            "Camera %d image (%dx%d, format %d, depth %d, row stride %d) differs from the first "
            "one of its video (%dx%d, format %d, depth %d, row stride %d); it is recorded as a "
            "dropped frame (%zu so far).",
            cameraIndex, image.width, image.height, static_cast<int>(image.format),
            image.isDepth ? 1 : 0, image.rowStride, video.width, video.height,
            static_cast<int>(video.format), video.isDepth ? 1 : 0, video.rowStride, warning.count);
    return false;
}

std::unique_ptr<VideoRecorder> VideoRecorder::create(const std::string& folder,
                                                     const VideoSettings& settings, bool binary,
                                                     bool depthOnly) {
    // The binary recorder stores pixels as they come, so the codec, container and preview settings
    // have no effect on it.
    if (binary)
        return createBinaryVideoRecorder(folder, depthOnly);
    return createFfmpegVideoRecorder(folder, settings, depthOnly);
}

// Passes stride 0, so depth rows must be packed. It leaves `notWritten` alone, which lets the
// composite methods call it without losing indexes already collected.
bool VideoRecorder::recordDepthFrame(int width, int height, const std::uint8_t* pixels,
                                     ColorFormat depthFormat, int cameraIndex, double fps) {
    return recordFrame(width, height, pixels, depthFormat, true, fps, cameraIndex, 0);
}

bool VideoRecorder::recordMonoFrame(int width, int height, const std::uint8_t* pixels,
                                    ColorFormat format, double fps) {
    notWritten.clear();
    const bool written = recordFrame(width, height, pixels, format, false, fps, 0, 0);
    if (!written)
        notWritten.push_back(0);
    return written;
}

namespace {

// Writes of the buffers a composite input was given: one that was given and
// not written makes the whole input a dropped frame, and its camera one that
// lost its image.
struct GivenWrites {
    // Clears the recorder's own list through the reference, so constructing this object starts the
    // bookkeeping of a new input; it has to happen before the first write.
    explicit GivenWrites(std::vector<int>& notWritten) : notWritten(notWritten) {
        notWritten.clear();
    }
    // Returns `written` unchanged. A null buffer that was not written is no failure, since the
    // caller never supplied that image.
    bool operator()(const std::uint8_t* pixels, bool written, int cameraIndex) {
        if (pixels && !written) {
            failed = true;
            notWritten.push_back(cameraIndex);
        }
        return written;
    }
    std::vector<int>& notWritten;
    bool failed = false;
};

}  // namespace

// One image is enough: with `pixels1` null the second write gives false without setting `failed`,
// and the result is that of the first. If both are given and one fails, the result is false
// although the other was written.
bool VideoRecorder::recordStereoFrames(int width, int height, const std::uint8_t* pixels0,
                                       const std::uint8_t* pixels1, ColorFormat format,
                                       double fps) {
    GivenWrites writes(notWritten);
    const bool first =
        writes(pixels0, recordFrame(width, height, pixels0, format, false, fps, 0, 0), 0);
    const bool second =
        writes(pixels1, recordFrame(width, height, pixels1, format, false, fps, 1, 0), 1);
    return (first || second) && !writes.failed;
}

// Depth goes to camera index 0 and the images to 1 and 2. The indexes stay the same when a buffer
// is absent, so a file keeps its meaning between inputs.
bool VideoRecorder::recordDepthStereoFrames(int width, int height, int depthWidth, int depthHeight,
                                            const std::uint8_t* depth, ColorFormat depthFormat,
                                            const std::uint8_t* image0, const std::uint8_t* image1,
                                            ColorFormat imageFormat, double fps) {
    GivenWrites writes(notWritten);
    if (depth)
        writes(depth, recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 0, fps), 0);
    // A format of NONE means the input carries no images, and the image pointers are then not
    // looked at.
    const bool images = imageFormat != ColorFormat::NONE;
    if (images) {
        writes(image0, recordFrame(width, height, image0, imageFormat, false, fps, 1, 0), 1);
        if (image1)
            writes(image1, recordFrame(width, height, image1, imageFormat, false, fps, 2, 0), 2);
    }
    return (images || depth) && !writes.failed;
}

// Color is camera index 0 and depth index 1. Unlike the stereo inputs this needs both buffers.
bool VideoRecorder::recordRgbdFrames(int width, int height, int depthWidth, int depthHeight,
                                     const std::uint8_t* color, const std::uint8_t* depth,
                                     ColorFormat colorFormat, ColorFormat depthFormat, double fps) {
    notWritten.clear();
    // With one buffer missing neither is written, which keeps the two videos from drifting apart
    // by a frame; both indexes are reported as lost.
    if (!color || !depth) {
        notWritten = {0, 1};
        return false;
    }
    // Both results are stored before they are combined, so a failed depth write does not keep the
    // color image from being recorded.
    const bool depthWritten = recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 1, fps);
    const bool colorWritten = recordFrame(width, height, color, colorFormat, false, fps, 0, 0);
    if (!colorWritten)
        notWritten.push_back(0);
    if (!depthWritten)
        notWritten.push_back(1);
    return depthWritten && colorWritten;
}

// Each device takes three consecutive indexes, depth first: 0, 1 and 2 for the first device, 3, 4
// and 5 for the second.
bool VideoRecorder::recordDualDepthStereoFrames(
    int width, int height, int depthWidth, int depthHeight, const std::uint8_t* depth0,
    const std::uint8_t* depth1, ColorFormat depthFormat, const std::uint8_t* imageA1,
    const std::uint8_t* imageA2, const std::uint8_t* imageB1, const std::uint8_t* imageB2,
    ColorFormat imageFormat, double fps) {
    const bool images = imageFormat != ColorFormat::NONE;
    struct Device {
        const std::uint8_t* depth;
        const std::uint8_t* first;
        const std::uint8_t* second;
        int depthIndex;
    };
    GivenWrites writes(notWritten);
    for (const Device& d :
         {Device{depth0, imageA1, imageA2, 0}, Device{depth1, imageB1, imageB2, 3}}) {
        if (d.depth)
            writes(
                d.depth,
                recordDepthFrame(depthWidth, depthHeight, d.depth, depthFormat, d.depthIndex, fps),
                d.depthIndex);
        if (images) {
            // The index is derived from the device's depth index: the second device's first image
            // goes to 3 + 1 = 4, which is "data5".
            writes(
                d.first,
                recordFrame(width, height, d.first, imageFormat, false, fps, d.depthIndex + 1, 0),
                d.depthIndex + 1);
            if (d.second)
                writes(d.second,
                       recordFrame(width, height, d.second, imageFormat, false, fps,
                                   d.depthIndex + 2, 0),
                       d.depthIndex + 2);
        }
    }
    // Without images both depth buffers must be present for success; with images a missing depth
    // buffer is accepted. In either case a supplied buffer that was not written makes the result
    // false.
    return (images || (depth0 && depth1)) && !writes.failed;
}

}  // namespace recorder
