/*
 * Converts a pose to a 4x4 homogeneous transform and back; the matrix has no place for the time.
 */
#include <Eigen/Geometry>

#include "parameters/json_helpers.hpp"
#include "tavirel/types.hpp"

namespace tavirel {

Matrix4x4 Pose::asMatrix() const {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = api::toEigenQuaternion(orientation).toRotationMatrix();
    matrix.topRightCorner<3, 1>() = api::fromVector3d(position);
    return api::toArray4x4(matrix);
}

// The caller supplies the time again. The upper left block must be a pure rotation, since the
// quaternion conversion assumes it; the bottom row is ignored.
Pose Pose::fromMatrix(double time, const Matrix4x4& matrix) {
    const Eigen::Matrix4d m = api::fromArray4x4(matrix);
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    Pose pose;
    pose.time = time;
    pose.position = api::toVector3d(m.topRightCorner<3, 1>());
    pose.orientation = api::fromEigenQuaternion(Eigen::Quaterniond(rotation));
    return pose;
}

}  // namespace tavirel
