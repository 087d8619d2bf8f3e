#ifndef TAVIREL_SLAM_REGISTRATION_PARAMETER_READER_HPP
#define TAVIREL_SLAM_REGISTRATION_PARAMETER_READER_HPP

// Reads an element's text parameters: each value parsed with the classic
// locale, a default for those not given, and after the last read an error for
// every name the element does not know (a misspelt parameter would otherwise
// be ignored without a word).

#include <set>
#include <string>

#include "slam/registration/elements.hpp"

namespace registration {

class ParameterReader {
public:
    ParameterReader(std::string element, const Parameters& parameters);

    double number(const std::string& name, double defaultValue);
    int integer(const std::string& name, int defaultValue);
    // "0" or "1".
    bool flag(const std::string& name, bool defaultValue);
    // InvalidParameter for the first given name that no read asked for.
    void finish() const;

private:
    const std::string* find(const std::string& name);

    std::string element;
    const Parameters& parameters;
    std::set<std::string> known;
};

}  // namespace registration

#endif
