#ifndef TAVIREL_SLAM_MAP_FILE_CHECKS_HPP
#define TAVIREL_SLAM_MAP_FILE_CHECKS_HPP

// Internal-check numbers of the map file, its exports and the AprilTag
// definitions reader ("Tavirel error: x:N"). Their values are fixed by the
// messages stored maps and callers already know; they belong with the
// engine's table in util/check_ids.hpp and sit here only until that table is
// next rebuilt anyway.

namespace slam {

constexpr int kCheckMapWriteCameraModel = 267;          // a camera written without model
constexpr int kCheckMapWriteObservedPoint = 303;        // an observation of a missing map point
constexpr int kCheckMapWriteNormalCount = 325;          // a cloud with normals not one per point
constexpr int kCheckMapWriteColorCount = 334;           // a cloud with colours not one per point
constexpr int kCheckMapReadDescriptorIndex = 392;       // a descriptor table index read twice
constexpr int kCheckMapReadMapPointId = 402;            // a map point id read twice
constexpr int kCheckMapReadDescriptorZero = 409;        // a map point naming descriptor index 0
constexpr int kCheckMapReadParameterCount = 432;        // a camera of more than 99 parameters
constexpr int kCheckMapReadKeyFrameZero = 452;          // a key frame of id 0
constexpr int kCheckMapReadObservationKeyPoints = 475;  // an observation without key points
constexpr int kCheckMapReadNormalCount = 510;     // a cloud's normal count not its point count
constexpr int kCheckMapReadColorCount = 517;      // a cloud's colour count not its point count
constexpr int kCheckSaveMapEmptyPath = 844;       // a map saved to an empty path
constexpr int kCheckAprilTagMatrixRows = 825;     // a tagToWorld without 4 rows
constexpr int kCheckAprilTagMatrixColumns = 830;  // a tagToWorld row without 4 numbers

}  // namespace slam

#endif
