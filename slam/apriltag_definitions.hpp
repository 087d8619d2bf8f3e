#ifndef TAVIREL_SLAM_APRILTAG_DEFINITIONS_HPP
#define TAVIREL_SLAM_APRILTAG_DEFINITIONS_HPP

// Definitions of AprilTag markers with a known placement, read from a JSON
// file named in the SLAM configuration: an array of objects with "id",
// "tagToWorld" (4 rows of 4 numbers, a rigid transform), "size" (metres) and
// "family". Read once by the marker component when it is made.

#include <cstdint>
#include <string>
#include <vector>

#include "util/se3.hpp"

namespace slam {

struct AprilTagDefinition {
    std::int32_t id = 0;
    float size = 0;
    std::string family;
    util::SE3 tagToWorld;  // marker coordinates to world coordinates
};

// Appends the file's definitions in file order; an element that fails adds
// nothing, the ones before it stay. Engine errors: "Cannot open file: %s",
// "Json has no key: %s", "AprilTag with id=%d is defined multiple times in
// %s", "AprilTag with id=%d has invalid invalid tagToWorld transformation
// matrix!" and, for a root that is no array or an element that is no object
// or lacks a valid "id", "size" or "family", a message naming the element and
// the file; the JSON library's parse error for a syntax error; internal checks
// kCheckAprilTagMatrixRows and kCheckAprilTagMatrixColumns for a tagToWorld of
// another shape.
void loadAprilTagDefinitions(std::vector<AprilTagDefinition>& definitions, const std::string& path);

}  // namespace slam

#endif
