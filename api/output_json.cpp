/*
 * Builds the JSON text of one output in a single pass over a tree. Extension members go in first
 * and the fixed members are assigned over them, so the output's own values win when names clash. A
 * global pose becomes a nested object, present only when the output has one.
 */
#include "api/output_json.hpp"

#include <nlohmann/json.hpp>

#include "parameters/json_helpers.hpp"
#include "util/error.hpp"

namespace api {
namespace {

const char* statusName(tavirel::TrackingStatus status) {
    switch (status) {
        case tavirel::TrackingStatus::INIT:
            return "INIT";
        case tavirel::TrackingStatus::TRACKING:
            return "TRACKING";
        case tavirel::TrackingStatus::LOST_TRACKING:
            return "LOST_TRACKING";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. Leaving
    // out a default case lets compilers warn when a new status isn't handled.
    util::throwError("invalid tracking status");
}

nlohmann::json globalPoseToJson(const tavirel::GnssVioOutput& global) {
    nlohmann::json object = nlohmann::json::object();
    nlohmann::json coordinates = nlohmann::json::object();
    coordinates["latitude"] = global.coordinates.latitude;
    coordinates["longitude"] = global.coordinates.longitude;
    coordinates["altitude"] = global.coordinates.altitude;
    object["coordinates"] = std::move(coordinates);
    object["orientation"] = quaternionToJson(global.orientation);
    object["velocity"] = vector3ToJson(global.velocity);
    object["enuPositionCovariance"] = matrix3x3ToJson(global.enuPositionCovariance);
    object["velocityCovariance"] = matrix3x3ToJson(global.velocityCovariance);
    return object;
}

}  // namespace

std::string outputToJson(const InternalAPI::Output& output) {
    nlohmann::json root = nlohmann::json::object();
    if (!output.extrasJson.empty()) {
        // With exceptions off, malformed text yields a discarded value, which is not an object, so
        // the check below catches it as well as valid arrays or numbers.
        nlohmann::json extras = nlohmann::json::parse(output.extrasJson, nullptr,
                                                      /*allow_exceptions=*/false,
                                                      /*ignore_comments=*/false);
        if (!extras.is_object())
            util::throwError("invalid output JSON extension text");
        for (auto& member : extras.items())
            root[member.key()] = std::move(member.value());
    }
    // Assignment replaces an extension member of the same name: extension text {"time": 0, "x": 1}
    // with a pose time of 2.5 gives "time": 2.5 and keeps "x".
    root["time"] = output.pose.time;
    root["position"] = vector3ToJson(output.pose.position);
    root["orientation"] = quaternionToJson(output.pose.orientation);
    root["velocity"] = vector3ToJson(output.velocity);
    root["angularVelocity"] = vector3ToJson(output.angularVelocity);
    root["acceleration"] = vector3ToJson(output.acceleration);
    root["status"] = statusName(output.status);
    if (output.globalPose)
        root["globalPose"] = globalPoseToJson(*output.globalPose);
    return root.dump(-1, ' ', /*ensure_ascii=*/false);
}

}  // namespace api
