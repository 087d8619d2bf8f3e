#include "wrappers/calibration/rigcal/src/calibration/cam_imu_calib_state.hpp"

namespace rigcal {

CamImuCalibState::CamImuCalibState(const tavirel::calibration::Args& args)
    : CamCalibState(args),
      imu_min_corners(args.imu_min_corners),
      imu_noise{args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std,
                args.gyro_bias_std} {}

}  // namespace rigcal
