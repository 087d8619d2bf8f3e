#ifndef TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_LINEARIZE_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_LINEARIZE_HPP

// The two passes of one step of the camera–IMU phase's optimisation over its
// measurements. LinearizeSplineOpt sums the weighted squared residuals and
// adds the Gauss–Newton normal equations into its accumulator;
// ComputeErrorSplineOpt only sums the residuals of a candidate state, so that
// both reach the same `error` for the same state. Residuals, weights and the
// parameter layout are those of spline_residuals.hpp.
//
// Target corners: a frame's IMU pose is the trajectory at the frame time
// shifted by the camera time offset, so a corner's pose Jacobian spreads over
// the five knots around that time; every camera's T_i_c (camera 0's too)
// takes a right increment T_i_c·Δ, and the camera time offset (seconds) is
// the last parameter, τ = mocap_block_offset + 13. Layout: knots < T_i_c
// blocks < intrinsics < τ, so every coupling block is added with its rows at
// the larger offset. A record whose shifted time lies outside
// [minTimeNs, maxTimeNs) adds nothing to either pass.
//
// A pass lives for one pass over the measurements, reads the trajectory and
// the calibration through pointers it does not own, and is used by the
// optimisation's thread only.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/sparse_hash_accumulator.hpp"
#include "rigcal/optimization/spline_residuals.hpp"
#include "rigcal/se3_spline.hpp"
#include "rigcal/spline_measurements.hpp"

