#ifndef TAVIREL_REPLAY_INPUT_INPUT_JSONL_HPP
#define TAVIREL_REPLAY_INPUT_INPUT_JSONL_HPP

// The reader of a recording folder's data.jsonl: one input sample per line.
//
// Every line gives a sample, and one bad line never ends the reading: lines
// that are not JSON, and lines that are JSON but break the format (a frames
// line without "number", a camera index outside 0-4, an unknown colour-format
// name or lidar model, a missing required key, a value of the wrong type or a
// list too short) give an empty sample, named by file and line in a
// rate-limited warning and counted in `skippedLines`. Files that lines name
// relative to the folder must stay inside it.
//
// The reader keeps a reference to `parameters` (external-pose source name,
// lidar time offset, default VPS camera, VPS pose switches), which must
// outlive it. One thread at a time.

#include <memory>
#include <string>

#include "parameters/parameters.hpp"
#include "replay/input/input_filter.hpp"

namespace odometry {

// Opens FOLDER/data.jsonl (engine error "Could not open PATH." when it does
// not open) and counts the cameras with videos.
std::unique_ptr<InputI> createInputJSONL(const std::string& dataFolder,
                                         const Parameters& parameters);
// A temporary would be gone before the reader's first line.
std::unique_ptr<InputI> createInputJSONL(const std::string& dataFolder,
                                         const Parameters&& parameters) = delete;

}  // namespace odometry

#endif
