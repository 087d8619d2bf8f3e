/*
 * Builds the JSON skeletons that the line jobs fill in, and provides the setters for their nested
 * values. The constructor parses each skeleton from literal text; a job then assigns numbers into
 * it, through the setters for matrices, vectors and quaternions, and has the whole object written.
 * The objects keep their values between jobs, so a job has to overwrite each value that must not
 * be repeated from the line before.
 */
#include "recorder/line_templates.hpp"

namespace recorder {

using nlohmann::json;

// Neighbouring string literals join into one JSON text before parsing. Some skeletons are parts
// rather than lines and so have no "time": externalPose, the image and depth objects that go into
// the "frames" array, and cameraParameters, which goes into an image object. A malformed literal
// would throw here and stop the recorder from being made.
LineTemplates::LineTemplates()
    : version(json::parse(R"({"version":"1.0.0"})")),
      gyroscope(
          json::parse(R"({"time":0.0,"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]}})")),
      accelerometer(
          json::parse(R"({"time":0.0,"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]}})")),
      magnetometer(
          json::parse(R"({"time":0.0,"sensor":{"type":"magnetometer","values":[0.0,0.0,0.0]}})")),
      worldMagneticField(
          json::parse(R"({"time":0.0,"worldMagneticField":{"vector":[0.0,0.0,0.0]}})")),
      gnssWithAccuracy(json::parse(
          R"({"time":0.0,"gps":{"latitude":0.0,"longitude":0.0,"altitude":0.0,"accuracy":0.0,)"
          R"("enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]}})")),
      gnssWithOrientation(
          json::parse(R"({"time":0.0,"gps":{"latitude":0.0,"longitude":0.0,"altitude":0.0,)"
                      R"("enuOrientation":{"x":0.0,"y":0.0,"z":0.0,"w":0.0},)"
                      R"("enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
                      R"("enuOrientationVariance":0.0}})")),
      altitude(json::parse(R"({"time":0.0,"sensor":{"type":"altitude","values":[0.0]}})")),
      speed(json::parse(R"({"time":0.0,"sensor":{"type":"speed","values":[0.0],"variance":0.0}})")),
      vpsPoints(json::parse(R"({"time":0.0,"vps":{"cameraInd":0,"rays":[],"points":[]}})")),
      vpsWgs(json::parse(R"({"time":0.0,"vps":{"cameraInd":0,"rays":[],"latLonAlt":[]}})")),
      externalVelocity(
          json::parse(R"({"time":0.0,"externalVelocity":{"velocity":{"x":0.0,"y":0.0,"z":0.0},)"
                      R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]}})")),
      pose(json::parse(R"({"time":0.0,"pose":{"name":"","position":{"x":0.0,"y":0.0,"z":0.0},)"
                       R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}}})")),
      poseWgs(json::parse(
          R"({"time":0.0,"pose":{"name":"","latitude":0.0,"longitude":0.0,"altitude":0.0,)"
          R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
          R"("enuOrientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}}})")),
      externalPose(json::parse(
          R"({"position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
          R"("positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
          R"("orientationVariance":-1.0})")),
      frames(json::parse(R"({"time":0.0,"number":0,"frames":[]})")),
      image(json::parse(R"({"cameraInd":0})")),
      depth(json::parse(R"({"aligned":false,"cameraInd":0,"colorFormat":"","depthScale":0.0,)"
                        R"("features":[],"height":0,"width":0})")),
      cameraParameters(json::parse(R"({"focalLengthX":0.0,"focalLengthY":0.0,)"
                                   R"("principalPointX":0.0,"principalPointY":0.0})")) {}

// Element [r][c] of the matrix goes to position c of row r. The templates already hold three rows
// of three numbers, so this replaces values without growing the arrays.
void setMatrix3(json& target, const tavirel::Matrix3x3& matrix) {
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            target[r][c] = matrix[r][c];
}

// Writes by position, so the target must be an array (or null, which the library turns into one);
// on an object the access throws.
void setArray3(json& target, double x, double y, double z) {
    target[0] = x;
    target[1] = y;
    target[2] = z;
}

// Writes by key, so the target must be an object or null. Passing one of the array-form vectors,
// such as the "values" of a sensor line, would throw.
void setVectorObject(json& target, const tavirel::Vector3d& vector) {
    target["x"] = vector.x;
    target["y"] = vector.y;
    target["z"] = vector.z;
}

// The order of these assignments has no effect on the written line, because the library keeps
// object keys sorted.
void setQuaternionObject(json& target, const tavirel::Quaternion& quaternion) {
    target["w"] = quaternion.w;
    target["x"] = quaternion.x;
    target["y"] = quaternion.y;
    target["z"] = quaternion.z;
}

}  // namespace recorder
