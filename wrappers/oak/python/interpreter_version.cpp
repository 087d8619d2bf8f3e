/*
 * Compares version texts as a prefix plus the one character after it, without parsing numbers.
 */
#include "interpreter_version.hpp"

#include <Python.h>

#include <cctype>

namespace tavirel {
namespace python {

std::string compiledPythonVersion() {
    return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

bool interpreterVersionMatches(const std::string& compiledVersion,
                               const std::string& interpreterVersion) {
    // An empty prefix would match every interpreter, so it is refused.
    if (compiledVersion.empty() ||
        interpreterVersion.compare(0, compiledVersion.size(), compiledVersion) != 0) {
        return false;
    }
    if (interpreterVersion.size() == compiledVersion.size())
        return true;
    // std::isdigit is undefined for negative values, hence the unsigned cast.
    const unsigned char next =
        static_cast<unsigned char>(interpreterVersion[compiledVersion.size()]);
    return !std::isdigit(next);
}

}  // namespace python
}  // namespace tavirel
