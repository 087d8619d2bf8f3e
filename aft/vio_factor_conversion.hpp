#ifndef TAVIREL_AFT_VIO_FACTOR_CONVERSION_HPP
#define TAVIREL_AFT_VIO_FACTOR_CONVERSION_HPP

// Rewrites a dense marginal prior over two key-frame states into a VIO factor
// (slam/optimization/vio_factor.hpp): a 26-row residual r = S·h + c, linear
// in 26 gauge-invariant functions h of the two states. The prior is in
// information form over the 30 tangent coordinates of the end key frame N
// then the start key frame P (each position, rotation δ with
// q = q̄ ⊗ quaternionExp(2δ), velocity, gyroscope bias, accelerometer bias),
// with the cost ½·δᵀ·M·δ − gᵀ·δ. At the linearisation states ½·|r|² then
// reproduces that cost up to a constant for every δ that h can express; the
// four gauge directions (a common translation, a common rotation about the
// vertical) drop out. Pure function; any thread may call it.

#include <Eigen/Core>

#include "aft/imu_factor_recovery.hpp"
#include "slam/optimization/vio_factor.hpp"
#include "util/se3.hpp"

namespace aft {

// False, with `out` untouched, when the prior's information about h is not
// positive definite or a result is not finite: such a factor would be
// meaningless.
bool vioFactorFromMarginalPrior(const Eigen::Matrix<double, 30, 30>& information,
                                const Eigen::Matrix<double, 30, 1>& vector,
                                const util::SE3& startPose,
                                const VelocityBiasValues& startVelocityBias,
                                const util::SE3& endPose, const VelocityBiasValues& endVelocityBias,
                                slam::optimization::VioFactor& out);

}  // namespace aft

#endif
