#ifndef TAVIREL_UTIL_ERROR_HPP
#define TAVIREL_UTIL_ERROR_HPP

// The engine's error conventions, shared by every subsystem:
// - engine errors: std::runtime_error "Tavirel error: " + a printf-style text
//   formatted into a 256-byte buffer (longer texts are cut, never overflowed);
// - internal checks: the same prefix followed by "x:" and a check number, which
//   call sites keep as a named constant;
// - Python-facing errors: "Tavirel ERROR: <text>\n" on standard error, then a
//   std::runtime_error "Tavirel " + text;
// - checked indexed access that throws std::out_of_range with the standard
//   library texts callers and tests rely on.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace util {

// Size of the message buffer, terminating zero included.
constexpr std::size_t kErrorMessageBufferSize = 256;

// printf-style formatting into the bounded message buffer: at most 255 bytes.
std::string formatErrorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Throws std::runtime_error("Tavirel error: " + formatted text).
[[noreturn]] void throwError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Throws std::runtime_error("Tavirel error: x:" + checkId).
[[noreturn]] void throwInternalError(int checkId);

// Internal consistency check; `checkId` is a named constant of the caller.
inline void check(bool condition, int checkId) {
    if (!condition)
        throwInternalError(checkId);
}

// For the layers that face Python: prints "Tavirel ERROR: <text>\n" to standard
// error, then throws std::runtime_error("Tavirel " + text).
[[noreturn]] void throwHostError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "Tavirel ERROR: <text>\n" to standard error and goes on: for work
// that must not stop at one failure (the steps of a shut-down).
void printError(const std::string& text);

extern const char* const kVectorSubscriptMessage;  // "invalid vector subscript"
extern const char* const kMapKeyMessage;           // "invalid map<K, T> key"
extern const char* const kUnorderedMapKeyMessage;  // "invalid unordered_map<K, T> key"

[[noreturn]] void throwOutOfRange(const char* message);

// Indexed access into a sequence container, failing with "invalid vector subscript".
template <class Container>
auto at(Container& container, std::size_t index) -> decltype(container[index]) {
    if (index >= container.size())
        throwOutOfRange(kVectorSubscriptMessage);
    return container[index];
}

// Keyed access into a map, failing with "invalid map<K, T> key".
template <class Map, class Key>
auto mapAt(Map& map, const Key& key) -> decltype((map.find(key)->second)) {
    auto it = map.find(key);
    if (it == map.end())
        throwOutOfRange(kMapKeyMessage);
    return it->second;
}

// Keyed access into a hash map, failing with "invalid unordered_map<K, T> key".
template <class Map, class Key>
auto unorderedMapAt(Map& map, const Key& key) -> decltype((map.find(key)->second)) {
    auto it = map.find(key);
    if (it == map.end())
        throwOutOfRange(kUnorderedMapKeyMessage);
    return it->second;
}

}  // namespace util

#endif
