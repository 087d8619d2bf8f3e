#include "odometry/filter/chi_square_quantile.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "util/constant_tables.hpp"

namespace {

using odometry::chiSquareQuantile95;
using odometry::computeChiSquareQuantile95;

// The computed quantile reproduces the independently built table, so it can
// stand in for it beyond 200 degrees of freedom.
TEST(ChiSquareQuantile, ComputedValuesMatchTheTable) {
    for (std::size_t k = 1; k < util::kChiSquareTableSize; ++k) {
        const double table = util::kChiSquare95[k];
        EXPECT_NEAR(computeChiSquareQuantile95(static_cast<std::int64_t>(k)), table, 1e-11 * table)
            << k;
        EXPECT_EQ(chiSquareQuantile95(static_cast<std::int64_t>(k)), table) << k;
    }
    EXPECT_EQ(chiSquareQuantile95(0), 0.0);
    EXPECT_EQ(chiSquareQuantile95(-3), 0.0);
}

// Beyond the table: increasing, close to the Wilson-Hilferty approximation
// (whose relative error falls below 1e-4 there), and continuous at 200.
TEST(ChiSquareQuantile, BeyondTheTable) {
    const double z = 1.6448536269514722;
    double previous = chiSquareQuantile95(200);
    for (const std::int64_t k : {201, 202, 250, 300, 500, 1000, 5000, 100000}) {
        const double q = chiSquareQuantile95(k);
        const double kd = static_cast<double>(k);
        const double s = 2.0 / (9.0 * kd);
        const double wilsonHilferty = kd * std::pow(1.0 - s + z * std::sqrt(s), 3.0);
        EXPECT_NEAR(q, wilsonHilferty, 1e-4 * q) << k;
        EXPECT_GT(q, previous) << k;
        EXPECT_GT(q, kd) << k;
        previous = q;
    }
    // One more degree of freedom moves the quantile by about 1 + z/sqrt(2k).
    EXPECT_NEAR(chiSquareQuantile95(201) - chiSquareQuantile95(200), 1.0 + z / std::sqrt(400.0),
                0.01);
}

}  // namespace
