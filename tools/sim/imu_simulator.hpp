#ifndef TAVIREL_TOOLS_SIM_IMU_SIMULATOR_HPP
#define TAVIREL_TOOLS_SIM_IMU_SIMULATOR_HPP

// Accelerometer and gyroscope samples from a trajectory.
//
// Measurement model, all in IMU coordinates:
//   gyroscope     = sat(G w + bg + ng)
//   accelerometer = sat(M f + ba + na),  f = R^T (a - g), g = (0, 0, -gravity)
// with w the true angular velocity, R the IMU-to-world rotation, a the world
// acceleration, G and M the gyroscope's and accelerometer's scale and
// misalignment matrices (identity by default), ng and na white noise, bg and ba
// biases that follow random walks, and sat() the clamp of every axis to the
// sensor's measurement range (none by default).
// Noise is given as continuous densities: a white-noise density sigma gives a
// per-sample standard deviation of sigma * sqrt(rate); a random-walk density
// sigma moves a bias by sigma * sqrt(dt) per sample.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tools/sim/trajectory.hpp"

namespace sim {

// The gravity the engine's filter assumes by default.
constexpr double kDefaultGravity = 9.819;

struct ImuNoise {
    double gyroscopeNoiseDensity = 2e-4;        // rad/s/sqrt(Hz)
    double accelerometerNoiseDensity = 2e-3;    // m/s^2/sqrt(Hz)
    double gyroscopeBiasRandomWalk = 2e-5;      // rad/s^2/sqrt(Hz)
    double accelerometerBiasRandomWalk = 3e-4;  // m/s^3/sqrt(Hz)
    double gyroscopeInitialBiasStd = 3e-3;      // rad/s, draws the initial bias
    double accelerometerInitialBiasStd = 3e-2;  // m/s^2, draws the initial bias
};

struct ImuConfig {
    double rate = 500.0;  // samples per second
    double gravity = kDefaultGravity;
    bool noise = true;  // false: exact samples, zero biases (ignores `noiseModel`)
    ImuNoise noiseModel;
    // Added to the drawn initial biases (both used only with `noise`).
    Eigen::Vector3d gyroscopeBiasOffset = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasOffset = Eigen::Vector3d::Zero();
    // G and M of the model: diagonal = per-axis scale, off-diagonal =
    // misalignment. Applied also without `noise`.
    Eigen::Matrix3d gyroscopeMatrix = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d accelerometerMatrix = Eigen::Matrix3d::Identity();
    // Measurement ranges: every axis saturates at +-range; 0: unlimited.
    double gyroscopeRange = 0.0;      // rad/s
    double accelerometerRange = 0.0;  // m/s^2
    std::uint64_t seed = 1;
};

// A consumer-grade MEMS IMU as phones and depth cameras carry, from typical
// datasheet figures: white noise 0.008 deg/s/sqrt(Hz) and 160 ug/sqrt(Hz);
// turn-on biases of a few 1e-3 rad/s and several 1e-2 m/s^2 that walk;
// ranges +-1000 deg/s and +-8 g. With `scaleErrors`, seeded per-axis scale
// errors (0.3 % gyroscope, 0.5 % accelerometer standard deviation) and
// misalignments (0.1 degree) are drawn into G and M.
ImuConfig consumerImuConfig(double rate, std::uint64_t seed, bool scaleErrors = false);

// The noise of the IMU of the EuRoC MAV datasets (an ADIS16448 as its
// calibration gives it): white noise 1.7e-4 rad/s/sqrt(Hz) and 2.0e-3
// m/s^2/sqrt(Hz), bias random walks 1.9e-5 rad/s^2/sqrt(Hz) and 3.0e-3
// m/s^3/sqrt(Hz); turn-on biases of 3e-3 rad/s and 6e-2 m/s^2; the ranges of
// consumerImuConfig.
ImuConfig euRocImuConfig(double rate, std::uint64_t seed);

struct ImuSample {
    double time = 0.0;                                        // IMU clock, seconds
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // m/s^2
    // Truth at this sample.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// Specific force in IMU coordinates, f = R^T (a - g).
Eigen::Vector3d specificForce(const TrajectorySample& sample, double gravity = kDefaultGravity);

// Samples at times k / rate for k = 0, 1, ... while k / rate <= endTime.
std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config,
                                   double endTime);
// Up to the trajectory's duration.
std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuConfig& config);

}  // namespace sim

#endif
