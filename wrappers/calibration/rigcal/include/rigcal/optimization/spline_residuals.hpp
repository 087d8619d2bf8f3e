#ifndef TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_RESIDUALS_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_RESIDUALS_HPP

// The residuals of the camera–IMU phase that involve no image: accelerometer,
// gyroscope and pose samples against the trajectory, and their sums into the
// energy and the normal equations of one pass.
//
// Parameter layout of the spline optimisation: knot k at 6k … 6k+5 (position,
// then rotation, as the trajectory's knot increments), the 9 accelerometer
// parameters at bias_block_offset, the 12 gyroscope parameters 9 further on
// and gravity 21 further on. Each Hessian block is added with its rows at the
// larger offset (the accumulator's lower block triangle); blocks of one group
// with itself whole.
//
// A sample outside the trajectory's range, or a block outside the parameter
// vector, is an internal consistency failure (the explanatory line on
// standard error, then rigcal::reportAssertionFailure): the optimisation
// only adds samples its knots cover.
//
// Called by the passes of one optimisation step, on its thread; nothing here
// changes the trajectory or the calibration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/imu_calibration.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/sparse_hash_accumulator.hpp"
#include "rigcal/se3_spline.hpp"
#include "rigcal/spline_measurements.hpp"

namespace rigcal {

// Offsets of the IMU parameter groups from bias_block_offset.
constexpr std::uint64_t kAccelBiasBlockSize = 9;
constexpr std::uint64_t kGyroBiasBlockOffset = 9;
constexpr std::uint64_t kGyroBiasBlockSize = 12;
constexpr std::uint64_t kGravityBlockOffset = 21;

// ω_body(t) − (m + S_g·m − b_g). J over the knots' rotation increments and
// J_bias over the 12 gyroscope parameters, when given.
template <int N>
Eigen::Vector3d gyroResidual(const Se3Spline<N, double>& spline, std::int64_t time_ns,
                             const Eigen::Vector3d& measurement,
                             const CalibGyroBias<double>& gyro_bias,
                             typename So3Spline<N, double>::JacobianStruct* J = nullptr,
                             Eigen::Matrix<double, 3, 12>* J_bias = nullptr) {
    const Eigen::Vector3d omega = spline.getSo3Spline().velocityBody(time_ns, J);
    if (J_bias) {
        J_bias->template leftCols<3>().setIdentity();
        for (int k = 0; k < 3; ++k)
            J_bias->template block<3, 3>(0, 3 + 3 * k) =
                -measurement[k] * Eigen::Matrix3d::Identity();
    }
    return omega - getCalibrated(gyro_bias, measurement);
}

// Derivatives of a pose residual with respect to knot start_idx + i: the
// position residual by d_pos_d_knot[i]·I₃ (over the knot's position), the
// rotation residual by d_rot_d_knot[i] (over its rotation).
template <int N>
struct PoseResidualJacobian {
    std::size_t start_idx = 0;
    std::array<double, N> d_pos_d_knot{};
    std::array<Eigen::Matrix3d, N> d_rot_d_knot;
};

// [p(t) − p_meas; log(R(t)·R_meas⁻¹)].
template <int N>
Eigen::Matrix<double, 6, 1> poseResidual(const Se3Spline<N, double>& spline, std::int64_t time_ns,
                                         const SE3& measurement,
                                         PoseResidualJacobian<N>* J = nullptr) {
    typename RdSpline<3, N, double>::JacobianStruct J_pos;
    typename So3Spline<N, double>::JacobianStruct J_rot;
    const Eigen::Vector3d p =
        spline.getPosSpline().template evaluate<0>(time_ns, J ? &J_pos : nullptr);
    const SO3 R = spline.getSo3Spline().evaluate(time_ns, J ? &J_rot : nullptr);
    Eigen::Matrix<double, 6, 1> residual;
    residual.head<3>() = p - measurement.translation();
    residual.tail<3>() = (R * measurement.so3().inverse()).log();
    if (J) {
        if (!(J_pos.start_idx == J_rot.start_idx))
            reportAssertionFailure("J_pos.start_idx == J_rot.start_idx", __PRETTY_FUNCTION__,
                                   __FILE__, __LINE__);
        // R ← exp(B·δθ)·R moves log(R·R_meas⁻¹) by J_l⁻¹(r_R)·B·δθ: the
        // increment lands on the left of exp(r_R).
        const Eigen::Matrix3d L = leftJacobianInvSO3(residual.tail<3>());
        J->start_idx = J_rot.start_idx;
        for (int i = 0; i < N; ++i) {
            J->d_pos_d_knot[i] = J_pos.d_val_d_knot[i];
            J->d_rot_d_knot[i] = L * J_rot.d_val_d_knot[i];
        }
    }
    return residual;
}

namespace spline_residual_detail {

// Keeps a null accumulator (an error-only pass) from deciding the
// accumulator type.
template <class T>
struct NotDeduced {
    using type = T;
};

inline void checkSampleTime(bool inside, const char* label, std::int64_t t, const char* bound,
                            std::int64_t bound_value, const char* condition, const char* function,
                            const char* file, int line) {
    if (inside)
        return;
    if (label)
        std::fprintf(stderr, "%s %lld %s %lld\n", label, static_cast<long long>(t), bound,
                     static_cast<long long>(bound_value));
    reportAssertionFailure(condition, function, file, line);
}

inline void checkParameterBlock(std::uint64_t end, std::uint64_t opt_size, const char* condition,
                                const char* function, const char* file, int line) {
    if (!(end <= opt_size))
        reportAssertionFailure(condition, function, file, line);
}

}  // namespace spline_residual_detail

#define RIGCAL_CHECK_SAMPLE_TIME(inside, label, t, bound, value, condition)                      \
    ::rigcal::spline_residual_detail::checkSampleTime(inside, label, t, bound, value, condition, \
                                                      __PRETTY_FUNCTION__, __FILE__, __LINE__)
#define RIGCAL_CHECK_BLOCK(end, opt_size, condition)                                \
    ::rigcal::spline_residual_detail::checkParameterBlock(end, opt_size, condition, \
                                                          __PRETTY_FUNCTION__, __FILE__, __LINE__)

// Adds rᵀ·W_a·r of every sample to `error`, W_a = diag(accel_var_inv); with
// an accumulator also the Gauss–Newton terms over the knots, the
// accelerometer parameters (only their bias columns unless opt_imu_scale)
// and, when opt_g, gravity.
template <int N, class Accum = SparseHashAccumulator<double>>
void accumulateAccel(const Se3Spline<N, double>& spline,
                     const LinearizeBase<double>::CalibCommonData& common_data,
                     std::uint64_t opt_size, const std::deque<AccelData>& samples, double& error,
                     typename spline_residual_detail::NotDeduced<Accum>::type* accum) {
    using Mat36 = Eigen::Matrix<double, 3, 6>;
    const CalibAccelBias<double>& accel_bias = common_data.calibration->calib_accel_bias;
    const Eigen::Vector3d& g = *common_data.g;
    const Eigen::Matrix3d W = common_data.accel_var_inv.asDiagonal();
    const std::uint64_t b_a = common_data.bias_block_offset;
    const std::uint64_t o_g = b_a + kGravityBlockOffset;
    if (accum) {
        RIGCAL_CHECK_BLOCK(b_a + kAccelBiasBlockSize, opt_size,
                           "bias_block_offset + 9 <= opt_size");
        if (common_data.opt_g)
            RIGCAL_CHECK_BLOCK(o_g + 3, opt_size, "bias_block_offset + 24 <= opt_size");
    }

    for (const AccelData& sample : samples) {
        const std::int64_t t = sample.timestamp_ns;
        RIGCAL_CHECK_SAMPLE_TIME(t >= spline.minTimeNs(), "t", t, "spline.minTime()",
                                 spline.minTimeNs(), "t >= spline->minTimeNs()");
        RIGCAL_CHECK_SAMPLE_TIME(t <= spline.maxTimeNs(), "t", t, "spline.maxTime()",
                                 spline.maxTimeNs(), "t <= spline->maxTimeNs()");
        if (!accum) {
            const Eigen::Vector3d r = spline.accelResidual(t, sample.data, accel_bias, g, nullptr);
            error += r.transpose() * W * r;
            continue;
        }

        typename Se3Spline<N, double>::AccelPosSO3JacobianStruct J;
        Eigen::Matrix<double, 3, 9> J_bias;
        Eigen::Matrix3d J_g;
        const Eigen::Vector3d r =
            spline.accelResidual(t, sample.data, accel_bias, g, &J, &J_bias, &J_g);
        if (!common_data.opt_imu_scale)
            J_bias.rightCols<6>().setZero();
        error += r.transpose() * W * r;

        for (int i = 0; i < N; ++i) {
            const std::uint64_t start_i = 6 * (J.start_idx + i);
            RIGCAL_CHECK_BLOCK(start_i + 6, opt_size, "start_i < opt_size");
            const Mat36 WJ_i = W * J.d_val_d_knot[i];
            for (int j = 0; j <= i; ++j) {
                const std::uint64_t start_j = 6 * (J.start_idx + j);
                accum->template addHessianBlock<6, 6>(int(start_i), int(start_j),
                                                      WJ_i.transpose() * J.d_val_d_knot[j]);
            }
            accum->template addHessianBlock<9, 6>(int(b_a), int(start_i),
                                                  J_bias.transpose() * WJ_i);
            if (common_data.opt_g)
                accum->template addHessianBlock<3, 6>(int(o_g), int(start_i),
                                                      J_g.transpose() * WJ_i);
            accum->template addGradientSegment<6>(int(start_i), WJ_i.transpose() * r);
        }

        const Eigen::Matrix<double, 3, 9> WJ_bias = W * J_bias;
        accum->template addHessianBlock<9, 9>(int(b_a), int(b_a), J_bias.transpose() * WJ_bias);
        accum->template addGradientSegment<9>(int(b_a), WJ_bias.transpose() * r);
        if (common_data.opt_g) {
            accum->template addHessianBlock<3, 9>(int(o_g), int(b_a), J_g.transpose() * WJ_bias);
            accum->template addHessianBlock<3, 3>(int(o_g), int(o_g), J_g.transpose() * W * J_g);
            accum->template addGradientSegment<3>(int(o_g), J_g.transpose() * W * r);
        }
    }
}

// Adds rᵀ·W_g·r of every sample, W_g = diag(gyro_var_inv); with an
// accumulator also the terms over the knots' rotations and the gyroscope
// parameters (only their bias columns unless opt_imu_scale).
template <int N, class Accum = SparseHashAccumulator<double>>
void accumulateGyro(const Se3Spline<N, double>& spline,
                    const LinearizeBase<double>::CalibCommonData& common_data,
                    std::uint64_t opt_size, const std::deque<GyroData>& samples, double& error,
                    typename spline_residual_detail::NotDeduced<Accum>::type* accum) {
    const CalibGyroBias<double>& gyro_bias = common_data.calibration->calib_gyro_bias;
    const Eigen::Matrix3d W = common_data.gyro_var_inv.asDiagonal();
    const std::uint64_t b_g = common_data.bias_block_offset + kGyroBiasBlockOffset;
    if (accum)
        RIGCAL_CHECK_BLOCK(b_g + kGyroBiasBlockSize, opt_size,
                           "bias_block_offset + 21 <= opt_size");

    for (const GyroData& sample : samples) {
        const std::int64_t t_ns = sample.timestamp_ns;
        RIGCAL_CHECK_SAMPLE_TIME(t_ns >= spline.minTimeNs(), nullptr, t_ns, nullptr, 0,
                                 "t_ns >= spline->minTimeNs()");
        RIGCAL_CHECK_SAMPLE_TIME(t_ns <= spline.maxTimeNs(), nullptr, t_ns, nullptr, 0,
                                 "t_ns <= spline->maxTimeNs()");
        if (!accum) {
            const Eigen::Vector3d r = gyroResidual<N>(spline, t_ns, sample.data, gyro_bias);
            error += r.transpose() * W * r;
            continue;
        }

        typename So3Spline<N, double>::JacobianStruct J;
        Eigen::Matrix<double, 3, 12> J_bias;
        const Eigen::Vector3d r =
            gyroResidual<N>(spline, t_ns, sample.data, gyro_bias, &J, &J_bias);
        if (!common_data.opt_imu_scale)
            J_bias.rightCols<9>().setZero();
        error += r.transpose() * W * r;

        for (int i = 0; i < N; ++i) {
            const std::uint64_t start_i = 6 * (J.start_idx + i) + 3;
            RIGCAL_CHECK_BLOCK(start_i + 3, opt_size, "start_i < opt_size");
            const Eigen::Matrix3d WJ_i = W * J.d_val_d_knot[i];
            for (int j = 0; j <= i; ++j) {
                const std::uint64_t start_j = 6 * (J.start_idx + j) + 3;
                accum->template addHessianBlock<3, 3>(int(start_i), int(start_j),
                                                      WJ_i.transpose() * J.d_val_d_knot[j]);
            }
            accum->template addHessianBlock<12, 3>(int(b_g), int(start_i),
                                                   J_bias.transpose() * WJ_i);
            accum->template addGradientSegment<3>(int(start_i), WJ_i.transpose() * r);
        }
        const Eigen::Matrix<double, 3, 12> WJ_bias = W * J_bias;
        accum->template addHessianBlock<12, 12>(int(b_g), int(b_g), J_bias.transpose() * WJ_bias);
        accum->template addGradientSegment<12>(int(b_g), WJ_bias.transpose() * r);
    }
}

// Adds w·(|r_R|² + |r_p|²) of every pose sample, w = pose_var_inv; with an
// accumulator also the terms over the knots (positions and rotations apart:
// the residual couples no position with a rotation).
template <int N, class Accum = SparseHashAccumulator<double>>
void accumulatePoses(const Se3Spline<N, double>& spline,
                     const LinearizeBase<double>::CalibCommonData& common_data,
                     std::uint64_t opt_size, const std::deque<PoseData>& samples, double& error,
                     typename spline_residual_detail::NotDeduced<Accum>::type* accum) {
    const double w = common_data.pose_var_inv;
    for (const PoseData& sample : samples) {
        const std::int64_t time_ns = sample.timestamp_ns;
        // The end of the range is the evaluations' own check.
        RIGCAL_CHECK_SAMPLE_TIME(time_ns >= spline.minTimeNs(), "time", time_ns,
                                 "spline.minTimeNs()", spline.minTimeNs(),
                                 "time_ns >= spline->minTimeNs()");
        PoseResidualJacobian<N> J;
        const Eigen::Matrix<double, 6, 1> r =
            poseResidual<N>(spline, time_ns, sample.data, accum ? &J : nullptr);
        error += w * r.squaredNorm();
        if (!accum)
            continue;

        const Eigen::Vector3d r_p = r.head<3>(), r_R = r.tail<3>();
        for (int i = 0; i < N; ++i) {
            const std::uint64_t start_i = 6 * (J.start_idx + i);
            RIGCAL_CHECK_BLOCK(start_i + 6, opt_size, "start_i < opt_size");
            for (int j = 0; j <= i; ++j) {
                const std::uint64_t start_j = 6 * (J.start_idx + j);
                accum->template addHessianBlock<3, 3>(
                    int(start_i), int(start_j),
                    (J.d_pos_d_knot[i] * w * J.d_pos_d_knot[j]) * Eigen::Matrix3d::Identity());
                accum->template addHessianBlock<3, 3>(
                    int(start_i + 3), int(start_j + 3),
                    J.d_rot_d_knot[i].transpose() * w * J.d_rot_d_knot[j]);
            }
            accum->template addGradientSegment<3>(int(start_i), J.d_pos_d_knot[i] * w * r_p);
            accum->template addGradientSegment<3>(int(start_i + 3),
                                                  w * J.d_rot_d_knot[i].transpose() * r_R);
        }
    }
}

#undef RIGCAL_CHECK_SAMPLE_TIME
#undef RIGCAL_CHECK_BLOCK

}  // namespace rigcal

#endif
