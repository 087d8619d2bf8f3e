/*
 * Gives chi-square 0.95 quantiles by table lookup for small degrees of freedom and by root finding
 * beyond the table. The computed path seeks the x whose upper tail probability is 0.05: a
 * closed-form approximation supplies the start, and Newton steps, each evaluating the incomplete
 * gamma function, refine it. No state is kept, so a computed quantile costs the full iteration on
 * each call.
 */
#include "odometry/filter/chi_square_quantile.hpp"

#include <cmath>
#include <limits>

#include "util/constant_tables.hpp"

namespace odometry {
namespace {

constexpr double kUpperTail = 0.05;
// Standard normal 0.95 quantile.
constexpr double kNormalQuantile95 = 1.6448536269514722;

// Regularised upper incomplete gamma Q(a, x) for a > 0, x >= 0: the power
// series of P below a + 1, Lentz's continued fraction above.
double upperIncompleteGamma(double a, double x) {
    if (x <= 0.0)
        return 1.0;
    // Kept as a logarithm because gamma(a) alone overflows a double once a exceeds about 171.
    const double logPrefix = a * std::log(x) - x - std::lgamma(a);
    constexpr double kEpsilon = 1e-16;
    constexpr int kMaxTerms = 100000;
    if (x < a + 1.0) {
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n < kMaxTerms; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::abs(term) < std::abs(sum) * kEpsilon)
                break;
        }
        return 1.0 - sum * std::exp(logPrefix);
    }
    constexpr double kTiny = 1e-300;
    // Here x >= a + 1, so b starts at 2 or more and 1 / b is finite.
    double b = x + 1.0 - a;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int n = 1; n < kMaxTerms; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::abs(d) < kTiny)
            d = kTiny;
        c = b + an / c;
        if (std::abs(c) < kTiny)
            c = kTiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::abs(delta - 1.0) < kEpsilon)
            break;
    }
    return std::exp(logPrefix) * h;
}

}  // namespace

double computeChiSquareQuantile95(std::int64_t degreesOfFreedom) {
    if (degreesOfFreedom <= 0)
        return 0.0;
    const double k = static_cast<double>(degreesOfFreedom);
    const double a = 0.5 * k;
    // Wilson-Hilferty start, then Newton steps on Q(k/2, x/2) = 0.05.
    const double s = 2.0 / (9.0 * k);
    // For k = 1, s is 0.2222 and the cube of 1.553 gives about 3.75, near the exact 3.84.
    double x = k * std::pow(1.0 - s + kNormalQuantile95 * std::sqrt(s), 3.0);
    if (!(x > 0.0))
        x = k;
    const double logNormaliser = std::lgamma(a) + a * std::log(2.0);
    for (int iteration = 0; iteration < 100; ++iteration) {
        const double f = upperIncompleteGamma(a, 0.5 * x) - kUpperTail;
        // d/dx Q(k/2, x/2) = -(chi-square density at x).
        const double density = std::exp((a - 1.0) * std::log(x) - 0.5 * x - logNormaliser);
        if (!(density > 0.0))
            break;
        // The derivative of f is -density, so Newton's x - f / f' becomes x + f / density: too
        // large a tail moves x up.
        double step = f / density;
        // Stay positive: at most halve x in one step.
        if (x + step <= 0.0)
            step = -0.5 * x;
        x += step;
        if (std::abs(step) <= 1e-14 * x)
            break;
    }
    return x;
}

double chiSquareQuantile95(std::int64_t degreesOfFreedom) {
    if (degreesOfFreedom <= 0)
        return 0.0;
    // Entry k serves k degrees of freedom, so size - 1 is the last index read; the test above
    // keeps negative values out of the cast.
    if (degreesOfFreedom < static_cast<std::int64_t>(util::kChiSquareTableSize)) {
        return util::kChiSquare95[static_cast<std::size_t>(degreesOfFreedom)];
    }
    return computeChiSquareQuantile95(degreesOfFreedom);
}

}  // namespace odometry
