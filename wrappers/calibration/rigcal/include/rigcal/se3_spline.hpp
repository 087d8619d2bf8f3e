#ifndef TAVIREL_RIGCAL_SE3_SPLINE_HPP
#define TAVIREL_RIGCAL_SE3_SPLINE_HPP

// The camera–IMU phase's trajectory of the IMU in the world (target) frame:
// a position spline and a rotation spline of order N on one knot grid. Both
// always have the same start, spacing and number of knots.
//
// Knot increments are 6-vectors [δp; δθ]: the knot's position becomes p + δp
// and its rotation exp(δθ)·R. Every Jacobian below is with respect to these
// increments of the five knots from start_idx on.
//
// Owned by the spline optimisation, which changes knot values in place and
// evaluates from one thread; copies are independent values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/imu_calibration.hpp"
#include "rigcal/rd_spline.hpp"
#include "rigcal/se3.hpp"
#include "rigcal/so3_spline.hpp"

namespace rigcal {

template <int N, typename Scalar = double>
class Se3Spline {
public:
    using Vec3 = Eigen::Vector3d;
    using Vec6 = Eigen::Matrix<double, 6, 1>;
    using Mat3 = Eigen::Matrix3d;
    using Mat6 = Eigen::Matrix<double, 6, 6>;
    using PosSpline = RdSpline<3, N, Scalar>;
    using RotSpline = So3Spline<N, Scalar>;

