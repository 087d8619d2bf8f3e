#ifndef TAVIREL_SLAM_MAPPER_KEY_FRAME_OUTPUT_HPP
#define TAVIREL_SLAM_MAPPER_KEY_FRAME_OUTPUT_HPP

// The mapper's working record of one key frame and how it is built from the
// key frame's frame set and refreshed from the map: camera poses and
// velocities of every frame, the sparse features of the primary and secondary
// cameras and the AprilTag markers. Used by the mapper only, on its thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/mapper/frame_set_wrapper.hpp"
#include "tavirel/mapping.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam {

// The output's own type, so that each output copies the table whole.
using MapPointPositions = std::map<std::int64_t, tavirel::Vector3d>;
using DescendingIds = std::set<std::int64_t, std::greater<std::int64_t>>;

// What the mapper keeps of one key frame.
struct KeyFrameRecord {
    // id, point cloud and angular velocity; its frame set is `frameSet`.
    std::shared_ptr<tavirel::mapping::KeyFrame> output;
    std::shared_ptr<FrameSetWrapper> frameSet;
    util::SE3 pose;  // as last seen in the map
};

// The camera rig as the mapper learns it from the first frame sets.
struct MapperRig {
    FrameSetCameras cameras;
    // The depth image is registered to the primary camera (no depth camera
    // of its own).
    bool depthAlignedToPrimary = false;
    // Entry i maps camera i coordinates to primary-camera coordinates.
    std::vector<util::SE3> cameraToPrimary;
    std::shared_ptr<FrameHelperCache> helpers;

    // cameraToPrimary[i], or the identity for a camera the first frame set
    // did not have.
    util::SE3 extrinsic(std::size_t i) const;
};

// The rig's camera-to-primary transforms from the first frame set's tracker
// frames: M_0 · M_i⁻¹ for the IMU-to-camera matrices M.
std::vector<util::SE3> cameraToPrimaryOf(const tracker::FrameSet& frameSet, FrameScratch& scratch);

// A new record of `keyFrame`: cameras adopted into the rig on first sight,
// the frames of its frame set with the motion record of the map (zero
// without), its point cloud and its markers; not yet refreshed. Engine error
// "no depth frame available" for a depth frame without depth image.
KeyFrameRecord buildKeyFrameRecord(const Map& map, const KeyFrame& keyFrame,
                                   const tracker::FrameSet& frameSet, MapperRig& rig,
                                   FrameScratch& scratch);

// Poses, velocities and features of every frame and the key frame's angular
// velocity from its map pose. The map points the primary camera's observations
// name go into `updatedMapPoints`; the positions of the points seen go into
// `positions`.
void refreshKeyFrameRecord(const Map& map, const KeyFrame& keyFrame, const MapperRig& rig,
                           KeyFrameRecord& record, MapPointPositions& positions,
                           DescendingIds& updatedMapPoints);

}  // namespace slam

#endif
