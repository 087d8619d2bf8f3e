#include "replay/video/video_input.hpp"

#include <exception>
#include <future>

namespace replay {

std::unique_ptr<VideoInput> VideoInput::create(const VideoInputConfig& config) {
    if (config.preload)
        return createPreloadedVideoInput(config);
    return createQueuedVideoInput(config);
}

std::vector<std::unique_ptr<VideoInput>> VideoInput::createAll(
    const std::vector<VideoInputConfig>& configs) {
    std::vector<std::future<std::unique_ptr<VideoInput>>> opening;
    opening.reserve(configs.size());
    for (const VideoInputConfig& config : configs)
        opening.push_back(std::async(std::launch::async, [&config] { return create(config); }));
    // Every opening ends before an error leaves, so that no decoder is still
    // starting when the caller goes on; inputs already open close again with
    // `inputs`.
    std::vector<std::unique_ptr<VideoInput>> inputs;
    std::exception_ptr failure;
    for (std::future<std::unique_ptr<VideoInput>>& f : opening) {
        try {
            inputs.push_back(f.get());
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
            inputs.push_back(nullptr);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return inputs;
}

}  // namespace replay
