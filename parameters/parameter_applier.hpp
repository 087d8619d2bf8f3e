#ifndef TAVIREL_PARAMETERS_PARAMETER_APPLIER_HPP
#define TAVIREL_PARAMETERS_PARAMETER_APPLIER_HPP

// Carries the values of a filled ParameterParser into odometry::Parameters:
// the parameter sets under "parameterSets", then under "extendParameterSets",
// then every field of the odometry, tracker and SLAM groups in declaration
// order, each found by the digest of its name. Runs on the caller's thread.

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Throws std::invalid_argument "Unknown parameter for NAME: VALUE" for an
// enumerated value that is not allowed; every other exception of the parser or
// of the set expansion passes unchanged. Fields before the failing one keep
// their new values.
void applyParameters(Parameters& parameters, ParameterParser& parser);

}  // namespace odometry

#endif
