#include "util/constant_tables.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Regularised lower incomplete gamma P(a, x) in double precision: the power
// series below a + 1, the complement of Lentz's continued fraction above.
double regularisedGammaP(double a, double x) {
    if (x <= 0)
        return 0;
    const double logPrefactor = a * std::log(x) - x - std::lgamma(a);
    if (x < a + 1) {
        double term = 1 / a, sum = term;
        for (int n = 1; n < 10000 && std::abs(term) > std::abs(sum) * 1e-17; ++n) {
            term *= x / (a + n);
            sum += term;
        }
        return sum * std::exp(logPrefactor);
    }
    const double tiny = 1e-300;
    double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 10000; ++i) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::abs(d) < tiny)
            d = tiny;
        c = b + an / c;
        if (std::abs(c) < tiny)
            c = tiny;
        d = 1 / d;
        const double delta = d * c;
        h *= delta;
        if (std::abs(delta - 1) < 1e-17)
            break;
    }
    return 1 - std::exp(logPrefactor) * h;
}

// The p quantile of the chi-square distribution with k degrees of freedom, by
// bisection of P(k/2, x/2) = p.
double chiSquareQuantile(int k, double p) {
    double low = 0, high = 10.0 * k + 100;
    for (int i = 0; i < 200 && high - low > 1e-14 * high; ++i) {
        const double mid = 0.5 * (low + high);
        (regularisedGammaP(0.5 * k, 0.5 * mid) < p ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

TEST(ChiSquareTable, MatchesAnIndependentQuantileComputation) {
    ASSERT_EQ(util::kChiSquare95.size(), 201u);
    EXPECT_EQ(util::kChiSquare95[0], 0.0);
    for (int k = 1; k <= 200; ++k) {
        // Bisection in double resolves the quantile to about 1e-12 relative.
        const double expected = chiSquareQuantile(k, 0.95);
        EXPECT_NEAR(util::kChiSquare95[k], expected, 1e-11 * expected) << "k = " << k;
    }
}

TEST(ChiSquareTable, KnownQuantiles) {
    struct Case {
        std::size_t k;
        double value;
    };
    // Published 0.95 quantiles, to the last digits given.
    const Case cases[] = {
        {1, 3.841458820694124},   {2, 5.991464547107981},  {3, 7.814727903251177},
        {10, 18.30703805327515},  {50, 67.50480654954127}, {100, 124.3421134040042},
        {200, 233.9942688923248},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(util::chiSquare95(c.k), c.value, 1e-14 * c.value) << "k = " << c.k;
    }
    // For one degree of freedom the quantile is the square of the normal 0.975 quantile.
    const double z = 1.959963984540054;
    EXPECT_NEAR(util::chiSquare95(1), z * z, 1e-14);
}

TEST(ChiSquareTable, ReadsAbove200AreOutOfRange) {
    try {
        util::chiSquare95(201);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST(ConstantTables, DescriptorLayoutsAndTexts) {
    EXPECT_EQ(util::descriptorLayouts().size(), 2u);
    EXPECT_EQ(util::descriptorLayoutNumber("64Bfffffii"), 0);
    EXPECT_EQ(util::descriptorLayoutNumber("64BfffBB"), 1);
    for (const std::string& name : {std::string("64Bfff"), std::string("64bfffBB")}) {
        try {
            util::descriptorLayoutNumber(name);
            FAIL() << name;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    EXPECT_STREQ(util::kBinaryFeatureExtension, "bin");
    EXPECT_STREQ(util::kVioInitWarningPrefix, "VIO init");
}

}  // namespace
