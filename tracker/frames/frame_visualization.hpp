#ifndef TAVIREL_TRACKER_FRAME_VISUALIZATION_HPP
#define TAVIREL_TRACKER_FRAME_VISUALIZATION_HPP

// The visualisation record of one frame set: the composed picture of its
// camera images and what the front end draws into it. Built by the engine's
// visualisation helper; the frame set owns it. The trackers fill their parts
// only when a frame set carries a record.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.hpp"
#include "tracker/frames/mask_rect.hpp"
#include "tracker/frames/overlap_rect.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace tracker {

struct FrameVisualization {
    using Points = std::vector<Feature::Point>;

    cv::Mat image;                         // the composed picture
    std::vector<cv::Rect> cellRectangles;  // where input image i sits
    std::vector<cv::Mat> debugImages;      // per tracker camera (detection masks)

    std::shared_ptr<const std::vector<OverlapRect>> overlaps;  // set by the tracker control
    std::vector<Feature> outputTracks;                         // appended after each tracking call
    // Per tracker camera, predicted positions by track id.
    std::vector<std::map<std::int32_t, Feature::Point>> predictions;
    // Camera 0's previous tracks and the tracked list, as given to the RANSAC.
    std::vector<Feature> previousTracks;
    std::vector<Feature> trackedTracks;
    std::vector<MaskRect> maskRectangles;
    // Stereo views: first points, second points and the epipolar curve of each.
    Points stereoFirstPoints;
    Points stereoSecondPoints;
    std::vector<Points> stereoCurves;
    std::unique_ptr<TrackStatistics::Summary> statistics;
};

}  // namespace tracker

#endif
