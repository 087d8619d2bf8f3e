#ifndef TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CONSTRUCTION_HPP
#define TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CONSTRUCTION_HPP

// How a new map point enters the map from one key point of one camera: it
// takes the next id of the caller's counter, its position in the world, every
// descriptor of the key point with the viewing direction and scale it was
// seen at, and the key frame's observation, which the caller completes
// (depth, useDepth, key-point references). Shared by the triangulator and the
// epipolar search; called on their thread.

#include <cstddef>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map.hpp"
#include "slam/map_records.hpp"
#include "util/se3.hpp"

namespace slam {

// Camera coordinates to the map's world: key-frame pose ∘ inverse(camera pose).
util::SE3 cameraToWorld(const KeyFrame& keyFrame, const Camera& camera);

// The key-point record of a descriptor seen `distance` metres away at pyramid
// `level`: ln(s^level · distance / focalLength) with s = slam.orbScaleFactor,
// and the unit direction from the camera centre to the point (zero when the
// point sits at the centre).
DescriptorObservationBase descriptorRecord(const odometry::ParametersSlam& parameters,
                                           const Eigen::Vector3f& direction, int level,
                                           double distance, float focalLength);

// A map point at `pointInCamera` (coordinates of `camera` of `keyFrame`) with
// id *idCounter (the counter moves on), the descriptors of key point
// `keyPoint` of `keyPoints`, and the key frame's observation of it, returned
// for the caller to complete.
MapPointObservation& createMapPoint(Map& map, int* idCounter,
                                    const odometry::Parameters& parameters,
                                    const KeyFrame& keyFrame, const Camera& camera,
                                    const Eigen::Vector3d& pointInCamera,
                                    const SingleCameraDescriptorSource& keyPoints,
                                    std::size_t keyPoint, float focalLength);

}  // namespace slam

#endif
