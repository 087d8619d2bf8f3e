#ifndef TAVIREL_RIGCAL_ASSERT_HPP
#define TAVIREL_RIGCAL_ASSERT_HPP

// Internal consistency checks of the calibration code. A failed check writes
//   ***** Assertion (EXPRESSION) failed in FUNCTION:
//   FILE:LINE:
// to standard error and throws std::runtime_error("Tavirel " + the failed
// condition, function, file and line), so that the host (the Python caller of
// the calibration tool) keeps running and sees the error.

#include <string>

namespace rigcal {

[[noreturn]] void reportAssertionFailure(const char* expression, const char* function,
                                         const char* file, int line);

}  // namespace rigcal

#define RIGCAL_ASSERT(expression)                                                        \
    do {                                                                                 \
        if (!(expression))                                                               \
            ::rigcal::reportAssertionFailure(#expression, __PRETTY_FUNCTION__, __FILE__, \
                                             __LINE__);                                  \
    } while (false)

namespace tavirel {
namespace calibration {

// printf-style formatting into a string of exactly the needed length. A
// format that cannot be measured is an internal consistency failure.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace calibration
}  // namespace tavirel

#endif
