#ifndef TAVIREL_RECORDER_VIDEO_FFMPEG_RECORDING_PIPE_HPP
#define TAVIREL_RECORDER_VIDEO_FFMPEG_RECORDING_PIPE_HPP

// The sink of one video file: an ffmpeg child process that reads raw images
// (or an H.264 stream) from its standard input and writes the file. ffmpeg is
// started from an argument vector, never through a shell, so file names with
// spaces, quotes or ";" reach it unchanged.
//
// Owned by a video recorder or by the recorder's encoded-video table and used
// by one thread at a time (the thread that feeds the engine). A write blocks
// while ffmpeg has not taken the previous data; when ffmpeg has ended early,
// writes fail (once warned) instead of blocking or raising SIGPIPE.
// Destruction closes ffmpeg's input and waits for it to finish the file; a
// non-zero exit status is warned about.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

class FfmpegRecordingPipe {
public:
    struct Settings {
        double fps = 0.0;  // 0 or less: not given to ffmpeg
        int width = 0;
        int height = 0;
        int rowStride = 0;               // bytes between rows; 0 or less: packed rows
        std::int64_t bytesPerPixel = 0;  // 0 for an encoded stream
        std::string inputPixelFormat;    // empty: none
        std::string inputFormat;         // "rawvideo" or "h264"
        std::string outputPixelFormat;   // empty: none
        std::string outputFormat;        // empty: none
        // Encoder name and options split on white space; empty copies the
        // input stream.
        std::string codec;
        std::string outputFile;
        int previewInterval = 0;  // every n-th frame also as PNG when above 0
        double previewScale = 1.0;
        bool verbose = false;
    };

    // Starts ffmpeg. Engine errors "Recording requires `ffmpeg` to be
    // installed." and "ffmpeg: popen() failed" (it could not be started).
    static std::unique_ptr<FfmpegRecordingPipe> create(const Settings& settings);

    virtual ~FfmpegRecordingPipe() = default;

    // Writes the bytes as they are (an encoded stream); false when ffmpeg no
    // longer takes input.
    virtual bool writeBytes(const void* bytes, std::size_t count) = 0;
    // Writes one image of the configured size, rows `rowStride` apart.
    virtual bool writeFrame(const std::uint8_t* pixels) = 0;
    // The settings as given to create.
    virtual const Settings& settings() const = 0;
};

// The argument vector of ffmpeg for the settings, program name first. Input
// of 32-bit RGB or BGR with packed rows is sent without its alpha bytes.
std::vector<std::string> ffmpegArguments(const FfmpegRecordingPipe::Settings& settings);

// A number as ffmpeg options carry it: at most six significant digits, no
// trailing zeros ("30", "29.97", "0.5").
std::string formatNumber(double value);

// Where the preview images of a video go: the path up to its last ".", or
// the whole path without one, followed by "_preview".
std::string previewFolder(const std::string& outputFile);

}  // namespace recorder

#endif
