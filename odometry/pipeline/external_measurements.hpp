#ifndef TAVIREL_ODOMETRY_PIPELINE_EXTERNAL_MEASUREMENTS_HPP
#define TAVIREL_ODOMETRY_PIPELINE_EXTERNAL_MEASUREMENTS_HPP

// The forms in which absolute inputs enter the back ends: an external pose in
// the session's local frame and a GNSS fix in its East-North-Up frame, with
// the conversions from the synchronised samples. Plain values.

#include <deque>
#include <optional>

#include <Eigen/Core>

#include "odometry/pipeline/synced_sample.hpp"
#include "util/geodesy.hpp"

namespace odometry {

struct ExternalPoseMeasurement {
    double time = 0;
    // Local frame, IMU.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w first, IMU.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0;
    bool flag = false;
};

struct GnssEnuSample {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// The session's East-North-Up frame, fixed by its first geodetic input.
struct EnuOrigin {
    bool fixed = false;
    util::EnuFrame frame;
    // Fixes the frame at sea level at the point unless it is fixed already.
    void fixAt(const Eigen::Vector3d& wgs);
};

// Any element differs from the identity's (NaN counts as different).
bool isNonIdentity(const Eigen::Matrix4d& matrix);

// Throws "Invalid external pose" for a sample with neither position. With a
// non-identity imuToOutput the pose is carried into the IMU frame.
void convertExternalPose(ExternalPoseMeasurement& out, EnuOrigin& origin,
                         const Eigen::Matrix4d& imuToOutput,
                         const slam::ExternalPoseSample& sample);

void convertGnssSample(GnssEnuSample& out, EnuOrigin& origin, const GnssSample& sample);

// Removes the records at or before `time` (compared in single precision) from
// a time-ordered queue and gives the newest of them.
template <class Record>
std::optional<Record> popUpTo(std::deque<Record>& queue, double time) {
    std::optional<Record> newest;
    while (!queue.empty() && static_cast<float>(time - queue.front().time) >= 0.0f) {
        newest = queue.front();
        queue.pop_front();
    }
    return newest;
}

}  // namespace odometry

#endif
