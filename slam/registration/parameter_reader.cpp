/*
 * Converts an element's text parameters into numbers and flags, with errors that name both the
 * element and the parameter. The typed reads go through find, which records the requested name in
 * known, and finish compares the given names with that record, so it has to come after the last
 * read.
 */
#include "slam/registration/parameter_reader.hpp"

#include <locale>
#include <sstream>
#include <utility>

namespace registration {
namespace {

template <class T>
T parse(const std::string& element, const std::string& name, const std::string& text) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    T value{};
    stream >> value;
    // The whole text must be one value: "5 " passes, while an empty text, "5x" or, for an int,
    // "0.5" throws.
    if (stream.fail() || !(stream >> std::ws).eof())
        throw InvalidParameter(element + ": invalid value \"" + text + "\" of parameter " + name);
    return value;
}

}  // namespace

// The map is held by reference, so the caller's parameters must outlive the reader.
ParameterReader::ParameterReader(std::string element, const Parameters& parameters)
    : element(std::move(element)), parameters(parameters) {}

const std::string* ParameterReader::find(const std::string& name) {
    // Recorded even when the parameter is absent, which does no harm: finish looks only at given
    // names.
    known.insert(name);
    auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : &it->second;
}

double ParameterReader::number(const std::string& name, double defaultValue) {
    const std::string* text = find(name);
    return text == nullptr ? defaultValue : parse<double>(element, name, *text);
}

int ParameterReader::integer(const std::string& name, int defaultValue) {
    const std::string* text = find(name);
    return text == nullptr ? defaultValue : parse<int>(element, name, *text);
}

bool ParameterReader::flag(const std::string& name, bool defaultValue) {
    const std::string* text = find(name);
    if (text == nullptr)
        return defaultValue;
    if (*text == "0" || *text == "1")
        return *text == "1";
    throw InvalidParameter(element + ": invalid value \"" + *text + "\" of parameter " + name);
}

void ParameterReader::finish() const {
    for (const auto& entry : parameters)
        if (known.count(entry.first) == 0)
            throw InvalidParameter(element + ": unknown parameter " + entry.first);
}

}  // namespace registration
