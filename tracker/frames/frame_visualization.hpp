#ifndef TAVIREL_TRACKER_FRAME_VISUALIZATION_HPP
#define TAVIREL_TRACKER_FRAME_VISUALIZATION_HPP

// The visualisation record of one frame set: the composed picture of its
// camera images and what the front end draws into it. Built by the engine's
// visualisation helper; the frame set owns it.

#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

struct FrameVisualization {
    cv::Mat image;                         // the composed picture
    std::vector<cv::Rect> cellRectangles;  // where input image i sits
    std::vector<cv::Mat> debugImages;      // per tracker camera (detection masks)
};

}  // namespace tracker

#endif
