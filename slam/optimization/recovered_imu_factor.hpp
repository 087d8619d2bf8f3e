#ifndef TAVIREL_SLAM_OPTIMIZATION_RECOVERED_IMU_FACTOR_HPP
#define TAVIREL_SLAM_OPTIMIZATION_RECOVERED_IMU_FACTOR_HPP

// The recovered IMU factor: an inertial constraint between two consecutive
// key-frame states in partially linearised form, r = A·e + b, unweighted (the
// weighting lies wholly in A and b). The 23 functions e of the two states do
// not change under a common translation and change under a common rotation
// only through the tilt of state 1:
//   0–1   b₁·g₁, b₂·g₁ with g₁ = R(q₁)ᵀ·(0, 0, −1)   tilt of state 1
//   2–4   quaternionLogDifference(q₁* ⊗ q₂, q̄)        rotation error
//   5–7   R(q₁)ᵀ·(p₂ − p₁ − h·v₁)                    position change
//   8–10  R(q₁)ᵀ·(v₂ − v₁)                            velocity change
//   11–13 bg₁, 14–16 ba₁, 17–19 bg₂, 20–22 ba₂
// Gravity enters only through the tilt and through A and b. The back-end map
// maintenance produces these factors (pre-integration, VIO-factor conversion,
// merging).
//
// Blocks, in order: p₁ (3), q₁ (4), velocity-and-biases of state 1 (9), p₂,
// q₂, velocity-and-biases of state 2. `evaluate` follows the conventions of
// reprojection_residuals.hpp. Always true.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/two_state_blocks.hpp"

namespace aft {

struct NonLinearRecoveredImuFactor {
    Eigen::Vector4d deltaOrientation{0, 0, 0, 1};  // q̄ = q₁* ⊗ q₂ at the linearisation
    // b₁ (values 0–2) and b₂ (3–5), state-1 body frame, spanning the plane
    // orthogonal to its down direction at the linearisation states.
    Eigen::Matrix<double, 6, 1> gravityTangentBasis =
        (Eigen::Matrix<double, 6, 1>() << 1, 0, 0, 0, 1, 0).finished();
    Eigen::Matrix<double, 15, 23> residualMatrix = Eigen::Matrix<double, 15, 23>::Zero();  // A
    Eigen::Matrix<double, 15, 1> residualOffset = Eigen::Matrix<double, 15, 1>::Zero();    // b
    float deltaTime = 0;                                                                   // h (s)
};

}  // namespace aft

namespace slam {
namespace optimization {

// A factor between two key-frame states followed by its six parameter blocks.
template <class Factor>
struct ImuBlock : TwoStateBlocks {
    Factor factor;

    static constexpr int kResidualCount = 15;

    // Instantiated for aft::NonLinearRecoveredImuFactor.
    template <class T>
    static bool evaluate(const ImuBlock& block, const double* const* parameters, T* residuals,
                         T** jacobians);
};

using RecoveredImuBlock = ImuBlock<aft::NonLinearRecoveredImuFactor>;

}  // namespace optimization
}  // namespace slam

#endif
