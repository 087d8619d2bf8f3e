#ifndef TAVIREL_AFT_IMU_FACTOR_RECOVERY_HPP
#define TAVIREL_AFT_IMU_FACTOR_RECOVERY_HPP

// Rewrites a linear IMU factor, given in the tangent spaces of two key-frame
// states at a linearisation point, into the stored recovered form whose 23
// functions are gauge-invariant (slam/optimization/recovered_imu_factor.hpp).
// Two stages:
//  1. linearize: the 30 tangent columns (form A of linear_imu_factors.hpp)
//     become 24 coordinates in which positions and velocities enter only
//     through a = p₁ − p₀ − dt·v₀ and c = v₁ − v₀ (form B);
//  2. recover: the 24 columns become the 23 functions of the recovered factor.
// Directions the linear factor constrains outside what the functions can
// express (absolute position, heading) are dropped; in every other direction
// the result has the residual and the first derivatives of the input at the
// linearisation point (a least-squares fit where they are not consistent).
//
// Rotation coordinates δ act as q = q̄ ⊗ quaternionExp(2δ). Pure functions of
// fixed-size values: no state, no allocation; any thread may call them.

#include <Eigen/Core>

#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

// Velocity (world frame), gyroscope bias and accelerometer bias of a key
// frame: the values of a slam::VelocityBias.
using VelocityBiasValues = Eigen::Matrix<double, 9, 1>;

// The 15 values that a linear factor's tangent columns act on: position,
// zero rotation error, velocity and biases.
Eigen::Matrix<double, 15, 1> tangentReference(const Eigen::Vector3d& position,
                                              const VelocityBiasValues& velocityBias);

// An orthonormal basis (u, w) of the plane perpendicular to the down
// direction `down` (a unit vector in the start body frame): u = down × e / |down × e|
// for the coordinate axis e along which `down` is smallest (u left as
// down × e when that is zero), w = down × u. Ties go to x, then y.
void gravityTiltBasis(const Eigen::Vector3d& down, Eigen::Vector3d& u, Eigen::Vector3d& w);

// The arguments of both stages: the linearisation states of the start (0) and
// end (1) key frames, the time between them and the residual the result must
// have there (zero when a factor is made from fresh pre-integration). Nothing
// owned: the referenced values must outlive the calls.
struct ImuFactorRecovery {
    const util::SE3& startPose;
    const util::SE3& endPose;
    const VelocityBiasValues& startVelocityBias;
    const VelocityBiasValues& endVelocityBias;
    float dt;
    const Eigen::Matrix<double, 15, 1>& residualAtLinearization;

    // Stage 1. The factor's offset is not read. False, with `out` untouched,
    // when the result is not finite.
    bool linearize(const LinearImuFactorA& factor, LinearImuFactorB& out) const;
    // Stage 2. The factor's offset is not read. False, with `out` untouched,
    // when the result is not finite (a degenerate linearisation point).
    bool recover(const LinearImuFactorB& factor, NonLinearRecoveredImuFactor& out) const;
    // Both stages with the same arguments.
    bool recoverFromLinear(const LinearImuFactorA& factor, NonLinearRecoveredImuFactor& out) const;
};

}  // namespace aft

#endif
