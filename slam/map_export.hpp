#ifndef TAVIREL_SLAM_MAP_EXPORT_HPP
#define TAVIREL_SLAM_MAP_EXPORT_HPP

// Saving a map by file name (the binary map file or a point-cloud text
// export), the text exports themselves and the debug map JSON. Called at
// shut-down by the SLAM drivers on the thread that owns the map.
//
// Exports write world coordinates: a key frame's cloud point p becomes
// R·p + t (double precision) and its normal R·n (single precision) for the key
// frame's pose (R, t). They list the key frames' point clouds, or the map
// points when asked for a sparse export or when no key frame has a cloud.
// Files are written to a temporary file in the same folder, flushed and
// closed, and renamed over the target only when everything was written.

#include <ostream>
#include <string>

#include <Eigen/Core>

#include "slam/map.hpp"

namespace slam {

enum class MapTextFormat : int { kPcd = 0, kCsv = 1, kPly = 2 };

// By the name's ending: ".csv", ".ply", ".pcd" (sparse when the name ends in
// ".sparse." and three more characters); "._": NAME.pcd and NAME.bin (the
// binary map without point clouds); anything else the binary map with point
// clouds. Engine errors "failed to open %s for writing", "failed to write
// map"; internal check kCheckSaveMapEmptyPath for an empty path.
void saveMap(const Map& map, const std::string& path);

// One text export at `path`; format 0 PCD, 1 CSV, 2 PLY, any other value the
// engine error "Unkown text format!".
void exportMapText(const Map& map, const std::string& path, int format, bool sparse);

// False when the stream failed. A cloud without colours in an export with
// colour columns writes 0 0 0; fewer normals or colours than points where the
// file has those columns is std::out_of_range "invalid vector subscript".
bool writeMapCsv(const Map& map, bool sparse, std::ostream& out);
bool writeMapPcd(const Map& map, bool sparse, std::ostream& out);
bool writeMapPly(const Map& map, bool sparse, std::ostream& out);

// One compact JSON object per key frame and line, keys sorted: the pose
// pose ∘ cameraMatrix ∘ outputTransform⁻¹ as "position" and "orientation",
// "id", "time" and, with loop-closure links, "loopClosureIds" and
// "loopClosureLinkColors" (weight w as #RRGGBB with red (1 − w)·255 and green
// w·255). A file that cannot be opened or written is a warning.
void writeDebugMapJson(const Map& map, const Eigen::Matrix4d& outputTransform,
                       const Eigen::Matrix4d& cameraMatrix, const std::string& path);

}  // namespace slam

#endif
