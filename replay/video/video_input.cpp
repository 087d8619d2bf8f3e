#include "replay/video/video_input.hpp"

namespace replay {

std::unique_ptr<VideoInput> VideoInput::create(const VideoInputConfig& config) {
    if (config.preload)
        return createPreloadedVideoInput(config);
    return createQueuedVideoInput(config);
}

}  // namespace replay
