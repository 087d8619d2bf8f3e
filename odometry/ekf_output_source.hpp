#ifndef TAVIREL_ODOMETRY_EKF_OUTPUT_SOURCE_HPP
#define TAVIREL_ODOMETRY_EKF_OUTPUT_SOURCE_HPP

// What the odometry output record reads of the filter (`Output::setFromEkf`).
// The filter implements it; the readers change nothing and do not fail.
// Quaternions are w first; covariances are in the filter's own units.

#include <Eigen/Core>

namespace odometry {

class EkfOutputSource {
public:
    virtual ~EkfOutputSource() = default;

    virtual Eigen::Vector3d getPosition() const = 0;
    virtual Eigen::Vector3d getVelocity() const = 0;
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual Eigen::Matrix3d getPositionCovariance() const = 0;
    virtual Eigen::Matrix3d getVelocityCovariance() const = 0;
    virtual Eigen::Vector3d getGyroscopeBias() const = 0;
    virtual Eigen::Vector3d getAccelerometerBias() const = 0;
    virtual Eigen::Vector3d getAccelerometerTransform() const = 0;
    // Variance diagonals of the three bias blocks.
    virtual Eigen::Vector3d getGyroscopeBiasVariance() const = 0;
    virtual Eigen::Vector3d getAccelerometerBiasVariance() const = 0;
    virtual Eigen::Vector3d getAccelerometerTransformVariance() const = 0;
    // Poses with time stamps: the filled trail poses plus the current one.
    virtual int getPoseCount() const = 0;
    // Trail pose k (0 = newest; it belongs to camera-trail frame k + 1), or the
    // current pose for −1. Callers stay below getPoseCount() − 1.
    virtual Eigen::Vector3d getCamPosePosition(int k) const = 0;
    virtual Eigen::Vector4d getCamPoseOrientation(int k) const = 0;
};

}  // namespace odometry

#endif
