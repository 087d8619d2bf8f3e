#ifndef TAVIREL_TOOLS_SIM_JET_HPP
#define TAVIREL_TOOLS_SIM_JET_HPP

// Second-order forward differentiation: a Jet carries a value with its first and
// second derivatives with respect to one variable (time). Composing smooth
// functions of jets gives exact derivatives by the chain rule, which is how the
// trajectories get their velocities, accelerations and angular rates without
// numerical differencing.

#include <cmath>

namespace sim {

struct Jet {
    double v = 0.0;   // value
    double d = 0.0;   // first derivative
    double dd = 0.0;  // second derivative

    Jet() = default;
    constexpr Jet(double value) : v(value) {}  // NOLINT: constants promote implicitly
    constexpr Jet(double value, double first, double second) : v(value), d(first), dd(second) {}

    // The independent variable itself at `value`.
    static constexpr Jet variable(double value) { return Jet(value, 1.0, 0.0); }
};

inline Jet operator+(const Jet& a, const Jet& b) {
    return {a.v + b.v, a.d + b.d, a.dd + b.dd};
}
inline Jet operator-(const Jet& a, const Jet& b) {
    return {a.v - b.v, a.d - b.d, a.dd - b.dd};
}
inline Jet operator-(const Jet& a) {
    return {-a.v, -a.d, -a.dd};
}
inline Jet operator*(const Jet& a, const Jet& b) {
    return {a.v * b.v, a.d * b.v + a.v * b.d, a.dd * b.v + 2.0 * a.d * b.d + a.v * b.dd};
}
inline Jet operator*(double s, const Jet& a) {
    return {s * a.v, s * a.d, s * a.dd};
}
inline Jet operator*(const Jet& a, double s) {
    return s * a;
}

// Applies a scalar function f with f(u), f'(u), f''(u) to a jet.
inline Jet compose(const Jet& u, double f, double f1, double f2) {
    return {f, f1 * u.d, f2 * u.d * u.d + f1 * u.dd};
}

inline Jet inverse(const Jet& a) {
    const double r = 1.0 / a.v;
    return compose(a, r, -r * r, 2.0 * r * r * r);
}
inline Jet operator/(const Jet& a, const Jet& b) {
    return a * inverse(b);
}

inline Jet sin(const Jet& a) {
    const double s = std::sin(a.v);
    return compose(a, s, std::cos(a.v), -s);
}
inline Jet cos(const Jet& a) {
    const double c = std::cos(a.v);
    return compose(a, c, -std::sin(a.v), -c);
}
inline Jet sqrt(const Jet& a) {
    const double r = std::sqrt(a.v);
    return compose(a, r, 0.5 / r, -0.25 / (r * a.v));
}

// Angle of the vector (x, y), continuous in its derivatives wherever the vector
// is not zero.
inline Jet atan2(const Jet& y, const Jet& x) {
    const double r2 = x.v * x.v + y.v * y.v;
    const double n = x.v * y.d - y.v * x.d;     // numerator of the first derivative
    const double n1 = x.v * y.dd - y.v * x.dd;  // its derivative (the cross terms cancel)
    const double r21 = 2.0 * (x.v * x.d + y.v * y.d);
    return {std::atan2(y.v, x.v), n / r2, (n1 * r2 - n * r21) / (r2 * r2)};
}

}  // namespace sim

#endif
