#ifndef TAVIREL_API_OUTPUT_JSON_HPP
#define TAVIREL_API_OUTPUT_JSON_HPP

// The JSON text of one VIO output (VioOutput::asJson and the output lines of
// a recording): one compact object, keys in ascending byte order, numbers as
// floating-point values, non-finite numbers as null. Stateless; any thread.

#include <string>

#include "api/internal_api.hpp"

namespace api {

// The members of the output's extension text, then "acceleration",
// "angularVelocity", "orientation", "position", "status", "time", "velocity"
// and, with a global pose, "globalPose". A status outside 0 to 2 fails with
// "Tavirel error: invalid tracking status"; an extension text that is not a
// JSON object fails with an engine error.
std::string outputToJson(const InternalAPI::Output& output);

}  // namespace api

#endif
