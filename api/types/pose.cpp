/*
 * Converts poses between position with quaternion and 4 × 4 matrices, and carries pixels and
 * points between a posed camera and the world. The pose maps camera to world; the opposite
 * direction inverts its matrix. The pixel methods dereference the camera pointer, so it must be
 * set before they are called.
 */
#include <Eigen/Geometry>

#include "parameters/json_helpers.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/types.hpp"

namespace tavirel {

Matrix4x4 Pose::asMatrix() const {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = api::toEigenQuaternion(orientation).toRotationMatrix();
    matrix.topRightCorner<3, 1>() = api::fromVector3d(position);
    return api::toArray4x4(matrix);
}

// The upper-left block must be a pure rotation, as the quaternion conversion assumes one; the
// bottom row is not read.
Pose Pose::fromMatrix(double time, const Matrix4x4& matrix) {
    const Eigen::Matrix4d m = api::fromArray4x4(matrix);
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    Pose pose;
    pose.time = time;
    pose.position = api::toVector3d(m.topRightCorner<3, 1>());
    pose.orientation = api::fromEigenQuaternion(Eigen::Quaterniond(rotation));
    return pose;
}

Matrix4x4 CameraPose::getCameraToWorldMatrix() const {
    return pose.asMatrix();
}

Matrix4x4 CameraPose::getWorldToCameraMatrix() const {
    return api::toArray4x4(api::fromArray4x4(pose.asMatrix()).inverse());
}

Vector3d CameraPose::getPosition() const {
    return pose.position;
}

bool CameraPose::pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin,
                              Vector3d& direction) const {
    origin = pose.position;
    Vector3d ray;
    const bool ok = camera->pixelToRay(pixel, ray);
    // Only the rotation applies to a direction. The translation is already in `origin`.
    const Eigen::Matrix3d rotation = api::fromArray4x4(pose.asMatrix()).topLeftCorner<3, 3>();
    direction = api::toVector3d(rotation * api::fromVector3d(ray));
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const {
    // The fourth coordinate of 1 makes the translation count.
    const Eigen::Vector4d world(point.x, point.y, point.z, 1.0);
    const Eigen::Vector4d local = api::fromArray4x4(getWorldToCameraMatrix()) * world;
    return camera->rayToPixel(api::toVector3d(local.head<3>()), pixel);
}

}  // namespace tavirel
