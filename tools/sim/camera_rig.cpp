/*
 * Places cameras on the moving IMU and projects world points through them, and supplies ready-made
 * camera models and rigs. A camera's pose at a given time comes from the trajectory and its fixed
 * imuToCamera. Under a rolling shutter the pose depends on the line a point falls on and the line
 * on the pose, so projectWorldPoint iterates between the two. The rig builders express each
 * mounting as a position in the IMU frame, a base rotation and a small tilt.
 */
#include "tools/sim/camera_rig.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

// Divides by the full size, so row 240 of 480 is fraction 0.5 and is exposed exactly at the
// capture time. Pixels outside the image give values below 0 or above 1.
double lineFraction(const CameraConfig& camera, const Eigen::Vector2d& pixel) {
    return camera.leftToRight ? pixel.x() / camera.model.width : pixel.y() / camera.model.height;
}

double lineTime(const CameraConfig& camera, const Eigen::Vector2d& pixel, double captureTime) {
    if (camera.readoutTime == 0.0)
        return captureTime;
    return captureTime + (lineFraction(camera, pixel) - 0.5) * camera.readoutTime;
}

Eigen::Isometry3d worldFromCamera(const Trajectory& trajectory, const CameraConfig& camera,
                                  double time) {
    return trajectory.evaluate(time).worldFromImu() * camera.imuToCamera.inverse();
}

// Writes depth only on success, but pixel may have changed even when the result is false.
bool projectWorldPoint(const Trajectory& trajectory, const CameraConfig& camera, double captureTime,
                       const Eigen::Vector3d& point, Eigen::Vector2d& pixel, double* depth,
                       double border) {
    double t = captureTime;
    Eigen::Vector3d inCamera;
    // Fixed point on the line time. The line fraction is clamped to a little
    // beyond the image while iterating, so that a first guess far outside cannot send
    // the pose to an unrelated time; a readout moves the pixel by a small part of
    // a line per iteration, so a few passes reach machine precision.
    bool converged = false;
    for (int i = 0; i < 20 && !converged; ++i) {
        inCamera = worldFromCamera(trajectory, camera, t).inverse() * point;
        if (!camera.model.project(inCamera, pixel))
            return false;
        if (camera.readoutTime == 0.0)
            break;
        // With a readout of 0.02 s the clamp keeps the line time within 0.012 s of the capture
        // time.
        const double fraction = std::min(std::max(lineFraction(camera, pixel), -0.1), 1.1);
        const double next = captureTime + (fraction - 0.5) * camera.readoutTime;
        converged = std::abs(next - t) < 1e-13;
        t = next;
    }
    // A global shutter leaves the loop after one projection without setting converged, so the flag
    // counts only when there is a readout time.
    if (camera.readoutTime != 0.0 && !converged)
        return false;
    if (!camera.model.isInside(pixel, border))
        return false;
    if (depth)
        *depth = inCamera.z();
    return true;
}

Eigen::Matrix3d forwardCameraRotation() {
    Eigen::Matrix3d r;
    // Rows: the camera axes in IMU coordinates.
    r << 0.0, -1.0, 0.0,  //
        0.0, 0.0, -1.0,   //
        1.0, 0.0, 0.0;
    return r;
}

