#ifndef TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_CACHE_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_CACHE_HPP

// The visual phase's two cache files, which let a repeated run skip corner
// detection and the RANSAC pose search: the corners (then the rejected
// corners) of every image, and the initial pose of every image. Binary,
// little-endian as in memory, without header or version:
//   count            uint64
//   key              frame_time int64, camera_index uint64
//   2-vector list    count, then x and y of each vector as doubles
//   int32 list       count, then the values
//   double list      count, then the values
//   rigid transform  translation x, y, z, then quaternion x, y, z, w (doubles)
// A corner map is a count, then per entry (in the map's own order) the key,
// positions, ids and radii; the pose map a count, then per entry in key order
// the key, T_w_c, inlier_count (uint64) and projected_corners.
//
// Reading clears the map first and keeps the entries read before a failure.
// A short read raises the archive's "Failed to read N bytes from input
// stream! Read M" naming the element being read, and a short write "Failed
// to write N bytes to output stream! Wrote M". A stored count is never
// trusted for an allocation beyond the bytes left in the stream. Calling
// thread only.

#include <istream>
#include <map>
#include <ostream>

#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

// File names in the cache folder.
constexpr const char* kDetectedCornersFile = "detected_corners.cereal";
constexpr const char* kInitPosesFile = "init_poses.cereal";

void writeCornerMaps(std::ostream& out, const CornerMap& corners, const CornerMap& rejected);
void readCornerMaps(std::istream& in, CornerMap& corners, CornerMap& rejected);

void writeInitPoses(std::ostream& out, const InitPoseMap& poses);
// The quaternion read is made a unit one by the pose type; one of norm below
// 1e-10 fails (calibration tool error convention).
void readInitPoses(std::istream& in, InitPoseMap& poses);

}  // namespace rigcal

#endif
