/*
 * Table test of a fraction times an unsigned count, rounded to an unsigned integer.
 */
#include "util/rounded_product.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(RoundedProduct, RoundsHalvesAwayFromZero) {
    struct Case {
        double fraction;
        std::uint64_t count;
        std::uint64_t expected;
    };
    // 0.75 × 2 = 1.5 gives 2. The negative product and NaN give 0, and 2e30 saturates at the
    // 64-bit maximum.
    const Case cases[] = {
        {0.75, 4, 3}, {0.75, 2, 2}, {0.75, 1, 1},
        {0.75, 0, 0}, {0.5, 1, 1},  {0.5, 3, 2},
        {0.25, 1, 0}, {1.5, 3, 5},  {0.0, 9, 0},
        {-0.5, 4, 0}, {NAN, 4, 0},  {1e30, 2, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::roundedProduct(c.fraction, c.count), c.expected)
            << c.fraction << " × " << c.count;
}

}  // namespace
