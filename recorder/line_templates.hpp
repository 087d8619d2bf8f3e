#ifndef TAVIREL_RECORDER_LINE_TEMPLATES_HPP
#define TAVIREL_RECORDER_LINE_TEMPLATES_HPP

// The fixed-key line kinds of data.jsonl as JSON objects, parsed once when a
// recorder is made. A line job overwrites the values of its template in place
// and writes the whole object, so every line of a kind has the same keys and
// no line builds a new object. Only the recorder's writer thread touches them.

#include <nlohmann/json.hpp>

#include "tavirel/types.hpp"

namespace recorder {

struct LineTemplates {
    LineTemplates();

    nlohmann::json version;
    nlohmann::json gyroscope;
    nlohmann::json accelerometer;
    nlohmann::json magnetometer;
    nlohmann::json worldMagneticField;
    nlohmann::json gnssWithAccuracy;
    nlohmann::json gnssWithOrientation;
    nlohmann::json altitude;
    nlohmann::json speed;
    nlohmann::json vpsPoints;
    nlohmann::json vpsWgs;
    nlohmann::json externalVelocity;
    nlohmann::json pose;
    nlohmann::json poseWgs;
    // The inner object of an external-pose line; the line holds a copy of it
    // under "externalPose" next to "time".
    nlohmann::json externalPose;
    // Frames lines: the line, the kept image and depth camera objects that
    // carry their keys from line to line, and the intrinsics object.
    nlohmann::json frames;
    nlohmann::json image;
    nlohmann::json depth;
    nlohmann::json cameraParameters;
};

// In-place writers of the value forms of the recording: a 3x3 matrix as three
// rows of three numbers, a vector as [x, y, z] or {"x", "y", "z"}, a public
// quaternion as {"w", "x", "y", "z"}. The target keeps its other members.
void setMatrix3(nlohmann::json& target, const tavirel::Matrix3x3& matrix);
void setArray3(nlohmann::json& target, double x, double y, double z);
void setVectorObject(nlohmann::json& target, const tavirel::Vector3d& vector);
void setQuaternionObject(nlohmann::json& target, const tavirel::Quaternion& quaternion);

}  // namespace recorder

#endif
