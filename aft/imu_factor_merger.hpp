#ifndef TAVIREL_AFT_IMU_FACTOR_MERGER_HPP
#define TAVIREL_AFT_IMU_FACTOR_MERGER_HPP

// Merges the IMU factors of two consecutive odometry links P→K and K→N into
// one factor P→N when the key frame K between them is removed. Both factors
// are linearised at the given states of P, K and N and stacked in a small
// sparse least-squares system; K's 15 tangent variables are eliminated by
// Householder QR with pivot rows of the second factor, and the 15 rows left
// are read as a linear factor on (P, N), which is then rewritten into the
// form asked for (imu_factor_recovery.hpp).
//
// System layout: rows factor·15 + {0, 3, 6, 9, 12} (three-row blocks; P→K is
// factor 0), columns state·15 + {0, 3, 6, 9, 12} for the position, rotation
// δ, velocity, gyroscope-bias and accelerometer-bias blocks of P (state 0),
// K (1) and N (2); rotations act as q = q̄ ⊗ quaternionExp(2δ).
//
// Owned by the map maintenance's factor merger and used only by its thread;
// it keeps its QR system between merges.

#include <memory>

#include "aft/imu_factor_recovery.hpp"
#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

// One merge: the factors of P→K and K→N, the current map poses and
// velocity/bias states of P, K and N, and N's time minus P's (the merged
// factor's time span, whatever the two factors' spans add up to). Nothing
// owned.
template <class Factor>
struct ImuFactorMergeRequest {
    const Factor& firstFactor;
    const Factor& secondFactor;
    const util::SE3& firstPose;
    const util::SE3& middlePose;
    const util::SE3& lastPose;
    const VelocityBiasValues& firstVelocityBias;
    const VelocityBiasValues& middleVelocityBias;
    const VelocityBiasValues& lastVelocityBias;
    float dt;
};

class ImuFactorMerger {
public:
    virtual ~ImuFactorMerger() = default;
    // Every merge returns false, leaving `out` untouched, when K is not
    // determined by the two factors (an elimination the QR system refuses) or
    // the result is not finite.
    //
    // Recovered factors, linearised at the given states; the merged factor is
    // recovered there with the reduced residual.
    virtual bool mergeRecovered(const ImuFactorMergeRequest<NonLinearRecoveredImuFactor>& request,
                                NonLinearRecoveredImuFactor& out) = 0;
    // Form-B factors, linearised at the given positions and velocity/bias
    // states but at the factors' own reference orientations (P: the first
    // factor's first, K: its second, N: the second factor's second).
    virtual bool mergeLinearized(const ImuFactorMergeRequest<LinearImuFactorB>& request,
                                 LinearImuFactorB& out) = 0;
    // Form-A factors, with the reference orientations as above; the merged
    // factor is the reduced linear factor itself.
    virtual bool mergeLinear(const ImuFactorMergeRequest<LinearImuFactorA>& request,
                             LinearImuFactorA& out) = 0;
};

std::unique_ptr<ImuFactorMerger> createImuFactorMerger();

}  // namespace aft

#endif
