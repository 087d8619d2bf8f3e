#ifndef TAVIREL_SLAM_OPTIMIZATION_IMU_FACTOR_HPP
#define TAVIREL_SLAM_OPTIMIZATION_IMU_FACTOR_HPP

// The IMU factor: two consecutive key-frame states tied by one inertial
// reading (an angular rate and a specific force in the body frame, both taken
// as constant over the span h between the key frames). Fifteen weighted
// residuals, with ω̂ = ω − bg₁, â = a − ba₁ and f = R(q₂)·â − g·e_z:
//   0–2   (Wp/h)·(p₂ − p₁ − h·v₁)        position (no acceleration term)
//   3–5   Wv·((v₂ − v₁)/h − f)            velocity
//   6–8   Wr·(log(q₁* ⊗ q₂) − h·ω̂)/h      rotation (full rotation vector)
//   9–11  (ba₂ − ba₁)/σa                  accelerometer-bias change
//   12–14 (bg₂ − bg₁)/σg                  gyroscope-bias change
// The weights come from ResidualWeights: gravity, imuPositionWeight,
// imuVelocityWeight, imuRotationWeight, accelerometerBiasWalk (σa) and
// gyroscopeBiasWalk (σg). A positive span and positive σa, σg are the
// caller's preconditions.
//
// Blocks, in order: p₁ (3), q₁ (4), velocity-and-biases of state 1 (9:
// velocity, gyroscope bias, accelerometer bias), p₂, q₂, velocity-and-biases
// of state 2; state 1 is the earlier key frame. `evaluate` follows the
// conventions of reprojection_residuals.hpp. Always true.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/two_state_blocks.hpp"

#include "slam/optimization/residual_weights.hpp"

namespace slam {
namespace optimization {

struct ImuFactor : TwoStateBlocks {
    float deltaTime = 0;                                        // h (s), positive
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // ω (rad/s), body frame
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // a (m/s²), body frame

    static constexpr int kResidualCount = 15;

    template <class T>
    static bool evaluate(const ImuFactor& block, const ResidualWeights& weights,
                         const double* const* parameters, T* residuals, T** jacobians);
};

}  // namespace optimization
}  // namespace slam

#endif
