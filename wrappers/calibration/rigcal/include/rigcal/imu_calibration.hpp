#ifndef TAVIREL_RIGCAL_IMU_CALIBRATION_HPP
#define TAVIREL_RIGCAL_IMU_CALIBRATION_HPP

// The accelerometer and gyroscope models of the calibration record: a raw
// reading m becomes m + S·m − b. The accelerometer's 9 numbers are the bias
// (3) and the lower triangle of S column by column (3 + 2 + 1); the
// gyroscope's 12 are the bias and the full S column by column. Values; any
// thread.

#include <Eigen/Core>

#include "rigcal/calibration.hpp"

namespace rigcal {

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> accelScaleMatrix(const CalibAccelBias<Scalar>& p) {
    Eigen::Matrix<Scalar, 3, 3> scale = Eigen::Matrix<Scalar, 3, 3>::Zero();
    scale.col(0) = p.template segment<3>(3);
    scale(1, 1) = p[6];
    scale(2, 1) = p[7];
    scale(2, 2) = p[8];
    return scale;
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> gyroScaleMatrix(const CalibGyroBias<Scalar>& p) {
    Eigen::Matrix<Scalar, 3, 3> scale;
    scale.col(0) = p.template segment<3>(3);
    scale.col(1) = p.template segment<3>(6);
    scale.col(2) = p.template segment<3>(9);
    return scale;
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 1> getCalibrated(const CalibAccelBias<Scalar>& p,
                                          const Eigen::Matrix<Scalar, 3, 1>& raw) {
    return raw + accelScaleMatrix(p) * raw - p.template head<3>();
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 1> getCalibrated(const CalibGyroBias<Scalar>& p,
                                          const Eigen::Matrix<Scalar, 3, 1>& raw) {
    return raw + gyroScaleMatrix(p) * raw - p.template head<3>();
}

}  // namespace rigcal

#endif
