#ifndef TAVIREL_ODOMETRY_FILTER_EKF_INERTIAL_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_INERTIAL_HPP

// The inertial half of the filter: moves the mean and the covariance over one
// accelerometer and gyroscope sample. Internal to the filter library; the
// filter owns one, built for the inertial size of its layout (16, 17, 19 or 20
// entries), and calls it from the back-end thread only.

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

struct EKFInertial {
    virtual ~EKFInertial() = default;

    // One step of dt > 0 seconds with the raw samples (rad/s, m/s², device
    // frame). The mean and the covariance are changed in place; only the
    // inertial rows and columns of the covariance change. With `stationary`
    // set and stationary propagation skipped, only the bias variances grow.
    virtual void propagate(double dt, const Eigen::Vector3d& gyroscope,
                           const Eigen::Vector3d& accelerometer, bool stationary,
                           Eigen::VectorXd& state, Eigen::MatrixXd& covariance,
                           const EkfStateLayout& layout) = 0;

    // The state-size identity with the last step's N×N transition Jacobian in
    // its top-left corner (zero there before the first step).
    virtual Eigen::MatrixXd getTransitionBlock() const = 0;

    // The last step's N×12 noise Jacobian; columns: accelerometer noise,
    // gyroscope noise, gyroscope-bias walk, accelerometer-bias walk.
    virtual Eigen::MatrixXd getNoiseJacobian() const = 0;
};

// Throws "EKFInertial support not compiled for size %d." for an inertial size
// other than 16, 17, 19 or 20. `covariance` gives the full state size.
std::unique_ptr<EKFInertial> createEKFInertial(int inertialSize, const Parameters& parameters,
                                               const Eigen::MatrixXd& covariance);

}  // namespace odometry

#endif
