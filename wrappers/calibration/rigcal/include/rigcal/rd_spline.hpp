#ifndef TAVIREL_RIGCAL_RD_SPLINE_HPP
#define TAVIREL_RIGCAL_RD_SPLINE_HPP

// A uniform B-spline in R^DIM of order N with knots `dt_ns` apart from
// `start_t_ns`: the vignetting curve of a camera as the calibration file
// stores it, and the position part of the camera–IMU phase's trajectory. It
// keeps the powers 1, s, s², s³… of the inverse spacing s = 1e9 / dt_ns, which
// evaluation uses, so that derivatives come out per second. Segment k covers
// [start + k·dt, start + (k+1)·dt) and uses knots k … k+N−1. Values; any
// thread for reading, one at a time for changing the knots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include "rigcal/spline_tables.hpp"

namespace rigcal {

template <int DIM, int N, typename Scalar = double>
class RdSpline {
public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;

    // The value's derivative with respect to knot start_idx + i is
    // d_val_d_knot[i] times the DIM×DIM identity.
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Scalar, N> d_val_d_knot{};
    };

    explicit RdSpline(std::int64_t timeIntervalNs = 1, std::int64_t startTimeNs = 0)
        : dt_ns(timeIntervalNs), start_t_ns(startTimeNs) {
        pow_inv_dt[0] = Scalar(1);
        const Scalar inverse = Scalar(1e9) / Scalar(dt_ns);
        for (int i = 1; i < N; ++i)
            pow_inv_dt[i] = pow_inv_dt[i - 1] * inverse;
    }

    void knotsPushBack(const VecD& knot) { knots.push_back(knot); }
    // n knots, each `value`.
    void setKnots(const VecD& value, std::size_t n) { knots.assign(n, value); }
    const std::deque<VecD, Eigen::aligned_allocator<VecD>>& getKnots() const { return knots; }
    std::size_t numKnots() const { return knots.size(); }
    VecD& getKnot(std::size_t i) { return knots[i]; }
    const VecD& getKnot(std::size_t i) const { return knots[i]; }

    std::int64_t getTimeIntervalNs() const { return dt_ns; }
    std::int64_t minTimeNs() const { return start_t_ns; }
    // The last nanosecond with a full segment; below minTimeNs while there
    // are fewer than N knots.
    std::int64_t maxTimeNs() const { return splineMaxTimeNs<N>(start_t_ns, dt_ns, knots.size()); }
    void setStartTimeNs(std::int64_t startTimeNs) { start_t_ns = startTimeNs; }
    const std::array<Scalar, N>& powInvDt() const { return pow_inv_dt; }

    // The D-th time derivative at t (D = 0: position, 1: velocity per
    // second, 2: acceleration per second²). A time outside [minTimeNs,
    // maxTimeNs] is an internal consistency failure (locateSplineSegment).
    template <int D>
    VecD evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const {
        const SplineSegment segment =
            locateSplineSegment<N>(time_ns, start_t_ns, dt_ns, knots.size());
        const Eigen::Matrix<double, N, 1> coefficients =
            pow_inv_dt[D] * (splineBlendingMatrix<N>() * baseCoeffsWithTime<N, D>(segment.u));
        VecD value = VecD::Zero();
        for (int i = 0; i < N; ++i)
            value += Scalar(coefficients[i]) * knots[segment.index + i];
        if (J) {
            J->start_idx = segment.index;
            for (int i = 0; i < N; ++i)
                J->d_val_d_knot[i] = Scalar(coefficients[i]);
        }
        return value;
    }

    bool operator==(const RdSpline& other) const {
        return dt_ns == other.dt_ns && start_t_ns == other.start_t_ns && knots == other.knots &&
               pow_inv_dt == other.pow_inv_dt;
    }

private:
    std::int64_t dt_ns;
    std::int64_t start_t_ns;
    std::deque<VecD, Eigen::aligned_allocator<VecD>> knots;
    std::array<Scalar, N> pow_inv_dt;
};

}  // namespace rigcal

#endif
