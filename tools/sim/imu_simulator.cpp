/*
 * Turns a trajectory into time-stamped gyroscope and accelerometer readings. For each sample the
 * true motion passes through the scale matrices, then bias and white noise are added, then the
 * range clamp is applied. The two biases are state carried from one sample to the next, so samples
 * must be produced in time order. The preset functions only fill an ImuConfig; the simulation
 * draws from its own random stream derived from the same seed.
 */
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

// The braced list is evaluated left to right, which fixes the draw order as x, y, z.
Eigen::Vector3d normalVector(Random& random, double std) {
    return {std * random.normal(), std * random.normal(), std * random.normal()};
}

void saturate(Eigen::Vector3d& v, double range) {
    if (range > 0.0)
        v = v.cwiseMax(-range).cwiseMin(range);
}

// Identity plus seeded scale errors on the diagonal and misalignment angles
// off it.
Eigen::Matrix3d scaleAndMisalignment(Random& random, double scaleStd, double angleStd) {
    Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
    // Draws run row by row, nine per matrix; changing the loop order changes the matrices a seed
    // gives.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m(r, c) += (r == c ? scaleStd : angleStd) * random.normal();
    }
    return m;
}

}  // namespace

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config,
                                   double endTime) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(config.rate > 0.0))
        util::throwError("IMU rate must be positive, got %g", config.rate);
    const double dt = 1.0 / config.rate;
    // The 1e-9 absorbs rounding: 0.29 s at 100 Hz computes as 28.999999999999996 and would lose
    // its last sample, but here gives 30 samples. An end time of 0 gives one sample, a negative
    // one none.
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
    // With the default densities at 500 Hz, the gyroscope noise is 2e-4 * sqrt(500) = 4.5e-3 rad/s
    // per sample and its bias step 2e-5 * sqrt(0.002) = 8.9e-7 rad/s.
    const double gyroStd = n.gyroscopeNoiseDensity * std::sqrt(config.rate);
    const double accStd = n.accelerometerNoiseDensity * std::sqrt(config.rate);
    const double gyroWalk = n.gyroscopeBiasRandomWalk * std::sqrt(dt);
    const double accWalk = n.accelerometerBiasRandomWalk * std::sqrt(dt);

    std::vector<ImuSample> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        // Dividing the index avoids the rounding error that summing dt would build up.
        const double t = static_cast<double>(k) / config.rate;
        const TrajectorySample truth = trajectory.evaluate(t);
        ImuSample s;
        s.time = t;
        s.gyroscope = config.gyroscopeMatrix * truth.angularVelocity;
        s.accelerometer = config.accelerometerMatrix * specificForce(truth, config.gravity);
        if (config.noise) {
            // The first sample keeps the initial bias as drawn; the walk starts with the second.
            if (k > 0) {
                gyroBias += normalVector(random, gyroWalk);
                accBias += normalVector(random, accWalk);
            }
            s.gyroscope += gyroBias + normalVector(random, gyroStd);
            s.accelerometer += accBias + normalVector(random, accStd);
            s.gyroscopeBias = gyroBias;
            s.accelerometerBias = accBias;
        }
        // Clamping comes last, so bias and noise cannot push a reading past the range. The
        // recorded bias is not clamped.
        saturate(s.gyroscope, config.gyroscopeRange);
        saturate(s.accelerometer, config.accelerometerRange);
        samples.push_back(s);
    }
    return samples;
}

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config) {
    return simulateImu(trajectory, config, trajectory.duration());
}

ImuConfig euRocImuConfig(double rate, std::uint64_t seed) {
    // Leaves `scaleErrors` at false, so both matrices stay identity; only the noise figures are
    // replaced below.
    ImuConfig c = consumerImuConfig(rate, seed);
    ImuNoise& n = c.noiseModel;
    n.gyroscopeNoiseDensity = 1.7e-4;
    n.accelerometerNoiseDensity = 2.0e-3;
    n.gyroscopeBiasRandomWalk = 1.9e-5;
    n.accelerometerBiasRandomWalk = 3.0e-3;
    n.gyroscopeInitialBiasStd = 3e-3;
    n.accelerometerInitialBiasStd = 6e-2;
    return c;
}

ImuConfig consumerImuConfig(double rate, std::uint64_t seed, bool scaleErrors) {
    constexpr double degree = M_PI / 180.0;
    constexpr double microG = 9.80665e-6;
    ImuConfig c;
    c.rate = rate;
    c.seed = seed;
    ImuNoise& n = c.noiseModel;
    n.gyroscopeNoiseDensity = 0.008 * degree;      // 1.4e-4 rad/s/sqrt(Hz)
    n.accelerometerNoiseDensity = 160.0 * microG;  // 1.6e-3 m/s^2/sqrt(Hz)
    n.gyroscopeBiasRandomWalk = 4e-5;
    n.accelerometerBiasRandomWalk = 6e-4;
    n.gyroscopeInitialBiasStd = 3e-3;
    n.accelerometerInitialBiasStd = 4e-2;
    c.gyroscopeRange = 1000.0 * degree;
    c.accelerometerRange = 8.0 * 9.80665;
    if (scaleErrors) {
        // A separate stream from the one in simulateImu, so switching scale errors on leaves the
        // noise sequence of a seed unchanged.
        Random random(deriveSeed(seed, 12));
        c.gyroscopeMatrix = scaleAndMisalignment(random, 3e-3, 0.1 * degree);
        c.accelerometerMatrix = scaleAndMisalignment(random, 5e-3, 0.1 * degree);
    }
    return c;
}

}  // namespace sim
