#ifndef TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_LINEARIZE_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_LINEARIZE_HPP

// The two passes of one step of the camera–IMU phase's optimisation over its
// measurements. LinearizeSplineOpt sums the weighted squared residuals and
// adds the Gauss–Newton normal equations into its accumulator;
// ComputeErrorSplineOpt only sums the residuals of a candidate state, so that
// both reach the same `error` for the same state. Residuals, weights and the
// parameter layout are those of spline_residuals.hpp.
//
// A pass lives for one pass over the measurements, reads the trajectory and
// the calibration through pointers it does not own, and is used by the
// optimisation's thread only.

#include <cstdint>
#include <cstdio>
#include <deque>

#include "rigcal/assert.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/sparse_hash_accumulator.hpp"
#include "rigcal/optimization/spline_residuals.hpp"
#include "rigcal/se3_spline.hpp"
#include "rigcal/spline_measurements.hpp"

namespace rigcal {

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

    Scalar error = Scalar(0);
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    std::uint64_t opt_size = 0;
    const Se3Spline<N, Scalar>* spline = nullptr;
};

}  // namespace rigcal

#endif
