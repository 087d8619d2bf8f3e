#ifndef TAVIREL_SLAM_MAP_POINTS_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP
#define TAVIREL_SLAM_MAP_POINTS_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP

// Map points of key frames whose frame sets carry descriptor features: a
// descriptor tracker of its own follows the features from key frame to key
// frame (predicting each point in the other frame from its map point, or at
// an assumed depth), a VIO map-point creator of its own turns those tracks
// into map points, and points that turn out to be a key point the key frame
// already had a map point for are merged into that one.
//
// Owned by the map-point creator; used on its thread.

#include <cstddef>
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam {

class DescriptorTrackerMapPointCreator {
public:
    virtual ~DescriptorTrackerMapPointCreator();
    // `relativePose` maps the previous key frame's body frame into the new
    // one's. Without a previous key frame the tracker does not run. Returns 1.
    virtual std::size_t processSlamDescriptorTracker(Map& map, KeyFrame& keyFrame,
                                                     bool hasPreviousKeyFrame,
                                                     const util::SE3& relativePose,
                                                     absl::flat_hash_map<int, int>& trackToMapPoint,
                                                     absl::flat_hash_map<int, int>& mapPointToTrack,
                                                     const tracker::FrameSet& frameSet) = 0;
};

// The predictor the creator hands its tracker: each point of frame A placed
// in frame B from the map point of its track when `trackToMapPoint` names an
// existing one, else at `assumedDepth` along its ray; frame index 0 is the key
// frame at `keyFramePose`, 1 the previous one (`relativePose` maps its body
// frame into the key frame's). A point that does not project keeps its pixel.
// The map and the table must outlive the predictor.
tracker::PointPredictor descriptorTrackPredictor(
    const Map& map, const util::SE3& keyFramePose, const util::SE3& relativePose,
    const absl::flat_hash_map<int, int>& trackToMapPoint, double assumedDepth);

// `mapPointIdCounter` is the caller's and must outlive the creator.
std::unique_ptr<DescriptorTrackerMapPointCreator> createDescriptorTrackerMapPointCreator(
    int* mapPointIdCounter, const odometry::Parameters& parameters);

}  // namespace slam

#endif
