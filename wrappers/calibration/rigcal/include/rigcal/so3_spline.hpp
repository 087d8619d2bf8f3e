#ifndef TAVIREL_RIGCAL_SO3_SPLINE_HPP
#define TAVIREL_RIGCAL_SO3_SPLINE_HPP

// A uniform cumulative B-spline of order N on SO(3): the orientation part of
// the camera–IMU phase's trajectory, R(t) = R_s · Π_i exp(c_{i+1}(u) · δ_i)
// with δ_i = log(R_{s+i}⁻¹ · R_{s+i+1}) the steps between neighbouring knots
// and c the cumulative basis. Segments as in RdSpline.
//
// Jacobians refer to left knot increments, R_k ← exp(δθ)·R_k, and describe
// the change of a rotation value as a left increment too, R(t) ←
// exp(J·δθ)·R(t); for the body angular velocity they are plain derivatives.
// Values; any thread for reading, one at a time for changing the knots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>

#include <Eigen/Core>

#include "rigcal/se3.hpp"
#include "rigcal/spline_tables.hpp"

namespace rigcal {

template <int N, typename Scalar = double>
class So3Spline {
    static_assert(std::is_same<Scalar, double>::value, "the rotation layer is double only");

public:
    using Vec3 = Eigen::Vector3d;
    using Mat3 = Eigen::Matrix3d;

    // The derivative with respect to knot start_idx + i is d_val_d_knot[i].
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat3, N> d_val_d_knot;
    };

    explicit So3Spline(std::int64_t timeIntervalNs = 1, std::int64_t startTimeNs = 0)
        : dt_ns(timeIntervalNs), start_t_ns(startTimeNs) {
        pow_inv_dt[0] = 1.0;
        const double inverse = 1e9 / double(dt_ns);
        for (int i = 1; i < N - 1; ++i)
            pow_inv_dt[i] = pow_inv_dt[i - 1] * inverse;
    }

    void knotsPushBack(const SO3& knot) { knots_.push_back(knot); }
    // n knots, each `value`.
    void setKnots(const SO3& value, std::size_t n) { knots_.assign(n, value); }
    const std::deque<SO3>& getKnots() const { return knots_; }
    std::size_t numKnots() const { return knots_.size(); }
    SO3& getKnot(std::size_t i) { return knots_[i]; }
    const SO3& getKnot(std::size_t i) const { return knots_[i]; }

    std::int64_t getTimeIntervalNs() const { return dt_ns; }
    std::int64_t minTimeNs() const { return start_t_ns; }
    std::int64_t maxTimeNs() const { return splineMaxTimeNs<N>(start_t_ns, dt_ns, knots_.size()); }
    void setStartTimeNs(std::int64_t startTimeNs) { start_t_ns = startTimeNs; }

    // R(t), body to world. A time outside [minTimeNs, maxTimeNs] is an
    // internal consistency failure (locateSplineSegment).
    SO3 evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const {
        const SplineSegment segment =
            locateSplineSegment<N>(time_ns, start_t_ns, dt_ns, knots_.size());
        const std::size_t s = segment.index;
        const Eigen::Matrix<double, N, 1> c =
            splineCumulativeBlendingMatrix<N>() * baseCoeffsWithTime<N, 0>(segment.u);

        SO3 res = knots_[s];
        Mat3 H = Mat3::Identity();
        if (J)
            J->start_idx = s;
        for (int i = 0; i < N - 1; ++i) {
            const SO3& previous = knots_[s + i];
            const Vec3 delta = (previous.inverse() * knots_[s + i + 1]).log();
            const Vec3 k = c[i + 1] * delta;
            if (J) {
                // Knot s+i enters through the steps on both of its sides:
                // forwards through δ_{i−1} (the H carried in) and backwards
                // through δ_i.
                J->d_val_d_knot[i] = H;
                H = c[i + 1] * res.matrix() * leftJacobianSO3(k) * leftJacobianInvSO3(delta) *
                    previous.inverse().matrix();
                J->d_val_d_knot[i] -= H;
            }
            res = res * SO3::exp(k);
        }
        if (J)
            J->d_val_d_knot[N - 1] = H;
        return res;
    }

    // ω(t) in the body frame, rad/s: R(t)⁻¹·Ṙ(t) = hat(ω). With J, its
    // derivatives with respect to the knots' left increments.
    Vec3 velocityBody(std::int64_t time_ns, JacobianStruct* J = nullptr) const {
        const SplineSegment segment =
            locateSplineSegment<N>(time_ns, start_t_ns, dt_ns, knots_.size());
        const std::size_t s = segment.index;
        const Eigen::Matrix<double, N, 1> c =
            splineCumulativeBlendingMatrix<N>() * baseCoeffsWithTime<N, 0>(segment.u);
        const Eigen::Matrix<double, N, 1> dc =
            pow_inv_dt[1] *
            (splineCumulativeBlendingMatrix<N>() * baseCoeffsWithTime<N, 1>(segment.u));

        if (!J) {
            Vec3 omega = Vec3::Zero();
            for (int i = 0; i < N - 1; ++i) {
                const Vec3 delta = (knots_[s + i].inverse() * knots_[s + i + 1]).log();
                omega = SO3::exp(-c[i + 1] * delta) * omega + dc[i + 1] * delta;
            }
            return omega;
        }

        // ω = Σ_i P_i·ċ_{i+1}·δ_i with P_i = E_{N−2}…E_{i+1} and E_i =
        // exp(−c_{i+1}·δ_i); δ_i moves with both of its knots (Q_i), and so
        // does every later term through E_i.
        std::array<Vec3, N - 1> delta;
        std::array<Mat3, N - 1> Q, G, P, E;
        Mat3 accumulated = Mat3::Identity();
        for (int i = N - 2; i >= 0; --i) {
            delta[i] = (knots_[s + i].inverse() * knots_[s + i + 1]).log();
            Q[i] = rightJacobianInvSO3(delta[i]) * knots_[s + i + 1].inverse().matrix();
            const Vec3 k = c[i + 1] * delta[i];
            G[i] = rightJacobianSO3(-k);
            P[i] = accumulated;
            E[i] = SO3::exp(-k).matrix();
            accumulated = accumulated * E[i];
        }

        std::array<Mat3, N - 1> M;
        Vec3 omega = dc[1] * delta[0];
        M[0] = dc[1] * P[0] * Q[0];
        for (int i = 1; i < N - 1; ++i) {
            M[i] = (P[i - 1] * SO3::hat(omega) * G[i] * c[i + 1] + P[i] * dc[i + 1]) * Q[i];
            omega = E[i] * omega + dc[i + 1] * delta[i];
        }

        J->start_idx = s;
        for (int i = 0; i < N; ++i)
            J->d_val_d_knot[i].setZero();
        for (int i = 0; i < N - 1; ++i) {
            J->d_val_d_knot[i] -= M[i];
            J->d_val_d_knot[i + 1] += M[i];
        }
        return omega;
    }

private:
    std::deque<SO3> knots_;
    std::int64_t dt_ns;
    std::int64_t start_t_ns;
    std::array<double, N - 1> pow_inv_dt;
};

}  // namespace rigcal

#endif
