#ifndef TAVIREL_ODOMETRY_PIPELINE_DUPLICATE_FRAME_CHECK_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DUPLICATE_FRAME_CHECK_HPP

// Some camera sources deliver the same picture twice (a repeated buffer, a
// frozen camera). The check compares every frame set with the previous one
// camera by camera: a set in which no camera changed is skipped, unless the
// repeats have gone on longer than the maximum duplicate span; a camera that
// stays unchanged while the others move for longer than the frozen-camera
// limit is frozen: its frame is cleared (frozen-camera mode) or its
// observations are withdrawn from the trail and the tracker.
//
// Owned by the filter session (its history does not survive a rebuild);
// processing thread only.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

class CameraTrail;
class TrackerControl;
struct Parameters;

class DuplicateFrameCheck {
public:
    // `parameters` must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> create(const Parameters& parameters);

    virtual ~DuplicateFrameCheck() = default;
    // True when the frame set is to be processed.
    virtual bool accept(const std::shared_ptr<tracker::FrameSet>& frameSet, CameraTrail& trail,
                        TrackerControl& trackerControl) = 0;
};

}  // namespace odometry

#endif
