/*
 * Turns a failed internal check into a message on standard error followed by a std::runtime_error,
 * and builds std::strings from printf-style arguments.
 */
#include "rigcal/assert.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace rigcal {

void reportAssertionFailure(const char* expression, const char* function, const char* file,
                            int line) {
    std::fprintf(stderr, "***** Assertion (%s) failed in %s:\n%s:%d:\n", expression, function, file,
                 line);
    std::fflush(stderr);
    throw std::runtime_error(std::string("Tavirel Assertion (") + expression + ") failed in " +
                             function + " at " + file + ":" + std::to_string(line));
}

}  // namespace rigcal

namespace tavirel {
namespace calibration {

std::string format(const char* formatText, ...) {
    va_list arguments;
    va_start(arguments, formatText);
    // A va_list is used up by the call that reads it, so the measuring pass takes a copy and the
    // writing pass keeps the original.
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, formatText, copy);
    va_end(copy);
    if (length < 0) {
        va_end(arguments);
        RIGCAL_ASSERT(length >= 0);
    }
    // vsnprintf returns the length without the terminating zero but writes one, hence the extra
    // char.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), formatText, arguments);
    va_end(arguments);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace calibration
}  // namespace tavirel
