#ifndef TAVIREL_UTIL_WARNING_HPP
#define TAVIREL_UTIL_WARNING_HPP

// Warnings: single lines on standard error beginning "Tavirel WARN: ", with no
// log-level gate. Conditions that can repeat at a high rate go through a
// RepeatedWarning, whose print threshold grows by a factor after each print.

#include <cstddef>

namespace util {

// Prints "Tavirel WARN: " + the formatted text as one line (a newline is added
// when the text does not end in one).
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Counter of a repeated condition. `tick` counts one occurrence and tells
// whether to print now: when the count reaches the threshold, which starts at 1
// and is then multiplied by `factor` (10 unless the caller says otherwise).
struct RepeatedWarning {
    explicit RepeatedWarning(std::size_t factor = 10) : factor(factor) {}

    bool tick() {
        ++count;
        if (count < threshold) return false;
        threshold *= factor;
        return true;
    }

    std::size_t count = 0;
    std::size_t threshold = 1;
    std::size_t factor;
};

}  // namespace util

#endif
