/*
 * Composes, inverts and converts rigid transforms; vectors are turned by rotateVector, which
 * expects a unit quaternion, and only normalized, matrix and fromMatrix bring the rotation to unit
 * length.
 */
#include "util/se3.hpp"

namespace util {

// b acts first: for unit rotations, transforming p by the result equals transforming it by b and
// then by a.
SE3 SE3::compose(const SE3& a, const SE3& b) {
    return SE3(a.translation + rotateVector(a.rotation, b.translation), a.rotation * b.rotation);
}

SE3 SE3::composeFloat(const SE3& a, const SE3Float& b) {
    return compose(a, SE3(b.translation.cast<double>(), b.rotation.cast<double>()));
}

SE3 SE3::inverse(const SE3& a) {
    // The conjugate undoes the rotation only when the quaternion has unit length.
    const Eigen::Quaterniond conjugate = a.rotation.conjugate();
    return SE3(-rotateVector(conjugate, a.translation), conjugate);
}

SE3 SE3::normalized(const SE3& a) {
    SE3 result = a;
    if (a.rotation.squaredNorm() > 0)
        result.rotation.normalize();
    return result;
}

Eigen::Matrix3d SE3::rotationMatrix(const SE3& a) {
    const double x = a.rotation.x(), y = a.rotation.y(), z = a.rotation.z(), w = a.rotation.w();
    Eigen::Matrix3d r;
    // A quarter turn about z has z = w = √0.5, which makes the first row 0, -1, 0.
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r;
}

Eigen::Matrix4d SE3::matrix(const SE3& a) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The matrix formula assumes unit length, hence the normalising; a zero quaternion stays zero
    // and gives the identity block.
    m.topLeftCorner<3, 3>() = rotationMatrix(normalized(a));
    m.topRightCorner<3, 1>() = a.translation;
    return m;
}

SE3 SE3::fromMatrix(const Eigen::Matrix4d& m) {
    // Eigen's conversion is the trace method with the largest-diagonal fallback.
    Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
    if (q.squaredNorm() > 0)
        q.normalize();
    return SE3(m.topRightCorner<3, 1>(), q);
}

Eigen::Vector3d SE3::transformPoint(const SE3& a, const Eigen::Vector3d& p) {
    return rotateVector(a.rotation, p) + a.translation;
}

}  // namespace util
