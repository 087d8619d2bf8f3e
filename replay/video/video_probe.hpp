#ifndef TAVIREL_REPLAY_VIDEO_VIDEO_PROBE_HPP
#define TAVIREL_REPLAY_VIDEO_VIDEO_PROBE_HPP

// Questions to the ffprobe program about the first video stream of a file.
// Each runs ffprobe from an argument vector on the calling thread, with its
// error output discarded, and first checks that the program exists: engine
// error "`ffmpeg` must be installed." otherwise. Any path works, spaces,
// quotes and ":" included.

#include <string>

namespace replay {

// The stream's average frame rate ("30000/1001" gives about 29.97). Output
// that is not "N/D" is warned about ("Failed to extract fps information from
// video. fpsText: ...") and gives 0. A rate that is zero or not finite (such
// as "0/0") is the engine error "Video `PATH` has no usable frame rate
// (`TEXT`)."; callers divide by it.
double probeVideoFps(const std::string& path);

// The stream's pixel format as ffprobe names it ("yuv420p", "gray16le", ...);
// false, with a warning, when ffprobe gives none.
bool probeVideoPixelFormat(const std::string& path, std::string& format);

// The stream's size; false, with a warning, when ffprobe's answer is not
// "WIDTHxHEIGHT".
bool probeVideoSize(const std::string& path, int& width, int& height);

// The stream's frame rate from ffprobe's "N/D" text, as probeVideoFps.
double parseFrameRate(const std::string& text, const std::string& path);

struct VideoStreamInfo {
    int width = 0;
    int height = 0;
    std::string pixelFormat;    // as ffprobe names it
    std::string colorRange;     // "tv" (limited), "pc" (full) or "unknown"
    std::string frameRateText;  // "N/D", for parseFrameRate
};

// Size, pixel format, colour range and frame-rate text in one ffprobe run;
// false, with the resolution warning, when ffprobe gives no size and format.
bool probeVideoStream(const std::string& path, VideoStreamInfo& info);

// The size of the frames that the ffmpeg video filter `filter` makes of the
// video (it may scale, crop or turn them): ffmpeg turns the first filtered
// frame into a PGM image, whose header gives the size. Engine error "The
// ffmpeg filter `FILTER` gives no frames from video `PATH`." when ffmpeg fails
// or gives no image.
void probeFilteredSize(const std::string& path, const std::string& filter, int& width, int& height);

// The argument by which ffmpeg and ffprobe read the file at `path` as a file
// whatever its name ("file:" + path, so that a name holding ":" or starting
// with "-" is not taken for a protocol or an option).
std::string ffmpegFileArgument(const std::string& path);

}  // namespace replay

#endif
