#ifndef TAVIREL_TRACKER_TRACKER_MULTI_HPP
#define TAVIREL_TRACKER_TRACKER_MULTI_HPP

// The variant tracker of camera frames, for one camera, a stereo pair or a
// larger rig. Each track lives in the camera of its first observation and is
// followed there from frame set to frame set by optical flow; its second
// observation is found anew in every frame set by optical flow into an
// overlapping camera, guided by the overlap rectangles. Cameras absent from a
// frame set contribute nothing to it.
//
// Created once by the tracker driver from its first complete frame set (the
// camera count, image sizes and overlap rectangles of that set hold for the
// tracker's life) and called on the driver's thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "tracker/frames/overlap_rect.hpp"

namespace tracker {

class FrameSet;

class TrackerMulti {
public:
    virtual ~TrackerMulti();
    // Per camera: `previousFrameSets[c]` the last frame set with a frame of
    // camera c, `previousTracks[c]` the tracks first observed in it. `tracks`
    // is cleared and filled; `correspondences[c][u]` receives the position in
    // `tracks` of previous track u of camera c.
    virtual void trackFeatures(const TrackerInput& input,
                               const std::vector<std::shared_ptr<FrameSet>>& previousFrameSets,
                               const std::vector<std::vector<Feature>>& previousTracks,
                               std::vector<Feature>& tracks,
                               std::vector<std::vector<std::uint64_t>>& correspondences,
                               FrameVisualization* visualization) = 0;
    // New candidates in every present camera, at least `minDistance` pixels
    // from that camera's previous tracks, matched into overlapping cameras.
    virtual void detectFeatures(const TrackerInput& input,
                                const std::vector<std::vector<Feature>>& previousTracks,
                                std::vector<Feature>& candidates, int minDistance,
                                FrameVisualization* visualization) = 0;

    // The overlap rectangles are copied (null: none).
    static std::unique_ptr<TrackerMulti> create(const FrameSet& frameSet,
                                                const std::vector<OverlapRect>* overlapRects,
                                                const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
