#ifndef TAVIREL_RIGCAL_SPLINE_TABLES_HPP
#define TAVIREL_RIGCAL_SPLINE_TABLES_HPP

// What the uniform B-splines of order N (degree N − 1) share: the constant
// N×N tables they evaluate with, the powers of the segment parameter u, and
// the location of the segment that holds a time.
//
// Each table is built on its first use inside a function-local static, so
// that no static initialiser of another file can see it unfilled; after that
// it is only read, from any thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <Eigen/Core>

#include "rigcal/assert.hpp"

namespace rigcal {

template <int N>
using SplineTable = Eigen::Matrix<double, N, N>;

namespace spline_detail {

inline double binomial(int n, int k) {
    double value = 1;
    for (int i = 1; i <= k; ++i)
        value = value * (n - k + i) / i;
    return value;
}

// b^e with 0^0 = 1.
inline double power(double base, int exponent) {
    double value = 1;
    for (int i = 0; i < exponent; ++i)
        value *= base;
    return value;
}

inline double factorial(int n) {
    double value = 1;
    for (int i = 2; i <= n; ++i)
        value *= i;
    return value;
}

// (N−1)! times the blending matrix: integers, exact in double.
template <int N>
SplineTable<N> scaledBlendingMatrix() {
    constexpr int degree = N - 1;
    SplineTable<N> table;
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            double sum = 0;
            for (int s = j; s < N; ++s) {
                const double sign = (s - j) % 2 == 0 ? 1.0 : -1.0;
                sum += sign * binomial(N, s - j) * power(degree - s, degree - i);
            }
            table(j, i) = binomial(degree, degree - i) * sum;
        }
    }
    return table;
}

}  // namespace spline_detail

// Entry (n, k) is the coefficient of u^(k−n) in the n-th derivative of u^k,
// k!/(k−n)! for k ≥ n, else 0.
template <int N>
const SplineTable<N>& splineDerivativeCoefficients() {
    static const SplineTable<N> table = [] {
        SplineTable<N> t = SplineTable<N>::Zero();
        t.row(0).setOnes();
        for (int n = 1; n < N; ++n)
            for (int k = n; k < N; ++k)
                t(n, k) = (k - n + 1) * t(n - 1, k);
        return t;
    }();
    return table;
}

// The uniform B-spline basis in matrix form: row j is the knot offset within
// the segment, column i the power of u; value = Σ_j (M·p(u))_j · knot_j.
template <int N>
const SplineTable<N>& splineBlendingMatrix() {
    static const SplineTable<N> table =
        spline_detail::scaledBlendingMatrix<N>() / spline_detail::factorial(N - 1);
    return table;
}

// The cumulative form, for splines on a Lie group: row j is the sum of rows
// j … N−1 of the blending matrix, the weight of the step from knot j−1 to j.
template <int N>
const SplineTable<N>& splineCumulativeBlendingMatrix() {
    static const SplineTable<N> table = [] {
        // Summed as integers, divided once: the rows stay exact.
        SplineTable<N> t = spline_detail::scaledBlendingMatrix<N>();
        for (int j = N - 2; j >= 0; --j)
            t.row(j) += t.row(j + 1);
        return SplineTable<N>(t / spline_detail::factorial(N - 1));
    }();
    return table;
}

// p^(D)(u): the D-th derivative of (1, u, u², …, u^(N−1)) with respect to u.
template <int N, int D>
Eigen::Matrix<double, N, 1> baseCoeffsWithTime(double u) {
    static_assert(D >= 0 && D < N, "derivative order out of range");
    const SplineTable<N>& coefficients = splineDerivativeCoefficients<N>();
    Eigen::Matrix<double, N, 1> p = Eigen::Matrix<double, N, 1>::Zero();
    p[D] = coefficients(D, D);
    double power = 1;
    for (int k = D + 1; k < N; ++k) {
        power *= u;
        p[k] = coefficients(D, k) * power;
    }
    return p;
}

// The segment of a uniform spline that holds time t: it starts at knot
// `index` and t lies a fraction `u` ∈ [0, 1) into it.
struct SplineSegment {
    std::size_t index = 0;
    double u = 0;
};

// There is no clamping: a time before the start, or one whose segment needs
// knots past the end, is an internal consistency failure (the explanatory
// line on standard error, then rigcal::reportAssertionFailure), as is a
// spacing that is not positive.
template <int N>
SplineSegment locateSplineSegment(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t dt_ns,
                                  std::size_t knot_count) {
    if (!(dt_ns > 0)) {
        std::fprintf(stderr, "dt_ns %lld\n", static_cast<long long>(dt_ns));
        reportAssertionFailure("dt_ns > 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    const std::int64_t st_ns = time_ns - start_t_ns;
    if (!(st_ns >= 0)) {
        std::fprintf(stderr, "st_ns %lld time_ns %lld start_t_ns %lld\n",
                     static_cast<long long>(st_ns), static_cast<long long>(time_ns),
                     static_cast<long long>(start_t_ns));
        reportAssertionFailure("st_ns >= 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    const std::int64_t s = st_ns / dt_ns;
    if (!(s >= 0)) {
        std::fprintf(stderr, "s %lld\n", static_cast<long long>(s));
        reportAssertionFailure("s >= 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    if (!(std::size_t(s + N) <= knot_count)) {
        std::fprintf(stderr, "s %lld N %d knots.size() %zu\n", static_cast<long long>(s), N,
                     knot_count);
        reportAssertionFailure("size_t(s + N) <= knots_.size()", __PRETTY_FUNCTION__, __FILE__,
                               __LINE__);
    }
    SplineSegment segment;
    segment.index = static_cast<std::size_t>(s);
    segment.u = double(st_ns % dt_ns) / double(dt_ns);
    return segment;
}

// The last time a spline of `knot_count` knots evaluates: its final segment
// ends 1 ns before start + (knot_count − N + 1)·dt.
template <int N>
std::int64_t splineMaxTimeNs(std::int64_t start_t_ns, std::int64_t dt_ns, std::size_t knot_count) {
    return start_t_ns + (std::int64_t(knot_count) - N + 1) * dt_ns - 1;
}

}  // namespace rigcal

#endif
