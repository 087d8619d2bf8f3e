/*
 * Chooses between the preloaded and the queued input, and opens the inputs of a whole camera set
 * in parallel. createAll first settles the decoder threads on its own copy of the configurations,
 * because each opening may start a decoder with that number. It then starts one task per
 * configuration and collects the results in the order given.
 */
#include "replay/video/video_input.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <future>

namespace replay {

std::unique_ptr<VideoInput> VideoInput::create(const VideoInputConfig& config) {
    if (config.preload)
        return createPreloadedVideoInput(config);
    return createQueuedVideoInput(config);
}

void shareDecoderThreads(std::vector<VideoInputConfig>& configs) {
    // −1 marks an entry that takes no part in the comparison: an image folder, or a path that is
    // not a readable regular file.
    std::vector<std::int64_t> bytes(configs.size(), -1);
    for (std::size_t i = 0; i < configs.size(); ++i) {
        struct stat info;
        if (!configs[i].imageFolder && ::stat(configs[i].path.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
            bytes[i] = static_cast<std::int64_t>(info.st_size);
    }
    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (bytes[i] < 0)
            continue;
        for (std::size_t j = 0; j < configs.size(); ++j) {
            // With 500 and 200 bytes, the first gets two threads (500 > 400) and the second keeps
            // its own number. Exactly twice the size is not enough.
            if (j != i && bytes[j] >= 0 && bytes[i] > 2 * bytes[j]) {
                configs[i].decoderThreads = 2;
                break;
            }
        }
    }
}

std::vector<std::unique_ptr<VideoInput>> VideoInput::createAll(
    const std::vector<VideoInputConfig>& given) {
    // The tasks below refer to elements of this copy, so it must outlive them and must not be
    // resized while they run.
    std::vector<VideoInputConfig> configs = given;
    shareDecoderThreads(configs);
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
            // The first failure in configuration order is kept, whichever task failed first in
            // time.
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
