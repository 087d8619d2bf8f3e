#ifndef TAVIREL_SLAM_FRAME_SET_ACCESS_HPP
#define TAVIREL_SLAM_FRAME_SET_ACCESS_HPP

// How every SLAM component picks "frame i" of a frame set. A set whose first
// source slot (`FrameSet::images[0]`) is filled answers from its sources
// (slot 0 and, when filled, slot 1); any other set answers from its tracker
// frames (`FrameSet::getTrackerFrames`, written into the caller's scratch
// list). On the source path an index other than 0 or 1, on the tracker path an
// index past the tracker frames, fails with "invalid vector subscript". A
// source slot left empty, or a tracker frame without image for this instant,
// answers null rather than failing. Nothing is cached: every call looks up.

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace slam {

using FrameScratch = tracker::FrameSet::FrameList;

// The frame's image, owned by the set; null without one.
const util::Bitmap* frameImage(const tracker::FrameSet& frameSet, std::size_t index,
                               FrameScratch& scratch);
// The camera of tracker frame `index` (always the tracker path).
std::shared_ptr<const tracker::Camera> frameCamera(const tracker::FrameSet& frameSet,
                                                   std::size_t index, FrameScratch& scratch);
// Source 0's depth frame; on the tracker path that of the depth frame of the
// aligned RGB-D pair, else of the unaligned pair, else of the first tracker
// frame. May be null.
std::shared_ptr<tracker::DepthFrame> depthFrame(const tracker::FrameSet& frameSet,
                                                FrameScratch& scratch);
// 2 with both source slots filled, 1 with the first only, else the number of
// tracker frames.
std::size_t frameCount(const tracker::FrameSet& frameSet, FrameScratch& scratch);
// The pixel matrix of the frame's image, owned by the set; null without image.
const cv::Mat* frameImageMatrix(const tracker::FrameSet& frameSet, std::size_t index,
                                FrameScratch& scratch);
std::shared_ptr<util::Bitmap> frameImageShared(const tracker::FrameSet& frameSet,
                                               std::size_t index);
// The colour image when the frame has one, else its image.
std::shared_ptr<util::Bitmap> frameColorImage(const tracker::FrameSet& frameSet, std::size_t index,
                                              FrameScratch& scratch);
// Source 0's answer; on the tracker path true for a configured RGB-D pair
// (aligned or not), even before its depth frame is attached, otherwise
// whether the first tracker frame has a depth frame.
bool hasDepthFrame(const tracker::FrameSet& frameSet, FrameScratch& scratch);

}  // namespace slam

#endif
