#ifndef TAVIREL_ODOMETRY_PIPELINE_SYNCED_SAMPLE_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SYNCED_SAMPLE_HPP

// The records of sample synchronisation: one merged IMU sample, the queued
// forms of the other sensor samples, the synchronised sample set that one
// synchronisation step hands to the back end, and the external pose sample.
// Plain values; times are seconds.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "util/lidar_sample.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

// A gyroscope sample paired with the accelerometer sample nearest in time.
// The IMU merger writes its leader stream into `time` and `angularRate` and
// its follower stream into `accelerometerTime` and `acceleration`.
struct ImuSample {
    double time = 0;  // gyroscope time
    double accelerometerTime = 0;
    Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();   // rad/s, IMU frame
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();  // m/s², IMU frame
};

struct MagnetometerSample {
    double time = 0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero();
    // The world magnetic field in force when the sample was added.
    Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct GnssSample {
    double time = 0;
    Eigen::Vector3d wgs = Eigen::Vector3d::Zero();  // latitude, longitude (degrees), altitude (m)
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

struct AltitudeSample {
    double time = 0;
    float altitude = 0;
};

// A camera ray with the point it sees: a local 3-D point, or a latitude,
// longitude, altitude triple.
struct VpsEntry {
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    int cameraIndex = 0;
};

struct VpsSample {
    double time = 0;
    std::vector<VpsEntry> points;
    std::vector<VpsEntry> wgsPoints;
};

struct VelocitySample {
    double time = 0;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

struct SpeedSample {
    double time = 0;
    double speed = 0;
    double variance = 0;
};

// One time step of the odometry: an IMU sample with whatever else belongs to
// it. A part whose flag is false holds no meaningful values.
struct SyncedSample {
    ImuSample imu;
    // Empty when no frame set belongs to this step. Its `time` is the frame
    // time minus the synchroniser's time offset, its `frameTime` the frame
    // time as given.
    std::shared_ptr<tracker::FrameSet> frames;
    bool hasMagnetometer = false;
    MagnetometerSample magnetometer;
    bool hasGnss = false;
    GnssSample gnss;
    bool hasAltitude = false;
    AltitudeSample altitude;
    // Its time is the given time minus the time offset.
    bool hasVps = false;
    VpsSample vps;
    bool hasVelocity = false;
    VelocitySample velocity;
    bool hasSpeed = false;
    SpeedSample speed;
    std::vector<std::shared_ptr<const util::LidarSample>> lidar;
};

}  // namespace odometry

namespace slam {

// An absolute pose from outside (motion capture, GNSS with orientation, VPS),
// filled by the engine object. Exactly one of the two position flags is set.
struct ExternalPoseSample {
    double time = 0;
    bool hasLocalPosition = false;
    Eigen::Vector3d localPosition = Eigen::Vector3d::Zero();
    bool hasWgs = false;
    Eigen::Vector3d wgs = Eigen::Vector3d::Zero();              // latitude, longitude, altitude
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // w, x, y, z
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0;
};

}  // namespace slam

#endif
