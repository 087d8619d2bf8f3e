#ifndef TAVIREL_SLAM_OPTIMIZATION_VIO_FACTOR_HPP
#define TAVIREL_SLAM_OPTIMIZATION_VIO_FACTOR_HPP

// The VIO factor: what the visual-inertial estimate knows about the relative
// motion, velocities, biases and tilt of two key-frame states A and B, as a
// linearised Gaussian factor r = S·e + c over a 26-component error e. e does
// not change when both states are translated together or rotated together
// about the world vertical, so those four gauge directions stay free.
//
// Blocks, in order: p_A (3), q_A (4), velocity-and-biases of A (9: velocity,
// gyroscope bias, accelerometer bias), p_B, q_B, velocity-and-biases of B.
// The error, by rows:
//   0–1   tilt of A: b₁·g_A, b₂·g_A with g_A = R(q_A)ᵀ·(0, 0, −1)
//   2–4   R(q_A)ᵀ·(p_B − p_A)
//   5–7   R(q_A)ᵀ·(v_B − v_A)
//   8–10  R(q_A)ᵀ·v_A
//   11–13 quaternionLogDifference(q_A* ⊗ q_B, q_ref)
//   14–19 biases of A as stored; 20–25 biases of B as stored.
// `evaluate` follows the conventions of reprojection_residuals.hpp. Always
// true.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/two_state_blocks.hpp"

namespace slam {
namespace optimization {

struct VioFactor : TwoStateBlocks {
    Eigen::Vector4d referenceRelativeOrientation{0, 0, 0, 1};  // q_ref = q_A* ⊗ q_B there
    // [b₁ b₂]: orthonormal vectors of A's body frame perpendicular to the down
    // direction R(q_A)ᵀ·(0, 0, −1) at the linearisation point.
    Eigen::Matrix<double, 3, 2> gravityTangentBasis = Eigen::Matrix<double, 3, 2>::Identity();
    Eigen::Matrix<double, 26, 26> sqrtInformation = Eigen::Matrix<double, 26, 26>::Identity();  // S
    Eigen::Matrix<double, 26, 1> residualOffset = Eigen::Matrix<double, 26, 1>::Zero();         // c

    static constexpr int kResidualCount = 26;

    template <class T>
    static bool evaluate(const VioFactor& block, const double* const* parameters, T* residuals,
                         T** jacobians);
};

}  // namespace optimization
}  // namespace slam

#endif
