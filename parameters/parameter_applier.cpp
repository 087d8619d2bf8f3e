/*
 * Fills a parameter record from JSON or YAML text: each call loads a fresh parser, applies its
 * values to the record, then checks for unused entries.
 */
#include "parameters/parameter_applier.hpp"

#include "parameters/parameter_field_readers.hpp"
#include "parameters/parameter_sets.hpp"

namespace odometry {

void applyParameters(Parameters& parameters, ParameterParser& parser) {
    applyParameterSets(parameters, parser, "parameterSets");
    applyParameterSets(parameters, parser, "extendParameterSets");
    // Runs last, so a field given by name overwrites what the sets gave it.
    applyParameterFields(parameters, parser);
}

namespace {

template <class Fill>
void configure(Parameters& parameters, std::istream& stream, Fill fill) {
    ParameterParser parser;
    fill(parser, stream);
    applyParameters(parameters, parser);
    // Must follow the applying step, whose reads mark entries used.
    parser.checkAllUsed();
}

}  // namespace

void parseParametersJson(Parameters& parameters, std::istream& stream) {
    configure(parameters, stream, [](ParameterParser& p, std::istream& s) { p.parseJson(s); });
}

void parseParametersYaml(Parameters& parameters, std::istream& stream) {
    configure(parameters, stream, [](ParameterParser& p, std::istream& s) { p.parseYaml(s); });
}

}  // namespace odometry
