#ifndef TAVIREL_TESTS_CALIBRATION_SPLINE_CASES_HPP
#define TAVIREL_TESTS_CALIBRATION_SPLINE_CASES_HPP

// Trajectories for the spline tests: a seeded wandering SE(3) spline, knot
// increments applied to a copy, and the per-knot Jacobian blocks laid out as
// one matrix over the increments of the five knots of a segment.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#include <Eigen/Core>

#include "rigcal/se3.hpp"
#include "rigcal/se3_spline.hpp"

namespace calibration_test {

constexpr int kOrder = 5;
using Spline = rigcal::Se3Spline<kOrder, double>;

// `count` knots `dt_ns` apart from `start_ns`; positions step by up to
// `step` metres and rotations by up to 0.4 rad between neighbours, so that
// every step's logarithm stays far from π.
inline Spline wanderingSpline(std::uint32_t seed, std::size_t count, std::int64_t dt_ns,
                              std::int64_t start_ns = 0, double step = 0.05) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Spline spline(dt_ns, start_ns);
    Eigen::Vector3d p(uniform(random), uniform(random), uniform(random));
    rigcal::SO3 R =
        rigcal::SO3::exp(Eigen::Vector3d(uniform(random), uniform(random), uniform(random)));
    for (std::size_t k = 0; k < count; ++k) {
        spline.knotsPushBack(rigcal::SE3(R, p));
        p += step * Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
        const Eigen::Vector3d turn(uniform(random), uniform(random), uniform(random));
        R = rigcal::SO3::exp(0.4 / std::sqrt(3.0) * turn) * R;
    }
    return spline;
}

// A copy with the increments x (6 per knot, from knot `first` on) applied.
inline Spline incremented(const Spline& spline, std::size_t first, const Eigen::VectorXd& x) {
    Spline copy = spline;
    for (Eigen::Index i = 0; i < x.size() / 6; ++i)
        copy.applyInc(first + std::size_t(i), x.segment<6>(6 * i));
    return copy;
}

// Blocks B_i (R rows, C columns per knot) side by side.
template <int R, int C, class Blocks>
Eigen::MatrixXd sideBySide(const Blocks& blocks) {
    Eigen::MatrixXd m(R, C * kOrder);
    for (int i = 0; i < kOrder; ++i)
        m.block(0, C * i, R, C) = blocks[std::size_t(i)];
    return m;
}

}  // namespace calibration_test

#endif
