#ifndef TAVIREL_RIGCAL_RD_SPLINE_HPP
#define TAVIREL_RIGCAL_RD_SPLINE_HPP

// A uniform B-spline in R^DIM of order N with knots `dt_ns` apart from
// `start_t_ns`, as the calibration file stores it (the vignetting curve of a
// camera). It keeps the powers 1, s, s², s³… of the inverse spacing
// s = 1e9 / dt_ns, which evaluation uses. Values; any thread.

#include <array>
#include <cstdint>
#include <deque>

#include <Eigen/Core>
#include <Eigen/StdDeque>

namespace rigcal {

template <int DIM, int N, typename Scalar = double>
class RdSpline {
public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;

    explicit RdSpline(std::int64_t timeIntervalNs = 1, std::int64_t startTimeNs = 0)
        : dt_ns(timeIntervalNs), start_t_ns(startTimeNs) {
        pow_inv_dt[0] = Scalar(1);
        const Scalar inverse = Scalar(1e9) / Scalar(dt_ns);
        for (int i = 1; i < N; ++i)
            pow_inv_dt[i] = pow_inv_dt[i - 1] * inverse;
    }

    void knotsPushBack(const VecD& knot) { knots.push_back(knot); }
    const std::deque<VecD, Eigen::aligned_allocator<VecD>>& getKnots() const { return knots; }
    std::int64_t getTimeIntervalNs() const { return dt_ns; }
    std::int64_t minTimeNs() const { return start_t_ns; }
    const std::array<Scalar, N>& powInvDt() const { return pow_inv_dt; }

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
