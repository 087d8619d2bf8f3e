#ifndef TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_HPP
#define TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_HPP

// The frames of one replayed camera, as the image-reading input filter asks
// for them. Two kinds:
// - queued: frames in file order, one per readFrame call, decoded four ahead
//   on a "videoInput" worker (or on the calling thread without decodeAhead),
//   optionally made grey and resized; reset starts the file again;
// - preloaded: every frame (up to a limit) decoded at set-up and served by
//   number, shared and never copied again.
// One consumer thread at a time calls readFrame; set-up calls (setTargetSize,
// preload) come first, on the thread that builds the replay.

#include <memory>
#include <vector>

#include "replay/video/video_input_config.hpp"
#include "util/bitmap.hpp"

namespace replay {

class VideoInput {
public:
    // Preloaded when `config.preload` is set, else queued. Errors: those of
    // Reader::create.
    static std::unique_ptr<VideoInput> create(const VideoInputConfig& config);
    // One input per configuration, in order, opened side by side: opening
    // starts the video's decoder (and at times ffprobe), process starts that
    // cost far more than anything else of a camera's set-up. The decoders
    // share their threads out as shareDecoderThreads says. The first failing
    // configuration's error is thrown, after every other opening has ended
    // (and its input is closed again).
    static std::vector<std::unique_ptr<VideoInput>> createAll(
        const std::vector<VideoInputConfig>& configs);

    virtual ~VideoInput() = default;
    // Size of the source's frames, before any resize.
    virtual void getResolution(int& width, int& height) = 0;
    // The source's frame rate; false when it has none.
    virtual bool getFps(double& fps) = 0;
    // Colour format (tavirel::ColorFormat value) of the delivered frames;
    // false when the source gave none.
    virtual bool getColorFormat(int& format) = 0;
    // Queued: the next frame, ignoring the number; past the end an empty
    // bitmap (0 × 0) every time. Preloaded: frame `frameNumber`; engine error
    // "Frame N missing from preloaded video input" when it was not decoded.
    virtual std::shared_ptr<util::Bitmap> readFrame(int frameNumber) = 0;
    // Passes over the frame a frames line would have read, unused. Queued:
    // the next frame (what readFrame does). Preloaded: nothing, since frames
    // are served by number.
    virtual void skipFrame(int frameNumber) { readFrame(frameNumber); }
    // Delivered frames are resized to this size (nearest neighbour for 16-bit
    // frames, bicubic otherwise). Before the first readFrame / preload.
    virtual void setTargetSize(int width, int height) = 0;
    // Preloaded: decode now. Queued: nothing.
    virtual void preload() = 0;
    // Queued: start again at the first frame. Preloaded: nothing.
    virtual void reset() = 0;
};

std::unique_ptr<VideoInput> createQueuedVideoInput(const VideoInputConfig& config);
std::unique_ptr<VideoInput> createPreloadedVideoInput(const VideoInputConfig& config);

// Gives the decoder of each video file that holds more than twice the bytes
// of the lightest other video of the set two decoding threads (the others
// keep theirs). The cameras of a recording have as many frames each, and a
// video's decoding cost follows its bytes: decoded side by side with one
// thread each, a video that costs several times the other would hold the set
// to what its one core decodes while the other core waits. Frame threads cost
// a tenth to a fifth more CPU, so videos of alike size keep one. Image
// folders and files that cannot be read count for nothing.
void shareDecoderThreads(std::vector<VideoInputConfig>& configs);

}  // namespace replay

#endif
