/*
 * Formats printf-style messages into a fixed buffer and turns them into exceptions or lines on
 * standard error. The variadic functions collect their arguments and hand them to formatBounded,
 * so the length limit is kept in one place; the prefixes are added afterwards and do not count
 * towards it.
 */
#include "util/error.hpp"

#include <cstdarg>
#include <cstdio>

namespace util {

const char* const kVectorSubscriptMessage = "invalid vector subscript";
const char* const kMapKeyMessage = "invalid map<K, T> key";
const char* const kUnorderedMapKeyMessage = "invalid unordered_map<K, T> key";

namespace {

std::string formatBounded(const char* format, va_list args) {
    char buffer[kErrorMessageBufferSize];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    // A negative count is a formatting failure, after which the buffer must not be read. A count
    // of 256 or more only means that the text was cut to 255 bytes.
    if (n < 0)
        return std::string();
    return std::string(buffer);
}

}  // namespace

std::string formatErrorMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatBounded(format, args);
    va_end(args);
    return text;
}

void throwError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatBounded(format, args);
    va_end(args);
    throw std::runtime_error("Tavirel error: " + text);
}

void throwInternalError(int checkId) {
    throw std::runtime_error("Tavirel error: x:" + std::to_string(checkId));
}

void throwHostError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatBounded(format, args);
    va_end(args);
    std::fprintf(stderr, "Tavirel ERROR: %s\n", text.c_str());
    throw std::runtime_error("Tavirel " + text);
}

void printError(const std::string& text) {
    // An engine error already says it is one.
    static const std::string kEnginePrefix = "Tavirel error: ";
    // compare stops at the end of a shorter text, which then counts as unprefixed.
    const bool prefixed = text.compare(0, kEnginePrefix.size(), kEnginePrefix) == 0;
    std::fprintf(stderr, "Tavirel ERROR: %s\n",
                 text.c_str() + (prefixed ? kEnginePrefix.size() : 0));
}

void throwOutOfRange(const char* message) {
    throw std::out_of_range(message);
}

}  // namespace util
