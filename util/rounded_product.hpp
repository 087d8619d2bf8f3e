#ifndef TAVIREL_UTIL_ROUNDED_PRODUCT_HPP
#define TAVIREL_UTIL_ROUNDED_PRODUCT_HPP

#include <cmath>
#include <cstdint>
#include <limits>

namespace util {

// round(count × fraction), halves away from zero, as a count: the number of
// items a share `fraction` of `count` items stands for. A negative or NaN
// product gives 0, one beyond the range the largest count.
inline std::uint64_t roundedProduct(double fraction, std::uint64_t count) {
    const double product = std::round(static_cast<double>(count) * fraction);
    if (!(product > 0))
        return 0;
    if (product >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

}  // namespace util

#endif
