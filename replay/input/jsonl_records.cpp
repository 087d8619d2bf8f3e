/*
 * Turns already parsed JSON objects into matrices, GNSS fixes and poses, writing into structures
 * the caller owns. Optional keys are tested with contains first, while the rest are read with at,
 * which throws. An error can therefore leave a fix or pose partly filled. The time comes from the
 * caller and is not looked up in the object.
 */
#include "replay/input/jsonl_records.hpp"

#include "util/warning.hpp"

namespace replay {

using nlohmann::json;

namespace {

// The contains test must come first, because at throws on a missing key. A value that is not an
// object also gives false, so a null "position" ends in the caller's warning instead of an
// exception.
bool hasNonNull(const json& object, const char* key) {
    return object.contains(key) && !object.at(key).is_null();
}

}  // namespace

Eigen::Matrix3d parseMatrix3Json(const json& value) {
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m(i, j) = value.at(i).at(j).get<double>();
    }
    return m;
}

void parseGnssJson(const json& value, double time, odometry::InputSample::Gnss& gnss) {
    gnss.time = time;
    if (value.contains("enuPositionCovariance")) {
        gnss.enuPositionCovariance = parseMatrix3Json(value.at("enuPositionCovariance"));
    } else {
        const double accuracy =
            value.contains("accuracy") ? value.at("accuracy").get<double>() : 1.0;
        const double vertical = value.contains("verticalAccuracy")
                                    ? value.at("verticalAccuracy").get<double>()
                                    : accuracy;
        // Accuracies are standard deviations and the covariance needs their squares: accuracy 2
        // with verticalAccuracy 3 gives diag(4, 4, 9).
        gnss.enuPositionCovariance =
            Eigen::Vector3d(accuracy * accuracy, accuracy * accuracy, vertical * vertical)
                .asDiagonal();
    }
    gnss.latitude = value.at("latitude").get<double>();
    gnss.longitude = value.at("longitude").get<double>();
    gnss.altitude = value.at("altitude").get<double>();
    gnss.hasOrientation = false;
    // Starts from the identity rotation; hasOrientation, not this value, tells whether the
    // recording gave one.
    gnss.orientation = tavirel::Quaternion{0.0, 0.0, 0.0, 1.0};
    gnss.orientationVariance = -1.0;
    if (value.contains("enuOrientation")) {
        const json& q = value.at("enuOrientation");
        gnss.orientation.x = q.at("x").get<double>();
        gnss.orientation.y = q.at("y").get<double>();
        gnss.orientation.z = q.at("z").get<double>();
        gnss.orientation.w = q.at("w").get<double>();
        gnss.hasOrientation = true;
        if (value.contains("enuOrientationVariance"))
            gnss.orientationVariance = value.at("enuOrientationVariance").get<double>();
    }
}

bool parsePoseJson(const json& value, const std::string& name, tavirel::Pose& pose, double time) {
    pose.time = time;
    pose.position = tavirel::Vector3d{};
    pose.orientation = tavirel::Quaternion{};
    if (!value.contains("position"))
        return false;
    const json& position = value.at("position");
    if (!hasNonNull(position, "x")) {
        util::warn("Invalid position in `%s` pose.", name.c_str());
        return false;
    }
    pose.position.x = position.at("x").get<double>();
    pose.position.y = position.at("y").get<double>();
    pose.position.z = position.at("z").get<double>();
    if (!value.contains("orientation"))
        return true;
    const json& orientation = value.at("orientation");
    // Only "x" is tested, so a null "y" throws. On this failure the position read above stays in
    // the pose.
    if (!hasNonNull(orientation, "x")) {
        util::warn("Invalid orientation in `%s` pose.", name.c_str());
        return false;
    }
    pose.orientation.x = orientation.at("x").get<double>();
    pose.orientation.y = orientation.at("y").get<double>();
    pose.orientation.z = orientation.at("z").get<double>();
    pose.orientation.w = orientation.at("w").get<double>();
    return true;
}

}  // namespace replay
