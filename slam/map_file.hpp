#ifndef TAVIREL_SLAM_MAP_FILE_HPP
#define TAVIREL_SLAM_MAP_FILE_HPP

// The binary map file: a version string, the descriptor table, map points,
// cameras and key frames with their links, observations, point clouds and
// pose-sample markers, in native little-endian form without alignment or
// section markers. Written at shut-down and read at start-up to localise
// against a stored map; called by the thread that owns the map.
//
// The file is input from disk and is checked before it is trusted: reading
// stops at the first failed read, the version length, every count and the
// descriptor size are bounded (a count can never promise more items than the
// rest of the file holds), and after reading every reference is checked (the
// observed map points, previous key frames, link ends, the cameras of the key
// points). Loaded cameras and the cameras of loaded key points get ids of at
// least 1000000, so that they never meet the live cameras of a running map.

#include <istream>
#include <ostream>
#include <string>

#include "slam/map.hpp"

namespace slam {

// The version the writer writes and the reader expects.
extern const char* const kMapFileVersion;  // "1.38.3"

// False when the stream has failed. Odometry links are written by their
// relative pose and statistics whatever their kind; loop-closure weights and
// word 4 of the descriptor key points are not stored.
bool writeMap(const Map& map, std::ostream& out, bool withPointClouds);

// Empties the map and reads it from the stream. False when a read fails, a
// count exceeds its bound or a reference dangles; the map is then left empty.
// A version other than kMapFileVersion is the engine error "Binary map version
// (%s) must be the same as the SDK version (%s)" unless `ignoreVersion`.
bool readMap(Map& map, std::istream& in, bool ignoreVersion);

// Reads the file at `path`: "failed to open %s for reading" or "failed to read
// map from %s" as engine errors.
void loadMap(Map& map, const std::string& path, bool ignoreVersion);

}  // namespace slam

#endif
