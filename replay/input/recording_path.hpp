#ifndef TAVIREL_REPLAY_INPUT_RECORDING_PATH_HPP
#define TAVIREL_REPLAY_INPUT_RECORDING_PATH_HPP

#include <string>

namespace replay {

// The path of a file that a recording names relative to its folder (lidar
// data files, descriptor files). False, leaving `path` alone, when the name
// would reach outside the folder: an absolute name, or ".." components that
// climb above it. The check is on the text of the name only.
bool recordingFilePath(const std::string& folder, const std::string& relative, std::string& path);

}  // namespace replay

#endif
