#include "tools/sim/imu_simulator.hpp"

#include <cmath>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

Eigen::Vector3d specificForce(const TrajectorySample& sample, double gravity) {
    const Eigen::Vector3d g(0.0, 0.0, -gravity);
    return sample.orientation.conjugate() * (sample.acceleration - g);
}

namespace {

Eigen::Vector3d normalVector(Random& random, double std) {
    return {std * random.normal(), std * random.normal(), std * random.normal()};
}

}  // namespace

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config,
                                   double endTime) {
    if (!(config.rate > 0.0))
        util::throwError("IMU rate must be positive, got %g", config.rate);
    const double dt = 1.0 / config.rate;
    const long count =
        endTime >= 0.0 ? static_cast<long>(std::floor(endTime * config.rate + 1e-9)) + 1 : 0;

    Random random(deriveSeed(config.seed, 11));
    const ImuNoise& n = config.noiseModel;
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    if (config.noise) {
        gyroBias = normalVector(random, n.gyroscopeInitialBiasStd) + config.gyroscopeBiasOffset;
        accBias =
            normalVector(random, n.accelerometerInitialBiasStd) + config.accelerometerBiasOffset;
    }
    const double gyroStd = n.gyroscopeNoiseDensity * std::sqrt(config.rate);
    const double accStd = n.accelerometerNoiseDensity * std::sqrt(config.rate);
    const double gyroWalk = n.gyroscopeBiasRandomWalk * std::sqrt(dt);
    const double accWalk = n.accelerometerBiasRandomWalk * std::sqrt(dt);

    std::vector<ImuSample> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        const double t = static_cast<double>(k) / config.rate;
        const TrajectorySample truth = trajectory.evaluate(t);
        ImuSample s;
        s.time = t;
        s.gyroscope = truth.angularVelocity;
        s.accelerometer = config.accelerometerMatrix * specificForce(truth, config.gravity);
        if (config.noise) {
            if (k > 0) {
                gyroBias += normalVector(random, gyroWalk);
                accBias += normalVector(random, accWalk);
            }
            s.gyroscope += gyroBias + normalVector(random, gyroStd);
            s.accelerometer += accBias + normalVector(random, accStd);
            s.gyroscopeBias = gyroBias;
            s.accelerometerBias = accBias;
        }
        samples.push_back(s);
    }
    return samples;
}

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config) {
    return simulateImu(trajectory, config, trajectory.duration());
}

}  // namespace sim
