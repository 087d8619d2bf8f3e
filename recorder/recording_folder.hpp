#ifndef TAVIREL_RECORDER_RECORDING_FOLDER_HPP
#define TAVIREL_RECORDER_RECORDING_FOLDER_HPP

// The recording folder before the recorder writes into it: the engine builder
// prepares it and writes the configuration copies, on the builder's thread,
// before the engine makes its recorder.

#include <string>
#include <vector>

namespace recorder {

// Creates `folder` with missing parents. When it already holds a recording
// (a data.jsonl), removes that recording whole, so that nothing of it stays
// beside the new one: data.jsonl, the configuration copies, the camera videos
// ("data", "data2", ... with the extension `videoExtension` or one of the
// usual video containers, raw frame files ".bin" and ".h264" and the ".json"
// side files), their preview folders and the descriptor folders
// "freak1", "freak2", ... with their files. Files the recorder does not write
// are left alone, and so are folders that still hold such files. Engine
// errors: "Could not create the recording folder `FOLDER`." and "Could not
// remove `PATH` of the earlier recording: REASON.".
void prepareRecordingFolder(const std::string& folder, const std::string& videoExtension);

// Replaces `path` with `text` followed by one line end. Engine error "Could
// not write `PATH`." when it cannot.
void writeTextFile(const std::string& path, const std::string& text);

}  // namespace recorder

#endif
