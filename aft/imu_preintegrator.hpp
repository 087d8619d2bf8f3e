#ifndef TAVIREL_AFT_IMU_PREINTEGRATOR_HPP
#define TAVIREL_AFT_IMU_PREINTEGRATOR_HPP

// Pre-integration of the IMU samples between two key frames of the VIO map
// into the factor that ties them together. An extended-Kalman-filter style
// propagator: from the start key frame's state it integrates the 16-state
// x = [Δp (3), q (4), v (3), bg (3), ba (3)] (Δp the position relative to the
// start, q body to world stored x, y, z, w, v in the world frame), and carries
// the covariance P of x and the Jacobian J of x with respect to the start
// state. The factor is first a linear factor in the two key frames' tangent
// spaces and is then rewritten into the stored recovered form
// (imu_factor_recovery.hpp).
//
// The noise model, from the residual weights: per sample, white accelerometer
// noise of standard deviation 1/imuVelocityWeight and gyroscope noise of
// 1/imuRotationWeight enter the step, the biases walk by gyroscopeBiasWalk
// and accelerometerBiasWalk, and the position gains a variance of
// dt²/imuPositionWeight² that keeps its block of P from being singular.
//
// Owned by the back end's key-frame creator and used only by its thread: reset
// at the last committed key frame, integrate every IMU sample up to the next
// frame, then query. Nothing is allocated per step.

#include <memory>

#include <Eigen/Core>

#include "aft/imu_factor_recovery.hpp"
#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/imu_sample.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "util/se3.hpp"

namespace aft {

class ImuPreIntegrator {
public:
    virtual ~ImuPreIntegrator() = default;
    // Starts a new interval at this key-frame state (pose body to world).
    virtual void reset(const util::SE3& pose, const VelocityBiasValues& velocityBias) = 0;
    // One propagation step of `dt` seconds with this reading. A step with dt
    // not above zero (a duplicate or out-of-order sample time) changes nothing.
    virtual void integrate(double dt, const ImuSample& sample) = 0;
    // The predicted pose (start position + Δp, q) and velocity/bias state.
    virtual void predict(util::SE3& pose, VelocityBiasValues& velocityBias) const = 0;
    // Copies of P (16 × 16) and x (16).
    virtual Eigen::MatrixXd covariance() const = 0;
    virtual Eigen::VectorXd state() const = 0;
    // The factor of the interval in the stored recovered form, linearised at
    // the start state and the prediction. False, with `out` untouched, when no
    // factor can be formed: the interval's covariance in the tangent spaces is
    // not positive definite or not finite (no step yet, a zero noise or
    // bias-walk weight, a non-finite sample).
    virtual bool makeImuFactor(NonLinearRecoveredImuFactor& out) = 0;
    // The same factor after the first recovery stage only.
    virtual bool makeLinearizedImuFactor(LinearImuFactorB& out) = 0;
    // The linear factor S·(e₁ − Φ·e₀): e₀, e₁ the deviations of the two key
    // frames' tangent vectors from the start state and the prediction, Φ the
    // interval's transition in the tangent spaces, S the inverse Cholesky
    // factor of its covariance Σ, so that SᵀS = Σ⁻¹.
    virtual bool makeLinearFactor(LinearImuFactorA& out) = 0;
    // True once the position block of P holds an entry above 1e-12 and the
    // state and P are finite; false right after a reset.
    virtual bool isValid() const = 0;
};

class ImuPreIntegratorBase : public ImuPreIntegrator {
public:
    // Restarts P (zero) and J (identity) at the current state.
    virtual void checkpoint() = 0;
    // For inspection: the transition F and noise Jacobian G (noise ordered
    // accelerometer, gyroscope, gyroscope-bias walk, accelerometer-bias walk)
    // of the last step, and J.
    virtual const Eigen::Matrix<double, 16, 16>& lastTransition() const = 0;
    virtual const Eigen::Matrix<double, 16, 12>& lastNoiseJacobian() const = 0;
    virtual const Eigen::Matrix<double, 16, 16>& stateJacobian() const = 0;
    // The time integrated since the reset, accumulated in single precision.
    virtual float elapsed() const = 0;
};

std::unique_ptr<ImuPreIntegratorBase> createImuPreIntegrator(const slam::ResidualWeights& weights);

}  // namespace aft

#endif
