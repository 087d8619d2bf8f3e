#ifndef TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_CONFIG_HPP
#define TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_CONFIG_HPP

#include <string>

namespace replay {

// How one camera's frames are read: what VideoInput::create and
// Reader::create take (copied where kept).
struct VideoInputConfig {
    std::string path;          // video file or PNG folder
    bool grey = false;         // deliver one grey channel
    bool decodeAhead = true;   // decode on a worker, four frames ahead
    bool ffmpeg = true;        // video files may be read through ffmpeg
    std::string ffmpegFilter;  // ffmpeg video filter text; empty: none
    bool verbose = false;      // ffmpeg prints its statistics and logs
    bool imageFolder = false;  // the path is a folder of numbered PNG files
    bool preload = false;      // decode everything at set-up, serve by number
    int frameLimit = 0;        // highest frame index preloading decodes; below 1: all
    int decoderThreads = 1;    // ffmpeg's decoding threads (see shareDecoderThreads)
};

}  // namespace replay

#endif