    // Derivative of a 3-vector value: columns 0..2 for the knot's position,
    // 3..5 for its rotation.
    struct AccelPosSO3JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix<double, 3, 6>, N> d_val_d_knot;
    };
    // Derivative of the pose, as the increment (v, ω) in the body frame that
    // moves T(t) = (R, p) to (R·exp(ω), p + R·v): translation rows first.
    struct PosePosSO3JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat6, N> d_val_d_knot;
    };

    explicit Se3Spline(std::int64_t timeIntervalNs = 10000000, std::int64_t startTimeNs = 0)
        : pos_spline_(timeIntervalNs, startTimeNs),
          so3_spline_(timeIntervalNs, startTimeNs),
          dt_ns(timeIntervalNs) {}

    // Resizes both knot sequences to n, every knot `pose`.
    void setKnots(const SE3& pose, std::size_t n) {
        pos_spline_.setKnots(pose.translation(), n);
        so3_spline_.setKnots(pose.so3(), n);
    }
    void knotsPushBack(const SE3& pose) {
        pos_spline_.knotsPushBack(pose.translation());
        so3_spline_.knotsPushBack(pose.so3());
    }
    void setKnot(const SE3& pose, std::size_t i) {
        pos_spline_.getKnot(i) = pose.translation();
        so3_spline_.getKnot(i) = pose.so3();
    }
    SE3 getKnot(std::size_t i) const { return SE3(so3_spline_.getKnot(i), pos_spline_.getKnot(i)); }
    Vec3& getKnotPos(std::size_t i) { return pos_spline_.getKnot(i); }
    const Vec3& getKnotPos(std::size_t i) const { return pos_spline_.getKnot(i); }
    SO3& getKnotSO3(std::size_t i) { return so3_spline_.getKnot(i); }
    const SO3& getKnotSO3(std::size_t i) const { return so3_spline_.getKnot(i); }
    std::size_t numKnots() const { return pos_spline_.numKnots(); }
    // The optimiser's step of knot i: p += inc[0..2], R ← exp(inc[3..5])·R.
    void applyInc(std::size_t i, const Vec6& inc) {
        pos_spline_.getKnot(i) += inc.head<3>();
        so3_spline_.getKnot(i) = SO3::exp(inc.tail<3>()) * so3_spline_.getKnot(i);
    }

    const PosSpline& getPosSpline() const { return pos_spline_; }
    const RotSpline& getSo3Spline() const { return so3_spline_; }
    std::int64_t getDtNs() const { return dt_ns; }
    void setStartTimeNs(std::int64_t startTimeNs) {
        pos_spline_.setStartTimeNs(startTimeNs);
        so3_spline_.setStartTimeNs(startTimeNs);
    }

    // The covered range of both inner splines, which must agree (an internal
    // consistency failure otherwise).
    std::int64_t minTimeNs() const {
        if (!(so3_spline_.minTimeNs() == pos_spline_.minTimeNs())) {
            std::fprintf(stderr, "so3_spline.minTimeNs() %lld pos_spline.minTimeNs() %lld\n",
                         static_cast<long long>(so3_spline_.minTimeNs()),
                         static_cast<long long>(pos_spline_.minTimeNs()));
            reportAssertionFailure("so3_spline_.minTimeNs() == pos_spline_.minTimeNs()",
                                   __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        return pos_spline_.minTimeNs();
    }
    std::int64_t maxTimeNs() const {
        if (!(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs())) {
            std::fprintf(stderr, "so3_spline.maxTimeNs() %lld pos_spline.maxTimeNs() %lld\n",
                         static_cast<long long>(so3_spline_.maxTimeNs()),
                         static_cast<long long>(pos_spline_.maxTimeNs()));
            reportAssertionFailure("so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs()",
                                   __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        return pos_spline_.maxTimeNs();
    }

    // T(t): IMU to world.
    SE3 pose(std::int64_t time_ns) const {
        return SE3(so3_spline_.evaluate(time_ns), pos_spline_.template evaluate<0>(time_ns));
    }

    SE3 pose(std::int64_t time_ns, PosePosSO3JacobianStruct* J) const {
        if (!J)
            return pose(time_ns);
        typename RotSpline::JacobianStruct J_rot;
        typename PosSpline::JacobianStruct J_pos;
        const SO3 rotation = so3_spline_.evaluate(time_ns, &J_rot);
        const Vec3 position = pos_spline_.template evaluate<0>(time_ns, &J_pos);
        const Mat3 RT = rotation.inverse().matrix();
        J->start_idx = J_rot.start_idx;
        for (int i = 0; i < N; ++i) {
            J->d_val_d_knot[i].setZero();
            J->d_val_d_knot[i].template topLeftCorner<3, 3>() = J_pos.d_val_d_knot[i] * RT;
            J->d_val_d_knot[i].template bottomRightCorner<3, 3>() = RT * J_rot.d_val_d_knot[i];
        }
        return SE3(rotation, position);
    }

    // [R(t)ᵀ·v_world(t); ω_body(t)]: the body-frame twist, per second.
    Vec6 poseTimeDerivative(std::int64_t time_ns) const {
        Vec6 result;
        result.head<3>() =
            so3_spline_.evaluate(time_ns).inverse() * pos_spline_.template evaluate<1>(time_ns);
        result.tail<3>() = so3_spline_.velocityBody(time_ns);
        return result;
    }

    // The accelerometer residual of a sample m at t: the specific force the
    // trajectory predicts in the body frame, R(t)ᵀ·(a_world(t) + g), minus the
    // calibrated reading m + S_a·m − b_a. J (over the knots), J_bias (over the
    // 9 accelerometer parameters) and J_g (over gravity) are filled when
    // given.
    Vec3 accelResidual(std::int64_t time_ns, const Vec3& measurement,
                       const CalibAccelBias<double>& accel_bias, const Vec3& g,
                       AccelPosSO3JacobianStruct* J, Eigen::Matrix<double, 3, 9>* J_bias = nullptr,
                       Mat3* J_g = nullptr) const {
        typename RotSpline::JacobianStruct Jr;
        typename PosSpline::JacobianStruct Jp;
        // An error-only caller needs no knot Jacobians; both records then
        // stay at their (equal) defaults.
        const SO3 rotation = so3_spline_.evaluate(time_ns, J ? &Jr : nullptr);
        const Vec3 accel_world = pos_spline_.template evaluate<2>(time_ns, J ? &Jp : nullptr);
        const Mat3 RT = rotation.inverse().matrix();
        const Vec3 force_world = accel_world + g;
        const Vec3 residual = RT * force_world - getCalibrated(accel_bias, measurement);

        if (!(Jr.start_idx == Jp.start_idx)) {
            std::fprintf(stderr, "Jr.start_idx %zu Jp.start_idx %zu\n", Jr.start_idx, Jp.start_idx);
            reportAssertionFailure("Jr.start_idx == Jp.start_idx", __PRETTY_FUNCTION__, __FILE__,
                                   __LINE__);
        }
        if (!(so3_spline_.getKnots().size() == pos_spline_.getKnots().size())) {
            std::fprintf(stderr,
                         "so3_spline.getKnots().size() %zu pos_spline.getKnots().size() %zu\n",
                         so3_spline_.getKnots().size(), pos_spline_.getKnots().size());
            reportAssertionFailure("so3_spline_.getKnots().size() == pos_spline_.getKnots().size()",
                                   __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }

        if (J) {
            // Rᵀ·x under R ← exp(ε)·R moves by Rᵀ·hat(x)·ε.
            const Mat3 rotation_term = RT * SO3::hat(force_world);
            J->start_idx = Jr.start_idx;
            for (int i = 0; i < N; ++i) {
                J->d_val_d_knot[i].template leftCols<3>() = Jp.d_val_d_knot[i] * RT;
                J->d_val_d_knot[i].template rightCols<3>() = rotation_term * Jr.d_val_d_knot[i];
            }
        }
        if (J_bias) {
            J_bias->setZero();
            J_bias->template leftCols<3>().setIdentity();
            (*J_bias)(0, 3) = (*J_bias)(1, 4) = (*J_bias)(2, 5) = -measurement.x();
            (*J_bias)(1, 6) = -measurement.y();
            (*J_bias)(2, 7) = -measurement.y();
            (*J_bias)(2, 8) = -measurement.z();
        }
        if (J_g)
            *J_g = RT;
        return residual;
    }

private:
    PosSpline pos_spline_;
    RotSpline so3_spline_;
    std::int64_t dt_ns;
};

}  // namespace rigcal

#endif