namespace rigcal {

// What one corner record added to a pass; `processed` is false for a record
// outside the trajectory's range, which adds nothing.
struct CornerRecordSums {
    bool processed = false;
    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
};

namespace spline_linearize_detail {

// The IMU time of a frame: its time plus the camera time offset. False when
// that lies outside [minTimeNs, maxTimeNs) or cannot be represented.
template <int N, typename Scalar>
bool frameImuTime(const FrameCornerData& fcd, const Calibration<Scalar>& calibration,
                  const Se3Spline<N, Scalar>& spline, std::int64_t& t) {
    if (__builtin_add_overflow(fcd.frame_time_ns, calibration.cam_time_offset_ns, &t))
        return false;
    return !(t < spline.minTimeNs() || t >= spline.maxTimeNs());
}

// T_c_w as the corner residual takes it.
inline Eigen::Matrix4d worldToCamera(const SE3& T_w_i, const SE3& T_i_c) {
    return (T_w_i * T_i_c).inverse().matrix();
}

// The corner loop of both passes; the linearising one passes its block.
template <class Camera, class Base>
void sumCorners(const Base& base, const FrameCornerData& fcd, const Eigen::Matrix4d& T_c_w,
                const Camera& cam, typename Base::template PoseCalibH<Camera::N>* cph,
                CornerRecordSums& sums) {
    for (std::size_t i = 0; i < fcd.corners.size(); ++i)
        base.linearize_point(fcd.corners[i], fcd.corner_ids.at(i), T_c_w, cam, cph, sums.error,
                             sums.num_points, sums.reprojection_error);
}

}  // namespace spline_linearize_detail

template <int N, typename Scalar, typename AccumT>
class LinearizeSplineOpt : public LinearizeBase<Scalar> {
public:
    using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    // A null trajectory is an internal consistency failure. The accumulator
    // starts as a zero system of opt_size parameters.
    LinearizeSplineOpt(std::uint64_t opt_size, const Se3Spline<N, Scalar>* spline,
                       const CalibCommonData& common_data)
        : opt_size(opt_size), spline(spline) {
        this->common_data = common_data;
        if (!spline)
            reportAssertionFailure("spline", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        accum.resetSystem(opt_size);
    }

    void accumulate_accel(const std::deque<AccelData>& accel_data) {
        accumulateAccel<N, AccumT>(*spline, this->common_data, opt_size, accel_data, error, &accum);
    }
    void accumulate_gyro(const std::deque<GyroData>& gyro_data) {
        accumulateGyro<N, AccumT>(*spline, this->common_data, opt_size, gyro_data, error, &accum);
    }
    void accumulate_poses(const std::deque<PoseData>& pose_data) {
        accumulatePoses<N, AccumT>(*spline, this->common_data, opt_size, pose_data, error, &accum);
    }

    // Adds one record's corner terms (see the header comment) to the
    // accumulator and its sums to the pass. `cam` is the model held by
    // camera `fcd.camera_index`. A camera index outside the offset lists
    // throws std::out_of_range. True when the record was inside the
    // trajectory's range.
    template <class Camera>
    bool accumulate_frame(const FrameCornerData& fcd, const Camera& cam);

    // When set, every accumulate_frame call appends what its record added.
    std::vector<CornerRecordSums>* record_sums = nullptr;

    AccumT accum;
    Scalar error = Scalar(0);
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    std::uint64_t opt_size = 0;
    const Se3Spline<N, Scalar>* spline = nullptr;
};

template <int N, typename Scalar>
class ComputeErrorSplineOpt : public LinearizeBase<Scalar> {
public:
    using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    // A null trajectory is an internal consistency failure.
    ComputeErrorSplineOpt(std::uint64_t opt_size, const Se3Spline<N, Scalar>* spline,
                          const CalibCommonData& common_data)
        : opt_size(opt_size), spline(spline) {
        this->common_data = common_data;
        if (!spline)
            reportAssertionFailure("spline", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }

    void accumulate_accel(const std::deque<AccelData>& accel_data) {
        accumulateAccel<N>(*spline, this->common_data, opt_size, accel_data, error, nullptr);
    }
    void accumulate_gyro(const std::deque<GyroData>& gyro_data) {
        accumulateGyro<N>(*spline, this->common_data, opt_size, gyro_data, error, nullptr);
    }
    void accumulate_poses(const std::deque<PoseData>& pose_data) {
        accumulatePoses<N>(*spline, this->common_data, opt_size, pose_data, error, nullptr);
    }

    // One record's corner energies, residual norms and count. True when the
    // record was inside the trajectory's range.
    template <class Camera>
    bool accumulate_frame(const FrameCornerData& fcd, const Camera& cam);

    // When set, every accumulate_frame call appends what its record added.
    std::vector<CornerRecordSums>* record_sums = nullptr;

    Scalar error = Scalar(0);
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    std::uint64_t opt_size = 0;
    const Se3Spline<N, Scalar>* spline = nullptr;
};

template <int N, typename Scalar>
template <class Camera>
bool ComputeErrorSplineOpt<N, Scalar>::accumulate_frame(const FrameCornerData& fcd,
                                                        const Camera& cam) {
    CornerRecordSums sums;
    std::int64_t t = 0;
    if (spline_linearize_detail::frameImuTime(fcd, *this->common_data.calibration, *spline, t)) {
        sums.processed = true;
        const SE3& T_i_c =
            this->common_data.calibration->T_imu_cam.at(static_cast<std::size_t>(fcd.camera_index));
        const Eigen::Matrix4d T_c_w =
            spline_linearize_detail::worldToCamera(spline->pose(t), T_i_c);
        spline_linearize_detail::sumCorners(*this, fcd, T_c_w, cam, nullptr, sums);
        error += sums.error;
        reprojection_error += sums.reprojection_error;
        num_points += sums.num_points;
    }
    if (record_sums)
        record_sums->push_back(sums);
    return sums.processed;
}

template <int N, typename Scalar, typename AccumT>
template <class Camera>
bool LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_frame(const FrameCornerData& fcd,
                                                             const Camera& cam) {
    using Mat6 = Eigen::Matrix<double, 6, 6>;
    using Vec6 = Eigen::Matrix<double, 6, 1>;
    constexpr int NI = Camera::N;
    const CalibCommonData& cd = this->common_data;

    CornerRecordSums sums;
    std::int64_t t = 0;
    if (!spline_linearize_detail::frameImuTime(fcd, *cd.calibration, *spline, t)) {
        if (record_sums)
            record_sums->push_back(sums);
        return false;
    }
    sums.processed = true;
    const std::size_t c = static_cast<std::size_t>(fcd.camera_index);
    const SE3& T_i_c = cd.calibration->T_imu_cam.at(c);
    typename Se3Spline<N, Scalar>::PosePosSO3JacobianStruct J;
    const SE3 T_w_i = spline->pose(t, &J);
    const Eigen::Matrix4d T_c_w = spline_linearize_detail::worldToCamera(T_w_i, T_i_c);
    // T_w_i(t + Δ) ≈ T_w_i(t)·exp(Δ·d): the pose's body-frame change per
    // second of time offset.
    const Vec6 d = spline->poseTimeDerivative(t);

    typename LinearizeBase<Scalar>::template PoseCalibH<NI> cph;
    spline_linearize_detail::sumCorners(*this, fcd, T_c_w, cam, &cph, sums);
    error += sums.error;
    reprojection_error += sums.reprojection_error;
    num_points += sums.num_points;
    if (record_sums)
        record_sums->push_back(sums);

    // The corner Jacobian is for a left increment of T_c_w. A right
    // increment ξ of T_w_i moves T_c_w by exp(A·ξ), A = −Adj(T_i_c⁻¹); a
    // right increment of T_i_c by exp(−ξ). So: knot j J·A·J_j, extrinsics
    // −J, time offset J·A·d.
    const Mat6 A = -T_i_c.inverse().Adj();
    const Mat6& H = cph.hess_pose;
    const Vec6& g = cph.grad_pose;
    const Mat6 M = A.transpose() * H * A;
    const Mat6 HA = H * A;
    const Eigen::Matrix<double, NI, 6> PA = cph.hess_intr_pose * A;
    const Vec6 Ad = A * d;
    const Eigen::Matrix<double, 1, 6> dM = d.transpose() * M;

    const int e = static_cast<int>(cd.offset_T_i_c->at(c));
    const int k = static_cast<int>(cd.offset_intrinsics->at(c));
    const int tau = static_cast<int>(cd.mocap_block_offset + 13);

    for (int j = 0; j < N; ++j) {
        const int r_j = static_cast<int>(6 * (J.start_idx + std::size_t(j)));
        const Mat6& J_j = J.d_val_d_knot[std::size_t(j)];
        const Mat6 T = J_j.transpose() * M;
        for (int l = 0; l <= j; ++l) {
            const int r_l = static_cast<int>(6 * (J.start_idx + std::size_t(l)));
            accum.template addHessianProduct<6, 6>(r_j, r_l, T, J.d_val_d_knot[std::size_t(l)]);
        }
        accum.template subtractHessianBlock<6, 6>(e, r_j, HA * J_j);
        if (cd.opt_intrinsics)
            accum.template addHessianBlock<NI, 6>(k, r_j, PA * J_j);
        if (cd.opt_cam_time_offset)
            accum.template addHessianBlock<1, 6>(tau, r_j, dM * J_j);
        accum.template addGradientSegment<6>(r_j, J_j.transpose() * (A.transpose() * g));
    }

    accum.template addHessianBlock<6, 6>(e, e, H);
    accum.template subtractGradientSegment<6>(e, g);

    if (cd.opt_intrinsics) {
        accum.template subtractHessianBlock<NI, 6>(k, e, cph.hess_intr_pose);
        accum.template addHessianBlock<NI, NI>(k, k, cph.hess_intr);
        accum.template addGradientSegment<NI>(k, cph.grad_intr);
    }
    if (cd.opt_cam_time_offset) {
        accum.template subtractHessianBlock<1, 6>(tau, e, Ad.transpose() * H);
        if (cd.opt_intrinsics)
            accum.template addHessianBlock<1, NI>(tau, k, (PA * d).transpose());
        accum.template addHessianBlock<1, 1>(tau, tau, dM * d);
        accum.template addGradientSegment<1>(tau, Ad.transpose() * g);
    }
    return true;
}

}  // namespace rigcal

#endif
