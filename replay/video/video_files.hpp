#ifndef TAVIREL_REPLAY_VIDEO_VIDEO_FILES_HPP
#define TAVIREL_REPLAY_VIDEO_VIDEO_FILES_HPP

// Where a recording keeps the images of each camera. Pure functions of the
// file system; any thread.

#include <cstddef>
#include <string>

namespace replay {

// The video of camera `cameraIndex` in a recording folder: "data" (camera 0)
// or "dataN" with N = index + 1, with the first of the extensions "mov",
// "avi", "mp4", "mkv" that exists; else the PNG folder "framesN" (N = index
// + 1) when it holds 00000000.png, which sets `isImageFolder`; else "".
std::string findCameraVideo(const std::string& folder, int cameraIndex, bool& isImageFolder);

// The numbered image of a PNG folder: FOLDER/00000012.png for 12.
std::string imageFramePath(const std::string& folder, std::size_t index);

}  // namespace replay

#endif
