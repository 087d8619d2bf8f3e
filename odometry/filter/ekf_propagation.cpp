// IMU propagation: the clock, the stationary hand-over (zero-velocity,
// gyroscope and tilt updates at the edges of rest) and the inertial step.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>

#include "util/error.hpp"

namespace odometry {
namespace ekf_detail {

void EKFImplementation::predict(double time, const Eigen::Vector3d& gyroscope,
                                const Eigen::Vector3d& accelerometer) {
    if (!std::isfinite(time) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
        if (nonFiniteSampleWarning.tick()) {
            util::warn("EKF: dropped a non-finite IMU sample (%zu so far).",
                       nonFiniteSampleWarning.count);
        }
        return;
    }
    if (notStarted) {
        startTime = time;
        lastTime = time;
        elapsedTime = 0.0;
        notStarted = false;
        return;
    }
    const double dt = time - lastTime;
    // A repeated or older time stamp is dropped and does not move the clock:
    // the next sample integrates from the last accepted one.
    if (!(dt > 0.0))
        return;
    lastTime = time;
    elapsedTime = time - startTime;

    const ParametersOdometry& o = parameters.odometry;
    if (stationary) {
        if (!wasStationary) {
            updateZeroVelocity(o.zeroVelocityVariance);
            if (o.stationaryGyroVariance > 0.0) {
                updateStationaryGyro(gyroscope, o.stationaryGyroVariance);
            }
            normalizeQuaternions(false);
        }
        // The constructor refused accumulation without the stationary skip.
        if (o.accumulateStationarySamples) {
            if (!wasStationary) {
                stationaryWeight = 0.0;
                stationaryGyroSum.setZero();
                stationaryAccSum.setZero();
            }
            stationaryWeight += dt;
            stationaryGyroSum += gyroscope * dt;
            stationaryAccSum += accelerometer * dt;
            const double decay = std::exp(-dt * o.gyroscopeBiasDecayRate);
            stationaryWeight *= decay;
            stationaryGyroSum *= decay;
            stationaryAccSum *= decay;
        }
    } else if (wasStationary && stationaryWeight > 0.0 && o.accumulateStationarySamples) {
        updateTiltFromAccelerometer(stationaryAccSum / stationaryWeight, o.zeroVelocityVariance);
        if (o.stationaryGyroVariance > 0.0) {
            updateStationaryGyro(stationaryGyroSum / stationaryWeight, o.stationaryGyroVariance);
        }
        updateZeroVelocity(o.zeroVelocityVariance);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;
    inertial->propagate(dt, gyroscope, accelerometer, stationary, x, P, layout);
}

}  // namespace ekf_detail
}  // namespace odometry
