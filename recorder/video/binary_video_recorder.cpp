// The binary video recorder: raw pixels appended to "dataN.bin" per camera
// index, with the layout in a side file (see binary_recording_pipe.hpp).

#include <map>

#include "recorder/video/binary_recording_pipe.hpp"
#include "recorder/video/camera_video_layout.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

using tavirel::ColorFormat;

struct PixelFormat {
    const char* name;
    std::size_t bytesPerPixel;
};

// GRAY is tested before the depth flag, so 8-bit gray serves both color and depth images. GRAY16
// is accepted as depth only, RGB and RGBA as color only; BGR and BGRA end in the error.
PixelFormat binaryPixelFormat(ColorFormat format, bool isDepth) {
    if (format == ColorFormat::GRAY)
        return {"gray", 1};
    if (isDepth) {
        if (format == ColorFormat::GRAY16)
            return {"gray16le", 2};
        util::throwError("Unsupported recorder depth format %d", static_cast<int>(format));
    }
    if (format == ColorFormat::RGB)
        return {"rgb24", 3};
    if (format == ColorFormat::RGBA)
        return {"rgb32", 4};
    util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
}

// The layout is that of the first accepted image, and later images are compared with it. The pipe
// is owned here.
struct CameraVideo {
    CameraVideoLayout layout;
    std::unique_ptr<BinaryRecordingPipe> pipe;
};

// Keeps one pipe per camera index. Destroying the recorder destroys the map and with it the pipes,
// which is when their side files are written.
class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string& folder, bool depthOnly)
        : folder(folder), depthOnly(depthOnly) {}

    bool recordFrame(int width, int height, const std::uint8_t* pixels, ColorFormat format,
                     bool isDepth, double fps, int cameraIndex, int rowStride) override {
        if (!pixels)
            return false;
        auto found = videos.find(cameraIndex);
        if (found == videos.end()) {
            // A color image left out on purpose counts as success, so callers do not report it as
            // a dropped frame.
            if (depthOnly && !isDepth)
                return true;
            const PixelFormat pixelFormat = binaryPixelFormat(format, isDepth);
            const CameraVideoLayout layout{width,   height,    format,
                                           isDepth, rowStride, pixelFormat.bytesPerPixel};
            // Checked before the pipe is made, so a refused image leaves no map entry and the next
            // one can still open the video. It also ensures that width and height are positive
            // before the unsigned casts below.
            if (!writableLayout(layout, cameraIndex, refused))
                return false;
            auto pipe = BinaryRecordingPipe::create(
                videoFileName(folder, cameraIndex, "bin"), pixelFormat.name,
                static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                pixelFormat.bytesPerPixel, static_cast<int>(fps));
            found = videos.emplace(cameraIndex, CameraVideo{layout, std::move(pipe)}).first;
        }
        CameraVideo& video = found->second;
        // `sameShape` does not compare bytes per pixel, which follow from the format, so the
        // video's own value is filled in.
        const CameraVideoLayout image{width,   height,    format,
                                      isDepth, rowStride, video.layout.bytesPerPixel};
        if (!matchesVideo(video.layout, image, cameraIndex, mismatched))
            return false;
        // A negative stride also means packed rows; cast straight to std::size_t it would become a
        // huge distance between rows.
        return video.pipe->writeFrame(pixels,
                                      rowStride > 0 ? static_cast<std::size_t>(rowStride) : 0);
    }

private:
    const std::string folder;
    const bool depthOnly;
    std::map<int, CameraVideo> videos;
    util::RepeatedWarning refused;
    util::RepeatedWarning mismatched;
};

}  // namespace

std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string& folder,
                                                         bool depthOnly) {
    return std::make_unique<BinaryRecorderImpl>(folder, depthOnly);
}

}  // namespace recorder
