#ifndef TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_SET_HPP
#define TAVIREL_REPLAY_VIDEO_VIDEO_INPUT_SET_HPP

// The video inputs of one replay's cameras with the size of their decoded
// frames. Built by the replay's video set-up, then owned by the image-reading
// input filter (one thread).

#include <map>
#include <memory>
#include <string>

#include "replay/video/video_input.hpp"

namespace replay {

struct VideoInputSet {
    struct Size {
        int targetWidth = 0;
        int targetHeight = 0;
        int videoWidth = 0;
        int videoHeight = 0;
        double scale = 1.0;  // target / video; 1 when not resized
    };

    // Above 1: only every n-th frame is replayed (decided from the frame rate).
    int frameSubsampling = -1;
    std::map<int, Size> sizes;
    std::map<int, std::unique_ptr<VideoInput>> inputs;
    // The file (or PNG folder) of each input, for warnings; may be left out.
    std::map<int, std::string> paths;
};

}  // namespace replay

#endif
