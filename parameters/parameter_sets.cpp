/*
 * Turns the list under a key into calls of the table's apply functions, matching each requested
 * name against digests because the table holds no plain names.
 */
#include "parameters/parameter_sets.hpp"

#include <stdexcept>
#include <vector>

#include "parameters/parameter_set_table.hpp"

namespace odometry {

void applyParameterSets(Parameters& parameters, ParameterParser& parser, const std::string& key) {
    if (!parser.has(key))
        return;
    std::size_t count = 0;
    const ParameterSetEntry* sets = builtInParameterSets(count);
    // Reading the list through get also marks the key used, so a later checkAllUsed accepts it.
    for (const std::string& name : parser.get<std::vector<std::string>>(key)) {
        bool known = name == "none";
        for (std::size_t i = 0; i < count; ++i) {
            if (parameterNameMatches(sets[i].digest, name)) {
                sets[i].apply(parameters);
                known = true;
            }
        }
        if (!known)
            throw std::invalid_argument("Unknown parameter set: " + name);
    }
}

}  // namespace odometry
