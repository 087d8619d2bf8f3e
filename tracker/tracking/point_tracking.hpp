#ifndef TAVIREL_TRACKER_POINT_TRACKING_HPP
#define TAVIREL_TRACKER_POINT_TRACKING_HPP

// One point-tracking step of the variant trackers: predict where the points
// appear in the target frame (when prediction is on), then follow them there
// by pyramidal optical flow.

#include <cstdint>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "tracker/primitives/optical_flow.hpp"

namespace tracker {

class Frame;

struct PointTrackingTask {
    const std::vector<Feature::Point>& sourcePoints;
    std::vector<Feature::Point>& targetPoints;  // out: predicted, then tracked
    const std::vector<std::int32_t>& ids;       // track id per source point
    std::vector<std::int32_t>& statuses;        // out: one per point
    const Frame& sourceFrame;                   // both with a pyramid
    const Frame& targetFrame;
    int a = 0;  // 1 when the source frame is of the previous frame set
    int b = 0;  // likewise for the target frame
    OpticalFlow& opticalFlow;
    const PointPredictor* predictor = nullptr;  // null or empty: none
    const odometry::Parameters& parameters;
    int debugStage = 0;  // 1 prediction over time, 2 between cameras
    FrameVisualization* visualization = nullptr;
};

// With prediction on, an empty predictor fails with std::bad_function_call; a
// frame without pyramid fails an internal check.
void trackPoints(const PointTrackingTask& task);

// Stores predicted positions in the record's map of `cameraIndex` by track id
// (replacing earlier entries).
void recordPredictions(FrameVisualization& visualization, std::uint32_t cameraIndex,
                       const std::vector<std::int32_t>& ids,
                       const std::vector<Feature::Point>& predicted);

}  // namespace tracker

#endif
