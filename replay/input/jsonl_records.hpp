#ifndef TAVIREL_REPLAY_INPUT_JSONL_RECORDS_HPP
#define TAVIREL_REPLAY_INPUT_JSONL_RECORDS_HPP

// Readers of the JSON objects that data.jsonl lines nest: matrices, GNSS
// fixes and poses. A missing key that is read without a presence test, a
// value of the wrong type or a list too short fails with the JSON library's
// errors. Pure functions.

#include <string>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "replay/input/input_sample.hpp"

namespace replay {

// Element [i][j] of nested arrays is row i, column j.
Eigen::Matrix3d parseMatrix3Json(const nlohmann::json& json);

// A GNSS fix: "latitude", "longitude", "altitude"; the ENU position
// covariance from "enuPositionCovariance", else diag(a², a², v²) of
// "accuracy" a (1 when absent) and "verticalAccuracy" v (a when absent);
// "enuOrientation" {"x", "y", "z", "w"} with "enuOrientationVariance" (−1
// when absent) when present.
void parseGnssJson(const nlohmann::json& json, double time, odometry::InputSample::Gnss& gnss);

// Time, "position" and "orientation" of a pose object into `pose` (position
// and orientation zeroed first). False without "position"; false with the
// warning "Invalid position in `NAME` pose." or "Invalid orientation in `NAME`
// pose." when "x" is missing or null; a pose without "orientation" keeps the
// zero orientation.
bool parsePoseJson(const nlohmann::json& json, const std::string& name, tavirel::Pose& pose,
                   double time);

}  // namespace replay

#endif
