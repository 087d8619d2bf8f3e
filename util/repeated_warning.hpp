#ifndef TAVIREL_UTIL_REPEATED_WARNING_HPP
#define TAVIREL_UTIL_REPEATED_WARNING_HPP

// Printing warnings about a repeated condition through the rate limiter of
// RepeatedWarning (warning.hpp), from one thread or from several.

#include <cstddef>
#include <mutex>

#include "util/warning.hpp"

namespace util {

// Ticks `warning` and, when it says so, prints the formatted text as `warn`
// does; from the second print on " (N times so far)" is added, N being the
// count of occurrences.
void warnRepeated(RepeatedWarning& warning, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A RepeatedWarning that several threads tick. `tick` gives the count at which
// to print (0: do not print now).
class SharedRepeatedWarning {
public:
    explicit SharedRepeatedWarning(std::size_t factor = 10) : warning(factor) {}

    std::size_t tick() {
        std::lock_guard<std::mutex> lock(mutex);
        return warning.tick() ? warning.count : 0;
    }

private:
    std::mutex mutex;
    RepeatedWarning warning;
};

// warnRepeated for a warning that several threads tick.
void warnRepeated(SharedRepeatedWarning& warning, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace util

#endif
