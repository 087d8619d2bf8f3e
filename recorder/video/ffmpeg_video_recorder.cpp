// The ffmpeg video recorder: one ffmpeg child per camera index, opened by
// the camera's first image with the pixel formats and codec of its format.

#include <map>

#include "recorder/video/camera_video_layout.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

using tavirel::ColorFormat;

// Destroying an entry destroys its pipe, which waits until ffmpeg has finished the file.
struct CameraVideo {
    CameraVideoLayout layout;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

// Maps each camera index to its own ffmpeg child. The first accepted image fixes the size, format,
// stride and frame rate of the video; later images must match its layout, while their `fps` is no
// longer used.
class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string& folder, const VideoSettings& settings, bool depthOnly)
        : folder(folder), settings(settings), depthOnly(depthOnly) {}

    bool recordFrame(int width, int height, const std::uint8_t* pixels, ColorFormat format,
                     bool isDepth, double fps, int cameraIndex, int rowStride) override {
        // Comes before the depth-only test, so a null buffer gives false even for a color image
        // that would have been skipped.
        if (!pixels)
            return false;
        // Skipped color images report success, so a depth-only recording does not count them as
        // dropped frames.
        if (depthOnly && !isDepth)
            return true;
        auto found = videos.find(cameraIndex);
        if (found == videos.end()) {
            FfmpegRecordingPipe::Settings s = pipeSettings(format, isDepth);
            const CameraVideoLayout layout{width,     height,
                                           format,    isDepth,
                                           rowStride, static_cast<std::size_t>(s.bytesPerPixel)};
            // Refusing here starts no ffmpeg and stores no entry, so a later image of the same
            // camera can still open the video.
            if (!writableLayout(layout, cameraIndex, refused))
                return false;
            // `pipeSettings` fills in what depends on the format and the recorder's settings; the
            // rest comes from this first image.
            s.width = width;
            s.height = height;
            s.rowStride = rowStride;
            s.fps = fps;
            s.outputFile = videoFileName(folder, cameraIndex, settings.container);
            // If `create` throws, nothing has been added to the map, and the next image of this
            // camera tries again.
            found = videos.emplace(cameraIndex, CameraVideo{layout, FfmpegRecordingPipe::create(s)})
                        .first;
        }
        CameraVideo& video = found->second;
        const CameraVideoLayout image{width,   height,    format,
                                      isDepth, rowStride, video.layout.bytesPerPixel};
        // Needed because ffmpeg cuts its raw input into frames by byte count alone: one image of
        // another size would shift the frames after it.
        if (!matchesVideo(video.layout, image, cameraIndex, mismatched))
            return false;
        return video.pipe->writeFrame(pixels);
    }

private:
    // Starts from the color codec and yuv420p, lets the cases replace them for depth, and applies
    // the configured output pixel format last.
    FfmpegRecordingPipe::Settings pipeSettings(ColorFormat format, bool isDepth) const {
        FfmpegRecordingPipe::Settings s;
        s.inputFormat = "rawvideo";
        s.codec = settings.colorCodec;
        s.outputPixelFormat = "yuv420p";
        switch (format) {
            case ColorFormat::GRAY:
                s.inputPixelFormat = "gray";
                s.bytesPerPixel = 1;
                // 8-bit gray is the one format where the depth flag decides the codec; as a color
                // image it keeps the color codec and yuv420p.
                if (isDepth) {
                    s.codec = settings.depthCodec;
                    s.outputPixelFormat = "gray";
                }
                break;
            case ColorFormat::RGB:
                s.inputPixelFormat = "rgb24";
                s.bytesPerPixel = 3;
                break;
            case ColorFormat::RGBA:
                s.inputPixelFormat = "rgb32";
                s.bytesPerPixel = 4;
                break;
            case ColorFormat::BGR:
                s.inputPixelFormat = "bgr24";
                s.bytesPerPixel = 3;
                break;
            case ColorFormat::BGRA:
                s.inputPixelFormat = "bgr32";
                s.bytesPerPixel = 4;
                break;
            // Takes the depth codec whatever `isDepth` says. The 16-bit output format keeps the
            // full sample range, which the 8-bit yuv420p could not hold.
            case ColorFormat::GRAY16:
                s.inputPixelFormat = "gray16le";
                s.bytesPerPixel = 2;
                s.codec = settings.depthCodec;
                s.outputPixelFormat = "gray16le";
                break;
            default:
                util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
        }
        // A configured format replaces the choice made above for depth as well as for color.
        if (!settings.outputPixelFormat.empty())
            s.outputPixelFormat = settings.outputPixelFormat;
        s.previewInterval = settings.previewInterval;
        s.previewScale = settings.previewScale;
        s.verbose = settings.verbose;
        return s;
    }

    const std::string folder;
    const VideoSettings settings;
    const bool depthOnly;
    std::map<int, CameraVideo> videos;
    // Shared by the cameras of this recorder, as is `mismatched`; two counters keep one kind of
    // refusal from slowing the warnings of the other.
    util::RepeatedWarning refused;
    util::RepeatedWarning mismatched;
};

}  // namespace

std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string& folder,
                                                         const VideoSettings& settings,
                                                         bool depthOnly) {
    return std::make_unique<FfmpegRecorderImpl>(folder, settings, depthOnly);
}

}  // namespace recorder
