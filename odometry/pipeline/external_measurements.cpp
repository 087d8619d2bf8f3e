/*
 * Turns synchronised pose and GNSS samples into the back ends' local form. Geodetic positions go
 * through an East-North-Up origin that the first of them fixes, so callers must pass the same
 * origin each time for results to share one frame.
 */
#include "odometry/pipeline/external_measurements.hpp"

#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

void EnuOrigin::fixAt(const Eigen::Vector3d& wgs) {
    if (fixed)
        return;
    // Later calls leave the frame alone; moving it would shift new positions against those already
    // converted.
    frame = util::makeEnuFrameAtSeaLevel(wgs(0), wgs(1));
    fixed = true;
}

bool isNonIdentity(const Eigen::Matrix4d& matrix) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (!(matrix(r, c) == (r == c ? 1.0 : 0.0)))
                return true;
        }
    }
    return false;
}

void convertExternalPose(ExternalPoseMeasurement& out, EnuOrigin& origin,
                         const Eigen::Matrix4d& imuToOutput,
                         const slam::ExternalPoseSample& sample) {
    Eigen::Vector3d position;
    // A local position wins when both are given, and then the origin is not touched.
    if (sample.hasLocalPosition) {
        position = sample.localPosition;
    } else if (sample.hasWgs) {
        origin.fixAt(sample.wgs);
        position = origin.frame.wgsToEnu(sample.wgs);
    } else {
        util::throwError("Invalid external pose");
    }
    out.position = position;
    out.orientation = sample.orientation;
    out.positionCovariance = sample.positionCovariance;
    // For an identity the sample's values pass through exactly, without rounding from the matrix
    // round trip.
    if (isNonIdentity(imuToOutput)) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(sample.orientation);
        m.topRightCorner<3, 1>() = position;
        // Multiplying on the right applies the offset in the device's own axes: an unrotated pose
        // at (10, 0, 0) with offset (0, 0, 0.1) moves to (10, 0, 0.1).
        const Eigen::Matrix4d moved = m * imuToOutput;
        out.position = moved.topRightCorner<3, 1>();
        out.orientation = util::quaternionFromRotationMatrix(moved.topLeftCorner<3, 3>());
        const Eigen::Matrix3d r = imuToOutput.topLeftCorner<3, 3>();
        out.positionCovariance = r.transpose() * sample.positionCovariance * r;
    }
    out.time = sample.time;
    out.orientationVariance = sample.orientationVariance;
    out.flag = false;
}

void convertGnssSample(GnssEnuSample& out, EnuOrigin& origin, const GnssSample& sample) {
    origin.fixAt(sample.wgs);
    out.position = origin.frame.wgsToEnu(sample.wgs);
    out.time = sample.time;
    out.covariance = sample.covariance;
}

}  // namespace odometry
