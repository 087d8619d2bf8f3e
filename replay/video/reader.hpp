#ifndef TAVIREL_REPLAY_VIDEO_READER_HPP
#define TAVIREL_REPLAY_VIDEO_READER_HPP

// Raw frames of one camera source in file order: a video decoded by the
// ffmpeg program through a pipe, or a folder of numbered PNG files
// (00000000.png, 00000001.png, ...). A reader is used by one thread at a time
// (the video input's decode worker).

#include <memory>

#include <opencv2/core.hpp>

#include "replay/video/video_input_config.hpp"

namespace replay {

class Reader {
public:
    // An image-folder reader when `imageFolder` is set, else an ffmpeg
    // reader. Engine errors: "Only ImageReader is supported in this build."
    // for a video file with `ffmpeg` off, "Could not open video: PATH" when
    // the source cannot be read, and those of the readers below.
    static std::unique_ptr<Reader> create(const VideoInputConfig& config);

    virtual ~Reader() = default;
    // The next frame into `m`; false at the end of the source (or a short or
    // failed read). The pixels of `m` are written only when `m` alone holds
    // them (frameMatrix); otherwise the frame comes in a new matrix.
    virtual bool read(cv::Mat& m) = 0;
    // Back to the first frame, as if opened again, without a second look at
    // the source: what opening learned of it (size, formats, frame rate, a
    // filter's frame size) still holds. A video starts a new decoder; the
    // old one has ended when this returns.
    virtual void restart() = 0;
    virtual bool isOpen() const = 0;
    // Size of the source's frames.
    virtual void getResolution(int& width, int& height) = 0;
    // The source's frame rate; false when it has none.
    virtual bool getFps(double& fps) = 0;
    // Colour format (tavirel::ColorFormat value) of the frames read.
    virtual bool getColorFormat(int& format) = 0;
};

// Makes `m` a rows × cols matrix of `type` that no one else holds: its own
// memory again when it is of that size and type and `m` is its only holder
// (so a steady stream of frames allocates nothing and touches no new pages),
// else a new matrix.
void frameMatrix(cv::Mat& m, int rows, int cols, int type);

// Lets go of the pixels of `m` unless `m` is their only holder.
void releaseIfShared(cv::Mat& m);

// The two kinds, for Reader::create.
//
// Video file: an ffmpeg child started from an argument vector ("ffmpeg
// -threads N -filter_threads 1 -i FILE ..."; N is `decoderThreads`, one
// filter thread: the least CPU per frame) writes the frames to a pipe. Frames
// come as 16-bit grey for "gray16le" sources, 8-bit grey for "gray" sources and
// for any source when `grey` is asked, and RGB otherwise. Grey from 8-bit
// planar YUV is taken from the luma plane of the source's own frames
// (planar_luma.hpp), with the values of ffmpeg's grey conversion. Without a
// filter the decoder describes its frames (frame_headers.hpp) and ffprobe runs
// only where that leaves a doubt, or for the frame rate when it is asked; with
// a filter, ffprobe comes first and the frames come at the size the filter
// makes (probeFilteredSize).
// Engine errors: "`ffmpeg` must be installed." without ffprobe, "This video
// input requires `ffmpeg` to be installed." without ffmpeg, the frame-rate
// error of probeVideoFps and the filter error of probeFilteredSize.
std::unique_ptr<Reader> createFFMpegReader(const VideoInputConfig& config);

// PNG folder: 8-bit images give GRAY frames (decoded as RGBA, then made
// grey), any other bit depth GRAY16. Engine error "No such file PATH" when
// the first image does not exist.
std::unique_ptr<Reader> createImageReader(const std::string& folder);

}  // namespace replay

#endif
