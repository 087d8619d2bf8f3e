#ifndef TAVIREL_PARAMETERS_PARAMETERS_HPP
#define TAVIREL_PARAMETERS_PARAMETERS_HPP

// The engine's configuration record odometry::Parameters and the two stream
// entry points that configure it. The record itself (odometry::Parameters with
// its groups odometry::ParametersOdometry, odometry::ParametersTracker and
// odometry::ParametersSlam) is generated from parameters/parameter_definitions.txt;
// see the generated parameters/parameter_record.hpp for every field with its
// default.

#include <istream>

#include "parameters/parameter_record.hpp"

namespace odometry {

// Configure `parameters` from one JSON object of string values, or from one
// YAML mapping: the sets under "parameterSets", then under "extendParameterSets",
// then the explicit values, then the unused-key check. Errors are thrown
// unchanged (std::invalid_argument, std::runtime_error, yaml-cpp's exceptions);
// the record may then be partly updated.
void parseParametersJson(Parameters& parameters, std::istream& stream);
void parseParametersYaml(Parameters& parameters, std::istream& stream);

}  // namespace odometry

#endif
