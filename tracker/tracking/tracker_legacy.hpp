#ifndef TAVIREL_TRACKER_TRACKER_LEGACY_HPP
#define TAVIREL_TRACKER_TRACKER_LEGACY_HPP

// The variant tracker of frame sets whose frames are backed by the frame set's
// own images (features tracked by the device, RGB-D images, a host front end):
// it asks those images to detect and to track, for one image or a pair.
// Created once by the tracker driver, which owns it and calls it on its thread.

#include <cstddef>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"

namespace tracker {

class FrameSet;

class TrackerLegacy {
public:
    virtual ~TrackerLegacy();
    // Carries `previousTracks` (the list after the previous frame set) into
    // the current frame set; `tracks` holds a copy of them on entry and is
    // updated in place.
    virtual void trackFeatures(const TrackerInput& input, std::shared_ptr<FrameSet> previous,
                               const std::vector<Feature>& previousTracks,
                               std::vector<Feature>& tracks, FrameVisualization* visualization) = 0;
    // New candidates at least `minDistance` pixels from the previous tracks.
    virtual void detectFeatures(const TrackerInput& input,
                                const std::vector<Feature>& previousTracks,
                                std::vector<Feature>& candidates, int minDistance,
                                FrameVisualization* visualization) = 0;

    // `cameraCount`: 1 (one image) or 2 (a pair).
    static std::unique_ptr<TrackerLegacy> create(std::size_t cameraCount,
                                                 const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
