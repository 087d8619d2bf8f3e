#ifndef TAVIREL_TOOLS_SIM_ABSOLUTE_SENSORS_HPP
#define TAVIREL_TOOLS_SIM_ABSOLUTE_SENSORS_HPP

// Absolute sensors along a simulated trajectory: GNSS fixes with their stated
// accuracy (WGS-84 points of an east-north-up frame at a geodetic origin),
// magnetometer readings of a world field with a declination, barometric
// altitudes with an offset of their own, and external pose samples (motion
// capture, say) in a frame of their own.
//
// The simulator's world is not ENU: ENU is the world turned about the
// vertical by `headingOffsetDegrees` (so an odometry that starts with the
// world's heading is that far off in heading), with the world origin at the
// geodetic origin. Every stream is seeded; sample times are on the IMU clock.
// The geodesy here is the simulator's own, so that it can check the engine's.

#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/trajectory.hpp"

namespace sim {

struct GeodeticFrame {
    Eigen::Vector3d originWgs = Eigen::Vector3d(60.1699, 24.9384, 25.0);  // deg, deg, m
    double headingOffsetDegrees = 0.0;  // ENU = Rz(offset) · world

    Eigen::Vector3d worldToEnu(const Eigen::Vector3d& world) const;
    Eigen::Matrix3d worldToEnuRotation() const;
    // WGS-84 (latitude, longitude in degrees, ellipsoidal altitude in metres)
    // of an ENU point, and back.
    Eigen::Vector3d enuToWgs(const Eigen::Vector3d& enu) const;
    Eigen::Vector3d wgsToEnu(const Eigen::Vector3d& wgs) const;
};

struct GnssConfig {
    double rate = 5.0;
    // The stated accuracy (standard deviation per axis, metres) of every fix,
    // white noise and slowly wandering error together.
    double horizontalStd = 1.5;
    double verticalStd = 3.0;
    // Share of the variance in the wandering error (multipath, atmosphere), a
    // first-order Gauss-Markov process with this correlation time (s).
    double wanderingShare = 0.3;
    double correlationTime = 30.0;
    Eigen::Vector3d antenna = Eigen::Vector3d::Zero();  // IMU frame
    double startTime = 0.0;
    std::uint64_t seed = 1;
};

struct GnssFix {
    double time = 0;
    Eigen::Vector3d wgs = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();  // ENU, m²
    Eigen::Vector3d trueEnu = Eigen::Vector3d::Zero();     // the antenna's
};

struct MagnetometerConfig {
    double rate = 50.0;
    double declinationDegrees = 0.0;
    double horizontalField = 15.0;  // µT towards magnetic north
    double verticalField = -50.0;   // µT, up positive
    double noiseStd = 0.3;          // µT per axis
    // What the sensor reports: calibration · (field in the IMU frame) + noise.
    Eigen::Matrix3d calibration = Eigen::Matrix3d::Identity();
    std::uint64_t seed = 2;

    // The field in ENU.
    Eigen::Vector3d worldField() const;
};

struct MagnetometerReading {
    double time = 0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero();
};

struct BarometerConfig {
    double rate = 10.0;
    double offset = 0.0;     // metres added to the true altitude
    double noiseStd = 0.05;  // metres
    std::uint64_t seed = 3;
};

struct AltitudeReading {
    double time = 0;
    double altitude = 0;
    double trueAltitude = 0;  // WGS-84 altitude of the IMU
};

struct ExternalPoseConfig {
    double rate = 10.0;
    double positionStd = 0.01;     // metres per axis
    double orientationStd = 0.01;  // radians per axis
    // The external frame: external = frame · world.
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    double startTime = 0.0;
    std::uint64_t seed = 4;
};

struct ExternalPose {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // IMU to external
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0;
};

std::vector<GnssFix> simulateGnss(const Trajectory& trajectory, const GeodeticFrame& frame,
                                  const GnssConfig& config);
std::vector<MagnetometerReading> simulateMagnetometer(const Trajectory& trajectory,
                                                      const GeodeticFrame& frame,
                                                      const MagnetometerConfig& config);
std::vector<AltitudeReading> simulateBarometer(const Trajectory& trajectory,
                                               const GeodeticFrame& frame,
                                               const BarometerConfig& config);
std::vector<ExternalPose> simulateExternalPoses(const Trajectory& trajectory,
                                                const ExternalPoseConfig& config);

}  // namespace sim

#endif