// The focal lengths scale with the width alone, so the height changes only the vertical field of
// view. The principal point is off centre: at 640x480 it is (325.9, 235.66).
CameraModel defaultCameraModel(CameraModelKind kind, int width, int height) {
    const double cx = 0.5 * (width - 1) + 0.01 * width;
    const double cy = 0.5 * (height - 1) - 0.008 * height;
    switch (kind) {
        case CameraModelKind::Pinhole: {
            const double f = 0.6 * width;
            return makeCameraModel(kind, width, height, f, 1.002 * f, cx, cy, {-0.04, 0.008, 0.0});
        }
        case CameraModelKind::BrownConrady: {
            const double f = 0.6 * width;
            // The larger denominator gives the barrel shape: at radius 1 the factor is 1.25 / 1.5,
            // about 0.83.
            return makeCameraModel(kind, width, height, f, 1.002 * f, cx, cy,
                                   {0.3, -0.05, 1e-4, -2e-4, 0.0, 0.55, -0.05, 0.0});
        }
        case CameraModelKind::KannalaBrandt4: {
            const double f = 0.4 * width;
            return makeCameraModel(kind, width, height, f, 1.002 * f, cx, cy,
                                   {-0.01, 0.04, -0.04, 0.008});
        }
        case CameraModelKind::DoubleSphere: {
            const double f = 0.45 * width;
            return makeCameraModel(kind, width, height, f, 1.002 * f, cx, cy, {-0.18, 0.59});
        }
        case CameraModelKind::ExtendedUnified: {
            const double f = 0.45 * width;
            return makeCameraModel(kind, width, height, f, 1.002 * f, cx, cy, {0.6, 1.1});
        }
    }
    return {};
}

namespace {

// The translation is minus the rotated position, so that the camera's place in the IMU frame maps
// to the camera origin. A zero tilt has no axis to normalise, so the z axis stands in at angle 0.
Eigen::Isometry3d mount(const Eigen::Vector3d& positionInImu, const Eigen::Vector3d& tilt,
                        const Eigen::Matrix3d& mounting = forwardCameraRotation()) {
    // A small rotation about the camera's own axes after the mounting.
    const Eigen::Matrix3d rotation =
        (Eigen::AngleAxisd(tilt.norm(), tilt.norm() > 0.0 ? Eigen::Vector3d(tilt.normalized())
                                                          : Eigen::Vector3d::UnitZ()))
            .toRotationMatrix() *
        mounting;
    Eigen::Isometry3d imuToCamera = Eigen::Isometry3d::Identity();
    imuToCamera.linear() = rotation;
    imuToCamera.translation() = -rotation * positionInImu;
    return imuToCamera;
}

constexpr double kDegree = M_PI / 180.0;

}  // namespace

std::vector<CameraConfig> monoRig(const CameraModel& model) {
    CameraConfig c;
    c.model = model;
    c.imuToCamera = mount({0.03, 0.01, 0.015}, {0.6 * kDegree, -0.4 * kDegree, 0.3 * kDegree});
    return {c};
}

// The IMU's y axis points left, so the left camera gets the positive half of the baseline. The
// right one also sits 1 mm further ahead and 1 mm lower.
std::vector<CameraConfig> stereoRig(const CameraModel& model, double baseline) {
    CameraConfig left, right;
    left.model = model;
    right.model = model;
    left.imuToCamera =
        mount({0.03, 0.5 * baseline, 0.015}, {0.6 * kDegree, -0.4 * kDegree, 0.3 * kDegree});
    right.imuToCamera =
        mount({0.031, -0.5 * baseline, 0.014}, {0.3 * kDegree, -0.7 * kDegree, 0.5 * kDegree});
    return {left, right};
}

// The roll puts the IMU's y axis along the camera's y, so the two cameras are separated along the
// image columns instead of the rows.
std::vector<CameraConfig> imuCalibrationStereoRig(const CameraModel& model) {
    Eigen::Matrix3d rolled;
    // Rows: the camera axes in IMU coordinates.
    rolled << 0.0, 0.0, -1.0,  //
        0.0, 1.0, 0.0,         //
        1.0, 0.0, 0.0;
    CameraConfig left, right;
    left.model = model;
    right.model = model;
    left.imuToCamera =
        mount({0.06, 0.0375, 0.07}, {0.6 * kDegree, -0.4 * kDegree, 0.3 * kDegree}, rolled);
    right.imuToCamera =
        mount({0.061, -0.0375, 0.069}, {0.3 * kDegree, -0.7 * kDegree, 0.5 * kDegree}, rolled);
    return {left, right};
}

}  // namespace sim
