/*
 * Ties an absolute measurement to the odometry by finding the pair of trail poses around its time
 * and expressing it at the newer one. The conversion first asks the interpolation for a reference
 * time and, if orientation is wanted, for the motion between that pose and the measurement. It
 * then undoes this motion, appends the camera mounting and scales the covariances by the
 * configured deviations. A measurement the trail does not cover yields a sample that stays
 * invalid, which callers have to check.
 */
#include "odometry/pipeline/slam_pose_sample.hpp"

#include <limits>
#include <stdexcept>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/point_clouds/point_cloud_handler.hpp"
#include "odometry/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Eigen's constructor takes w first, although its coeffs() returns x, y, z, w.
Eigen::Quaterniond wFirst(const Eigen::Vector4d& q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

}  // namespace

// Walks from the newest pair of poses to older ones. With poses at 10.0 (current), 9.9 and 9.8, a
// time of 9.85 passes over the first pair and stops at the second with s = 0.5 and reference time
// 9.9.
bool interpolateTrailPose(const VioAdapter& adapter, bool useTrailTimes, double time,
                          double& referenceTime, util::SE3* relative) {
    referenceTime = adapter.getTrailPoseTime(-1);
    for (int i = 0; i < adapter.getTrailLength(); ++i) {
        const int e = i - 1;
        const double newerTime = adapter.getTrailPoseTime(e);
        if (useTrailTimes)
            referenceTime = newerTime;
        if (time > referenceTime)
            return false;
        const double olderTime = adapter.getTrailPoseTime(i);
        // An exact match with a pose is left to the next older pair, where it gives s = 1 and an
        // identity relative pose. A time equal to the oldest pose therefore counts as not covered.
        if (time <= olderTime)
            continue;
        // The pose is referenced to the newer pose e; its time is the
        // reference time, so that pose and time name the same odometry pose.
        referenceTime = newerTime;
        if (!relative)
            return true;
        const double s = newerTime > olderTime ? (time - olderTime) / (newerTime - olderTime) : 0;
        const Eigen::Vector3d po = adapter.getTrailPosePosition(i);
        const Eigen::Vector3d pe = adapter.getTrailPosePosition(e);
        const Eigen::Vector3d position = po + s * (pe - po);
        const Eigen::Vector4d orientation =
            util::slerp(adapter.getTrailPoseOrientation(i), adapter.getTrailPoseOrientation(e), s);
        const Eigen::Matrix4d reference =
            util::poseToMatrix(pe, adapter.getTrailPoseOrientation(e));
        *relative =
            util::SE3::fromMatrix(reference.inverse() * util::poseToMatrix(position, orientation));
        return true;
    }
    return false;
}

slam::SlamPoseSample toSlamPoseSample(const ExternalPoseMeasurement& measurement,
                                      const VioAdapter& adapter, bool isGnss,
                                      const std::vector<tracker::Frame*>& trackerFrames,
                                      const Parameters& parameters) {
    slam::SlamPoseSample sample;
    const bool withOrientation = !isGnss && parameters.slam.useAbsolutePoseOrientation;
    util::SE3 relative;
    double referenceTime = 0;
    if (!interpolateTrailPose(adapter, false, measurement.time, referenceTime,
                              withOrientation ? &relative : nullptr))
        return sample;
    sample.valid = true;
    sample.time = referenceTime;
    // The configured value is a standard deviation, so its square multiplies the covariances: 0.5
    // scales them by 0.25.
    const double scale = isGnss ? parameters.odometry.positionOnlyPoseStd
                                : static_cast<double>(parameters.odometry.absolutePoseStd);
    const double a = scale * scale;
    sample.positionCovariance = measurement.positionCovariance * a;
    if (withOrientation) {
        if (trackerFrames.empty() || !trackerFrames[0])
            throw std::out_of_range("invalid vector subscript");
        const Eigen::Matrix4d k = frameImuToCamera(*trackerFrames[0]).inverse();
        const util::SE3 measured(measurement.position, wFirst(measurement.orientation));
        // Read right to left: camera to IMU at the reference time, back along the odometry's
        // motion to the measurement time, then into the measurement's world.
        const util::SE3 pose = util::SE3::compose(
            util::SE3::compose(measured, util::SE3::inverse(relative)), util::SE3::fromMatrix(k));
        sample.position = pose.translation;
        sample.hasOrientation = true;
        sample.orientation = pose.rotation.coeffs();  // x, y, z, w
        sample.orientationCovariance =
            Eigen::Matrix3d::Identity() * (measurement.orientationVariance * a);
    } else {
        sample.position = measurement.position;
        sample.orientation = Eigen::Vector4d(0, 0, 0, 1);
        // Clears the off-diagonal terms, since only the diagonal is set to infinity next.
        sample.orientationCovariance.setZero();
        sample.orientationCovariance.diagonal().setConstant(
            std::numeric_limits<double>::infinity());
    }
    return sample;
}

}  // namespace odometry
