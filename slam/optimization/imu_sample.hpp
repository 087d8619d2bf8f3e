#ifndef TAVIREL_SLAM_OPTIMIZATION_IMU_SAMPLE_HPP
#define TAVIREL_SLAM_OPTIMIZATION_IMU_SAMPLE_HPP

// One IMU reading as the optimisation path passes it around: what an odometry
// link of kind 2 carries and what the IMU pre-integrator integrates. A plain
// value low enough for both the map and the back end to see it.

#include <Eigen/Core>

namespace aft {

struct ImuSample {
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // rad/s, body frame
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // m/s², specific force, body frame
};

}  // namespace aft

#endif
