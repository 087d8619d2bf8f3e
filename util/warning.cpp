/*
 * Formats printf-style warnings and writes them to standard error through one helper that takes an
 * occurrence count. The repeated variants first tick their counter and return before touching the
 * variadic arguments when no print is due.
 */
#include "util/warning.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/repeated_warning.hpp"

namespace util {

namespace {

void warnLine(std::size_t count, const char* format, va_list args) {
    // Measuring the length uses up a `va_list`, so it runs on a copy and `args` stays fresh for
    // the real formatting.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "Tavirel WARN: ";
    if (n > 0) {
        // One extra byte for the terminator vsnprintf writes, cut off again below.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
        line += text;
    }
    // Counts 0 (plain warning) and 1 add no suffix; with factor 10, the second print ends in "(10
    // times so far)".
    if (count > 1) {
        if (line.back() == '\n')
            line.pop_back();
        line += " (" + std::to_string(count) + " times so far)";
    }
    if (line.back() != '\n')
        line += '\n';
    // One write per line so that lines from different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    warnLine(0, format, args);
    va_end(args);
}

void warnRepeated(RepeatedWarning& warning, const char* format, ...) {
    if (!warning.tick())
        return;
    va_list args;
    va_start(args, format);
    warnLine(warning.count, format, args);
    va_end(args);
}

void warnRepeated(SharedRepeatedWarning& warning, const char* format, ...) {
    const std::size_t count = warning.tick();
    if (count == 0)
        return;
    va_list args;
    va_start(args, format);
    warnLine(count, format, args);
    va_end(args);
}

}  // namespace util
