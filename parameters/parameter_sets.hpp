#ifndef TAVIREL_PARAMETERS_PARAMETER_SETS_HPP
#define TAVIREL_PARAMETERS_PARAMETER_SETS_HPP

// Expansion of the built-in parameter sets named under one key of a
// configuration ("parameterSets" or "extendParameterSets").

#include <string>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Applies the sets listed under `key`, in list order, each over what the ones
// before it left. "none" selects nothing; any other name that is no built-in
// set throws std::invalid_argument "Unknown parameter set: NAME" (the sets
// before it stay applied). Without the key nothing happens.
void applyParameterSets(Parameters& parameters, ParameterParser& parser, const std::string& key);

}  // namespace odometry

#endif
