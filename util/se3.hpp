#ifndef TAVIREL_UTIL_SE3_HPP
#define TAVIREL_UTIL_SE3_HPP

// Rigid transform of the map side (key frames, cameras, markers): a unit
// quaternion and a translation, mapping p to rotation · p + translation. Eigen
// stores the quaternion x, y, z, w; its identity is (0, 0, 0, 1). Operations
// do not renormalise unless they say so.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// Compact single-precision form of records that store many poses; widened to
// double for every operation.
struct SE3Float {
    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
    Eigen::Quaternionf rotation = Eigen::Quaternionf::Identity();
};

struct SE3 {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();

    SE3() = default;
    SE3(const Eigen::Vector3d& translation, const Eigen::Quaterniond& rotation)
        : translation(translation), rotation(rotation) {}

    static SE3 identity() { return SE3(); }
    // a ∘ b: translation a.t + a.q · b.t, rotation a.q ⊗ b.q.
    static SE3 compose(const SE3& a, const SE3& b);
    static SE3 composeFloat(const SE3& a, const SE3Float& b);
    // Rotation conj(a.q), translation −(conj(a.q) · a.t).
    static SE3 inverse(const SE3& a);
    // Quaternion divided by its norm; a zero quaternion is kept.
    static SE3 normalized(const SE3& a);
    // Matrix of the quaternion as stored (s² times a rotation for norm s).
    static Eigen::Matrix3d rotationMatrix(const SE3& a);
    // [R t; 0 0 0 1] with R from the normalised quaternion.
    static Eigen::Matrix4d matrix(const SE3& a);
    // Rotation block to a normalised quaternion, translation from the last column.
    static SE3 fromMatrix(const Eigen::Matrix4d& m);
    // q · p + t.
    static Eigen::Vector3d transformPoint(const SE3& a, const Eigen::Vector3d& p);
};

// q · v for a unit quaternion: t = 2 (u × v), v + w t + u × t with u = (x, y, z).
inline Eigen::Vector3d rotateVector(const Eigen::Quaterniond& q, const Eigen::Vector3d& v) {
    const Eigen::Vector3d u = q.vec();
    const Eigen::Vector3d t = 2 * u.cross(v);
    return v + q.w() * t + u.cross(t);
}

}  // namespace util

#endif
