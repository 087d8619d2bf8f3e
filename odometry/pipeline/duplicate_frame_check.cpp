/*
 * Decides for each frame set whether it carries new pictures, by filling one changed flag per
 * camera and acting on the flags. Sets with direct images are compared with the set just before
 * them; otherwise each camera's image pyramid is compared with a stored reference pyramid. A set
 * with no change is dropped unless the repeats have lasted too long, and a camera that stays
 * unchanged past its limit is handled as frozen. The flags, change times and references carry over
 * between calls, so sets must come in time order.
 */
#include "odometry/pipeline/duplicate_frame_check.hpp"

#include <vector>

#include "odometry/camera_trail.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/image.hpp"
#include "tracker/primitives/image_comparison.hpp"
#include "tracker/tracker_control.hpp"
#include "tracker/tracker_settings.hpp"

namespace odometry {

namespace {

bool hasFrameImages(const tracker::FrameSet::FrameList& frames) {
    for (const tracker::Frame* f : frames) {
        if (f && f->image)
            return true;
    }
    return false;
}

// The frame keeps its camera and place in the set but holds no picture for
// this instant, so the tracker and the trail intake pass it over.
void clearFrame(tracker::Frame& frame) {
    frame.hasImage = false;
    frame.image.reset();
    // Only the frame's share of the pyramid is dropped; a reference kept for this camera holds its
    // own, so later sets can still be compared with it.
    frame.pyramid.reset();
    frame.features.clear();
}

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters& parameters)
        : t(parameters.tracker),
          pyramids(tracker::ImagePyramid::Factory::create(tracker::pyramidSettings(t))) {}

    bool accept(const std::shared_ptr<tracker::FrameSet>& frameSet, CameraTrail& trail,
                TrackerControl& trackerControl) override {
        tracker::FrameSet& f = *frameSet;
        const double now = f.time;
        changed.clear();
        // A false result means the history was discarded. This set is then accepted without
        // becoming the previous one, and the next set starts afresh.
        if (previous && !compare(f))
            return true;
        // Stored even if the set is rejected below, so direct images are compared with their
        // immediate predecessor, not with the last accepted set.
        previous = frameSet;
        // No flags means there was nothing to compare: the first set, or one whose tracker frames
        // hold no image.
        if (changed.empty())
            return acceptAt(now);
        // New entries start at the present time, so a camera that has just appeared is not taken
        // for frozen at once.
        if (changeTimes.size() != changed.size())
            changeTimes.resize(changed.size(), now);
        bool any = false;
        for (bool c : changed)
            any = any || c;
        if (!any) {
            // With a span of 1 and the last acceptance at 10.0, a repeat at 10.9 is dropped and
            // one at 11.1 goes through. A span of zero or less drops every full repeat.
            if (!(t.maxDuplicateSpan > 0 && now - lastAccepted > t.maxDuplicateSpan))
                return false;
            // Marking all cameras as changed renews their change times, so a scene that repeats as
            // a whole is not treated as a set of frozen cameras.
            changed.assign(changed.size(), true);
        }
        if (t.frozenCameraLimit >= 0)
            handleFrozenCameras(f, now, trail, trackerControl);
        return acceptAt(now);
    }

private:
    // Fills the changed flags; false when the history had to restart (the
    // frame set is then accepted as it is).
    bool compare(tracker::FrameSet& f) {
        if (f.images[0]) {
            changed.assign(previous->images[1] ? 2 : 1, false);
            for (std::size_t i = 0; i < changed.size(); ++i) {
                if (f.images[i] && previous->images[i])
                    changed[i] = f.images[i]->differsFrom(*previous->images[i]);
            }
            return true;
        }
        f.getTrackerFrames(frames);
        if (!hasFrameImages(frames))
            return true;
        frozenMode = t.frozenCameraMode;
        if (references.empty()) {
            tracker::FrameSet::FrameList before;
            previous->getTrackerFrames(before);
            for (tracker::Frame* frame : before) {
                if (!frame || !frame->image) {
                    previous.reset();
                    references.clear();
                    return false;
                }
                if (frame->isDepth) {
                    // A null entry holds the depth frame's place, keeping references aligned with
                    // the camera index.
                    references.push_back(nullptr);
                    continue;
                }
                frame->ensureImagePyramid(*pyramids);
                references.push_back(frame->pyramid);
            }
        }
        changed.assign(frames.size(), false);
        if (references.size() < frames.size())
            references.resize(frames.size());
        // A depth frame has no pyramid to compare: it counts as changed when
        // any picture of its set has changed, so that it neither keeps a
        // repeated set alive nor freezes apart from its colour frame.
        bool anyPicture = false;
        bool anyPictureChanged = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            tracker::Frame* frame = frames[i];
            if (!frame || !frame->image || frame->isDepth)
                continue;
            anyPicture = true;
            frame->ensureImagePyramid(*pyramids);
            // The reference moves on only when a difference is found. Small changes below the
            // tolerance therefore add up against the same old picture until they count, instead of
            // being lost from one set to the next.
            if (!references[i] ||
                tracker::isDifferentImage(frame->pyramid->levels(), references[i]->levels(),
                                          t.duplicateImageTolerance)) {
                changed[i] = true;
                references[i] = frame->pyramid;
            }
            anyPictureChanged = anyPictureChanged || changed[i];
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] && frames[i]->image && frames[i]->isDepth)
                changed[i] = anyPictureChanged || !anyPicture;
        }
        return true;
    }

    void handleFrozenCameras(tracker::FrameSet& f, double now, CameraTrail& trail,
                             TrackerControl& trackerControl) {
        for (std::size_t j = 0; j < changed.size(); ++j) {
            if (changed[j]) {
                changeTimes[j] = now;
                continue;
            }
            // With a limit of 2 and a last change at 5.0, the camera passes at 7.0 and is frozen
            // at 7.5. The change time stays as it is, so the action repeats on each accepted set
            // until the picture changes.
            if (!(now - changeTimes[j] > t.frozenCameraLimit))
                continue;
            if (frozenMode) {
                if (j < f.frames.size())
                    clearFrame(*f.frames[j]);
            } else {
                trail.removeReferences(static_cast<int>(j));
                trackerControl.clearCameraTracks(static_cast<int>(j));
            }
        }
        if (frozenMode)
            frames.clear();
    }

    bool acceptAt(double now) {
        lastAccepted = now;
        return true;
    }

    const ParametersTracker& t;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids;
    std::shared_ptr<tracker::FrameSet> previous;
    std::vector<std::shared_ptr<tracker::ImagePyramid>> references;
    std::vector<bool> changed;
    std::vector<double> changeTimes;
    double lastAccepted = 0;
    bool frozenMode = false;
    tracker::FrameSet::FrameList frames;
};

}  // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::create(const Parameters& parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

}  // namespace odometry
