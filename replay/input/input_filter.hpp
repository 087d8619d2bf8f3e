#ifndef TAVIREL_REPLAY_INPUT_INPUT_FILTER_HPP
#define TAVIREL_REPLAY_INPUT_INPUT_FILTER_HPP

// The stages of a replay's input chain. The first stage reads the recording
// (InputI); every further stage is a filter that holds a shared reference to
// the stage before it, reads from it and edits the sample. The chain is read
// by one thread at a time (the replay's reading thread).

#include <cstddef>
#include <string>

#include "replay/input/input_sample.hpp"

namespace odometry {

class InputFilter {
public:
    // Fills `sample` with the next input; false when the input has ended.
    virtual bool read(InputSample& sample) = 0;
    // The reader starts its file again; filters do nothing.
    virtual void reset() = 0;
    virtual ~InputFilter() = default;
};

// The recording reader.
class InputI : public InputFilter {
public:
    // The video (or PNG folder, which sets `isImageFolder`) of a camera.
    virtual std::string findVideoFile(int cameraIndex, bool& isImageFolder) const = 0;
    // The path of the data.jsonl file.
    virtual std::string dataFolder() const = 0;
    // Cameras with a video, counted from camera 0 while consecutive.
    virtual int videoCount() const = 0;
    // The recording's frame rate from its frames lines; false when unknown.
    virtual bool scanFrames(double& fps) = 0;
    // Lines that were read but could not be used (skipped with a warning).
    virtual std::size_t skippedLines() const { return 0; }
};

}  // namespace odometry

#endif
