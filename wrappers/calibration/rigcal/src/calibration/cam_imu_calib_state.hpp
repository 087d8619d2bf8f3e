#ifndef TAVIREL_RIGCAL_CALIBRATION_CAM_IMU_CALIB_STATE_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CAM_IMU_CALIB_STATE_HPP

// The state of the camera–IMU calibration phase: a copy of the finished
// visual state (sharing its dataset and target) with the IMU settings and the
// spline optimiser. A plain record, filled through
// tavirel::calibration::CalibrationPhases; the run's thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "tavirel/calibration/args.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

// The camera–IMU phase's optimiser; it holds the calibration being estimated.
template <int N, typename Scalar>
class SplineOptimization;

struct CamImuCalibState : CamCalibState {
    // The visual part as CamCalibState builds it (its own pattern, released
    // when the finished visual state is assigned over it), the IMU settings
    // from the arguments and no optimiser.
    explicit CamImuCalibState(const tavirel::calibration::Args& args);

    std::int32_t imu_min_corners = 4;
    // Accelerometer noise, gyroscope noise, accelerometer bias and gyroscope
    // bias standard deviations, in this order.
    std::vector<double> imu_noise;
    std::shared_ptr<SplineOptimization<5, double>> spline_optimizer;
};

}  // namespace rigcal

#endif
