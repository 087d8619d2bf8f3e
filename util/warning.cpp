#include "util/warning.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace util {

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "Tavirel WARN: ";
    if (n > 0) {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
        line += text;
    }
    va_end(args);
    if (line.back() != '\n') line += '\n';
    // One write per line so that lines from different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace util
