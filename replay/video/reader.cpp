#include "replay/video/reader.hpp"

#include "util/error.hpp"

namespace replay {

std::unique_ptr<Reader> Reader::create(const VideoInputConfig& config) {
    std::unique_ptr<Reader> reader;
    if (config.imageFolder) {
        reader = createImageReader(config.path);
    } else if (!config.ffmpeg) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader = createFFMpegReader(config);
    }
    if (!reader->isOpen())
        util::throwError("Could not open video: %s", config.path.c_str());
    return reader;
}

}  // namespace replay
