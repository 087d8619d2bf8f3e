#ifndef TAVIREL_PARAMETERS_PARAMETER_FIELD_READERS_HPP
#define TAVIREL_PARAMETERS_PARAMETER_FIELD_READERS_HPP

// Internal to the applier: reading one field by its name digest. Used by the
// generated field pass (parameter_field_table.cpp).

#include <cstddef>
#include <stdexcept>
#include <string>

#include "parameters/parameter_digest.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "util/string_utils.hpp"

namespace odometry {

// Replaces `field` with the value given under `digest`, when one was given.
template <class T>
void readField(ParameterParser& parser, const ParameterDigest& digest, T& field) {
    if (parser.hasDigest(digest))
        field = parser.getByDigest<T>(digest);
}

// Enumerated field: the text given under `digest`, upper-cased, selects the
// position of the first allowed value whose digest it matches.
inline void readEnumField(ParameterParser& parser, const ParameterDigest& digest,
                          const ParameterDigest* values, std::size_t count, int& field) {
    if (!parser.hasDigest(digest))
        return;
    const std::string value = util::toUpper(parser.getByDigest<std::string>(digest));
    for (std::size_t i = 0; i < count; ++i) {
        if (parameterNameMatches(values[i], value)) {
            field = static_cast<int>(i);
            return;
        }
    }
    throw std::invalid_argument("Unknown parameter for " + *parser.findByDigest(digest) + ": " +
                                value);
}

// The generated pass over every field of the three groups, with the
// deprecation warnings at their places.
void applyParameterFields(Parameters& parameters, ParameterParser& parser);

}  // namespace odometry

#endif
