#ifndef TAVIREL_REPLAY_PLAYER_VIDEO_SETUP_HPP
#define TAVIREL_REPLAY_PLAYER_VIDEO_SETUP_HPP

// The video inputs of a replay, made while it is built: which cameras are
// replayed, one input per camera with the size its frames are decoded to,
// the frame subsampling that the recording's frame rate asks for, and the
// folder's auxiliary colour video. On the constructing thread.

#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_filter.hpp"
#include "replay/video/video_input.hpp"
#include "replay/video/video_input_set.hpp"

namespace replay {

struct VideoSetup {
    std::unique_ptr<VideoInputSet> videos;
    std::unique_ptr<VideoInput> rgbVideo;  // "rgb_video.mp4"; null when absent
};

// Fills `cameraIndices` with the replayed cameras. Passes on the errors of
// the video inputs.
VideoSetup setupVideoInputs(const std::string& folder, bool ffmpeg,
                            const CommandLineParameters& parameters, odometry::InputI& reader,
                            std::vector<int>& cameraIndices);

// The scale of camera frames `videoWidth` pixels wide: from the upsampling
// width `upsample` when positive, else from the target width `target` (never
// above 1) when positive, else 1.
double frameScale(int videoWidth, int upsample, int target);

// The frame subsampling for a recording of `fps` and a target rate; −1 for
// none. An explicit subsampling above 1 wins.
int frameSubsamplingFor(int explicitSubsampling, double targetRate, bool hasFps, double fps);

}  // namespace replay

#endif
