#ifndef TAVIREL_PARAMETERS_COMMAND_LINE_OPTION_READERS_HPP
#define TAVIREL_PARAMETERS_COMMAND_LINE_OPTION_READERS_HPP

// Internal to the option reader: reading one option by a digest of its name.
// Used by the generated CommandLineOptions::parse.

#include <cstddef>
#include <string>

#include "parameters/parameter_digest.hpp"
#include "parameters/parameter_parser.hpp"

// Replaces `field` with the value given under `digest`, when one was given.
template <class T>
void readOption(ParameterParser& parser, const ParameterDigest& digest, T& field) {
    if (parser.hasDigest(digest))
        field = parser.getByDigest<T>(digest);
}

// Enumerated option: the text given under `digest`, upper-cased, selects the
// position of the first member whose digest it matches; no match throws
// std::invalid_argument "Unknown parameter for NAME: VALUE".
void readEnumOption(ParameterParser& parser, const ParameterDigest& digest,
                    const ParameterDigest* members, std::size_t count, int& field);

#endif
