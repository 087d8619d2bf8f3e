#ifndef TAVIREL_PARAMETERS_PARAMETER_SET_TABLE_HPP
#define TAVIREL_PARAMETERS_PARAMETER_SET_TABLE_HPP

// Internal to the set expansion: the generated table of built-in sets, each the
// digest of its name and its fixed assignments.

#include <cstddef>

#include "parameters/parameter_digest.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

struct ParameterSetEntry {
    ParameterDigest digest;
    void (*apply)(Parameters& parameters);
};

// The table in its fixed order; `count` receives its length.
const ParameterSetEntry* builtInParameterSets(std::size_t& count);

}  // namespace odometry

#endif
