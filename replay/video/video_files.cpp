/*
 * Finds a camera's images by trying fixed names on disk, videos before the PNG folder, so a video
 * wins where both exist.
 */
#include "replay/video/video_files.hpp"

#include "util/file_utils.hpp"
#include "util/string_utils.hpp"

namespace replay {

std::string findCameraVideo(const std::string& folder, int cameraIndex, bool& isImageFolder) {
    isImageFolder = false;
    std::string base = util::joinPath(folder, "data");
    if (cameraIndex > 0)
        base += std::to_string(cameraIndex + 1);
    for (const char* extension : {"mov", "avi", "mp4", "mkv"}) {
        const std::string path = base + "." + extension;
        if (util::fileExists(path))
            return path;
    }
    // Camera 0 has a number here, unlike its video: "frames1" beside "data", then "frames2" beside
    // "data2".
    const std::string frames = util::stringFormat("%s/frames%d", folder.c_str(), cameraIndex + 1);
    if (util::fileExists(imageFramePath(frames, 0))) {
        isImageFolder = true;
        return frames;
    }
    return "";
}

// Pads to eight digits; longer indices keep all theirs.
std::string imageFramePath(const std::string& folder, std::size_t index) {
    return util::stringFormat("%s/%08zu.png", folder.c_str(), index);
}

}  // namespace replay
