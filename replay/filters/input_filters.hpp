#ifndef TAVIREL_REPLAY_FILTERS_INPUT_FILTERS_HPP
#define TAVIREL_REPLAY_FILTERS_INPUT_FILTERS_HPP

// The input filters of a replay's input chain. Each wraps the stage before it
// (its upstream, held shared), reads one sample from it and edits it: drops
// parts, shifts times, decodes images, attaches descriptors or ends the input
// early (a false read, exactly like the end of the file). `reset` of a filter
// does nothing; only the reader starts its file again. The replay builds the
// chain and reads it from one thread at a time.
//
// Filters that change pixels (quarter turns, intensity matching, occlusion)
// put new bitmaps into the sample and never write into the decoded ones: those
// may be shared with a preloaded video or still in use by the engine.

#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "replay/input/input_filter.hpp"
#include "replay/video/video_input_set.hpp"

namespace odometry {

using InputStage = std::shared_ptr<InputFilter>;

// Plays the recording `repeatCount` times as one stream (0 or less: without
// end). Every later pass is shifted in time to start 0.1 ms after the last
// sample of the pass before, in every time it carries (sample, frames, GNSS,
// external pose, lidar points), and its feature ids start above the largest
// id of the passes before. Trigger tags are dropped.
std::unique_ptr<InputFilter> createFilterRepeatInput(InputStage upstream, int repeatCount);

// Decodes the images of the cameras in `cameras` (filled with every camera
// of the first frames sample when empty and `decode` is on) from their video
// inputs. Bad or missing frames make the sample lose its frames and images.
// Per-camera quarter turns (`rotations[c]` > 0) turn the image clockwise and
// its camera parameters with it. With `decode` off, or with the camera list
// chosen by the filter, no pixels are read and every frame gets the size of
// the first frames sample (engine error "Could not determine video resolution
// for camera #C. Is the video file missing?" for a camera without video).
std::unique_ptr<InputFilter> createFilterReadImages(InputStage upstream,
                                                    std::shared_ptr<std::vector<int>> cameras,
                                                    std::unique_ptr<replay::VideoInputSet> videos,
                                                    bool decode, const std::vector<int>& rotations);

// Warns about gaps, repeats and reordering of frame numbers; drops nothing.
std::unique_ptr<InputFilter> createFilterConsecutiveCheck(InputStage upstream, bool unused);

// Keeps the frames of frame numbers that are multiples of `factor` (>= 1).
std::unique_ptr<InputFilter> createFilterFrameSub(InputStage upstream, int factor);

// Keeps the first and every `factor`-th (>= 1) accelerometer and, counted
// apart, gyroscope sample.
std::unique_ptr<InputFilter> createFilterImuSub(InputStage upstream, int factor);

// Pauses kinds of data over intervals of seconds after the first frames
// sample: "KIND,START,END[,START,END...]" groups joined by ":", END a number
// or "end" (open). Malformed groups are warned about and skipped; numbers
// that do not parse fail the construction (std::invalid_argument or
// std::out_of_range).
std::unique_ptr<InputFilter> createFilterPauseData(InputStage upstream, const std::string& spec,
                                                   const ParametersTracker& tracker);

// Offsets GNSS fixes: "gnss-pos,EAST,NORTH,UP" moves every fix by metres in
// the ENU frame of the first fix, "gnss-ori,W,X,Y,Z" multiplies the fix
// orientation from the left; groups joined by ":".
std::unique_ptr<InputFilter> createFilterPoseOffset(InputStage upstream, const std::string& spec);

// Ends the input at the first frames sample `duration` seconds or more after
// the first frames sample (a first time of exactly 0 counts as unset).
std::unique_ptr<InputFilter> createFilterRunUntil(InputStage upstream, double duration);

// Clears every sample until the first frames sample `duration` seconds or
// more after the first frames sample.
std::unique_ptr<InputFilter> createFilterSkipUntil(InputStage upstream, double duration);

// Ends the input after `limit` frames samples.
std::unique_ptr<InputFilter> createFilterMaxFrames(InputStage upstream, std::size_t limit);

// Mode 0: camera 0's image (made grey) matched towards the previous one's
// intensity statistics by the tracker's intensity-matching weight. Mode 1:
// image 1 of a stereo pair fully matched to image 0, both made grey.
std::unique_ptr<InputFilter> createFilterMatchIntensities(InputStage upstream, int mode,
                                                          const ParametersTracker& tracker);

// Filters switched on and off while a replay runs.
class InputFilterGnssPause : public InputFilter {
public:
    // Flips the active flag and returns its new value.
    virtual bool toggle() = 0;

    // While active: GNSS, external poses and velocities are dropped.
    static std::unique_ptr<InputFilterGnssPause> create(InputStage upstream);
};

class InputFilterSimulatedOcclusion : public InputFilterGnssPause {
public:
    // While active: every image is multiplied by the occlusion factor.
    static std::unique_ptr<InputFilterSimulatedOcclusion> create(InputStage upstream,
                                                                 const Parameters& parameters);
};

// Descriptor filters, added after all others.
//
// ORB descriptors of every image, by the SLAM descriptor code; the first
// image's size fixes the detector's size.
std::unique_ptr<InputFilter> createFilterOrbDetector(InputStage upstream,
                                                     const Parameters& parameters);

// FREAK descriptors read from the recording: FOLDER/freakN/00000012.bin per
// camera N (from 1) and frames sample, or, when FOLDER/info.json names the
// layout of "freak1/", each frame's "descriptorPath" (which must stay inside
// the folder). Missing files give no descriptors.
std::unique_ptr<InputFilter> createFilterFreakParser(InputStage upstream,
                                                     const std::string& dataFolder);

// FREAK descriptors of the detector's cache files FOLDER/freak-binN/NNNNNNNN.bin;
// a missing file is the engine error "Built without FREAK detector support.".
std::unique_ptr<InputFilter> createFilterFreakDetector(InputStage upstream,
                                                       const std::string& dataFolder,
                                                       const ParametersTracker& tracker);

}  // namespace odometry

#endif
