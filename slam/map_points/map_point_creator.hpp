#ifndef TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CREATOR_HPP
#define TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CREATOR_HPP

// Gives a newly created key frame its map points. With descriptor tracks in
// the frame set it hands the key frame to the descriptor-tracker map-point
// creator. Otherwise it detects SLAM key points on the first image; a stereo
// (or depth) key frame triangulates them between its two images, links them
// to the odometry's map points and merges the new points that the local map
// already has; a monocular one matches them against the local map by
// reprojection and triangulates the rest against the previous key frame.
//
// Created by a key-frame creator (the SLAM runner's or the optimisation
// path's) with that creator's map-point id counter; called once per new key
// frame on the creator's thread. Not thread-safe.

#include <cstddef>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam {

class MapPointCreator {
public:
    virtual ~MapPointCreator();
    // `previousKeyFrameId` is null without a previous key frame; `features`
    // (the key frame's tracks, may be null) feed the link to the odometry's
    // map points through `trackToMapPoint`; `focalLength` is `camera`'s in
    // pixels; `relativePose` maps the previous key frame's body frame into the
    // new one's. With `mergeDuplicates` a new stereo point that the local map
    // already has keeps its id and takes over the old point's observers;
    // without it the key frame's observation moves to the old point. With
    // `allCameras` every camera of the map is searched for duplicates, else
    // only `camera`. Returns the number of map points made or linked.
    virtual std::size_t create(Map& map, KeyFrame& keyFrame, const int* previousKeyFrameId,
                               const tracker::FrameSet& frameSet,
                               const std::vector<tracker::Feature>* features, const Camera& camera,
                               float focalLength, int secondCameraId,
                               absl::flat_hash_map<int, int>& trackToMapPoint,
                               absl::flat_hash_map<int, int>& mapPointToTrack,
                               const util::SE3& relativePose, bool mergeDuplicates,
                               bool allCameras) = 0;
    virtual bool isDebugEnabled() const = 0;
};

// `frameSet` (at least one tracker frame, else the internal check
// kCheckMapPointCreatorNoFrames) fixes the image size of the detector and
// whether descriptor tracks are used. `mapPointIdCounter` is the caller's and
// must outlive the creator; `debugPublisher` may be null.
std::unique_ptr<MapPointCreator> createMapPointCreator(int* mapPointIdCounter,
                                                       const tracker::FrameSet& frameSet,
                                                       const odometry::Parameters& parameters,
                                                       DebugPublisher* debugPublisher);

}  // namespace slam

#endif
