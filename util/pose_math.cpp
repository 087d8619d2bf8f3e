/*
 * Converts between quaternions, rotation matrices and rigid poses, and derives rates, projections,
 * yaw and spread from them. Poses hold a device-to-world rotation while a quaternion's matrix is
 * world-to-device, so the conversions transpose on the way in and again on the way out. The
 * functions keep no state, and inputs are taken as given: rotations are not re-orthogonalised and
 * quaternions are not normalised here.
 */
#include "util/pose_math.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace util {

Eigen::Vector4d quaternionFromRotationMatrix(const Eigen::Matrix3d& m) {
    Eigen::Vector4d q;
    // For a unit quaternion the trace is 4w² − 1, so the root below is 2w, and each off-diagonal
    // difference is 4w times one vector component. The identity has trace 3, s = 2 and w = 1.
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace > 0) {
        double s = std::sqrt(trace + 1.0);
        q(0) = s / 2;
        s = 0.5 / s;
        q(1) = (m(2, 1) - m(1, 2)) * s;
        q(2) = (m(0, 2) - m(2, 0)) * s;
        q(3) = (m(1, 0) - m(0, 1)) * s;
        return q;
    }
    // With w small, dividing by it would magnify rounding, so the largest vector component serves
    // as divisor instead. A half turn about x has diagonal (1, −1, −1): i = 0, s = 2 and q = (0,
    // 1, 0, 0). This branch makes component i positive, so w may come out negative.
    int i = 0;
    if (m(1, 1) > m(0, 0))
        i = 1;
    if (m(2, 2) > m(i, i))
        i = 2;
    // The cyclic order i, j, k gives the difference for q(0) its correct sign.
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
    q(1 + i) = s / 2;
    s = 0.5 / s;
    q(0) = (m(k, j) - m(j, k)) * s;
    q(1 + j) = (m(j, i) + m(i, j)) * s;
    q(1 + k) = (m(k, i) + m(i, k)) * s;
    return q;
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = quaternionToRotationMatrix(q).transpose();
    pose.topRightCorner<3, 1>() = p;
    return pose;
}

Eigen::Matrix4d poseToMatrixTimesInverse(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                         const Eigen::Matrix4d& m) {
    return poseToMatrix(p, q) * m.inverse();
}

Eigen::Matrix4d inversePoseToMatrixTimes(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                         const Eigen::Matrix4d& m) {
    // R(q) would be the zero matrix here, and the product would lose its rotation.
    if (q.squaredNorm() == 0)
        return Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d r = quaternionToRotationMatrix(q);
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = r;
    inverse.topRightCorner<3, 1>() = -r * p;
    return m * inverse;
}

void inverseTimesMatrixToPose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b,
                              Eigen::Vector3d& p, Eigen::Vector4d& q) {
    const Eigen::Matrix4d c = a.inverse() * b;
    p = c.topRightCorner<3, 1>();
    // Undoes the transpose made by poseToMatrix.
    q = quaternionFromRotationMatrix(c.topLeftCorner<3, 3>().transpose());
}

// Holds only for an orthonormal rotation block, as scale or shear would not be undone by the
// transpose. The bottom row of t is ignored.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d& t) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d rt = t.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = rt;
    inverse.topRightCorner<3, 1>() = -rt * t.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& w) {
    Eigen::Matrix4d omega;
    omega << 0, -w.x(), -w.y(), -w.z(),  //
        w.x(), 0, -w.z(), w.y(),         //
        w.y(), w.z(), 0, -w.x(),         //
        w.z(), -w.y(), w.x(), 0;
    return omega;
}

Eigen::Matrix4d quaternionStepMatrix(const Eigen::Vector3d& w, double dt) {
    // Half the turning angle, since quaternions carry half angles. A rate of π about z for one
    // second gives θ = π/2 and takes (1, 0, 0, 0) to (0, 0, 0, −1).
    const double theta = 0.5 * dt * w.norm();
    const double theta2 = theta * theta;
    // sin θ / θ by its series near 0, where the quotient loses precision.
    const double sinc =
        theta2 < 1e-8 ? 1.0 - theta2 / 6.0 * (1.0 - theta2 / 20.0) : std::sin(theta) / theta;
    // Scaling by sinc avoids dividing by the norm of w, so a zero rate gives the identity.
    return std::cos(theta) * Eigen::Matrix4d::Identity() -
           (sinc * 0.5 * dt) * quaternionRateMatrix(w);
}

Eigen::Vector3d angularVelocityFromOrientations(const Eigen::Vector4d& q1,
                                                const Eigen::Vector4d& q2, double dt) {
    if (dt <= 0)
        return Eigen::Vector3d::Zero();
    const Eigen::Vector4d r = quaternionMultiply<double>(quaternionConjugate<double>(q2), q1);
    // Rounding can push |w| of a unit quaternion just above 1.
    const double angle = 2 * std::acos(std::min(1.0, std::abs(r(0))));
    // The vector part of r has length sin(angle / 2), and k stretches it to the full angle; 2 is
    // the limit for small angles. For r = (0.7071, 0, 0, 0.7071) and dt = 0.5, k is 2.2214 and the
    // rate 3.14 rad/s about z.
    const double k = angle > 1e-6 ? angle / std::sin(angle / 2) : 2.0;
    const Eigen::Vector3d omega = k * r.tail<3>() / dt;
    // Both r and −r stand for the same rotation; the flip matches the absolute value above and
    // reports the shorter turn.
    return r(0) < 0 ? Eigen::Vector3d(-omega) : omega;
}

Eigen::Vector3d toInverseDepth(const Eigen::Vector3d& point, Eigen::Matrix3d* jacobian,
                               std::array<Eigen::Matrix3d, 3>* hessian) {
    const double x = point(0), y = point(1), z = point(2);
    const double invZ = 1 / z;
    const double invZ2 = invZ * invZ;
    if (jacobian) {
        *jacobian << invZ, 0 / z, -x * invZ2,  //
            0 / z, invZ, -y * invZ2,           //
            0 / z, 0 / z, -invZ2;
    }
    if (hessian) {
        for (Eigen::Matrix3d& h : *hessian)
            h.setZero();
        (*hessian)[0](0, 2) = -invZ2;
        (*hessian)[1](1, 2) = -invZ2;
        // Derivative of the Jacobian by z. For the point (2, 4, 2) the entry (0, 2) is 2x/z³ =
        // 0.5.
        Eigen::Matrix3d& hz = (*hessian)[2];
        hz(0, 0) = -invZ2;
        hz(1, 1) = -invZ2;
        hz(0, 2) = 2 * (x * invZ) * invZ2;
        hz(1, 2) = 2 * (y * invZ) * invZ2;
        hz(2, 2) = 2 * invZ * invZ2;
    }
    return Eigen::Vector3d(x * invZ, y * invZ, invZ);
}

Eigen::Matrix3d yawRotation(const Eigen::Matrix3d& r) {
    // For a pure z rotation the arguments are 2 sin θ and 2 cos θ; otherwise θ gives the z
    // rotation closest to r. When both are zero, as for a half turn about x, atan2 returns 0 and
    // the result is the identity.
    const double theta = std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1));
    const double c = std::cos(theta), s = std::sin(theta);
    Eigen::Matrix3d yaw;
    yaw << c, -s, 0, s, c, 0, 0, 0, 1;
    return yaw;
}

Eigen::Vector4d alignOrientationYaw(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    const Eigen::Matrix3d ra = quaternionToRotationMatrix(a);
    const Eigen::Matrix3d rb = quaternionToRotationMatrix(b);
    const Eigen::Matrix3d yaw = yawRotation(ra.transpose() * rb);
    // Multiplying on the right turns about the world z axis, so the tilt of b against that axis is
    // kept.
    return quaternionFromRotationMatrix(rb * yaw.transpose());
}

Eigen::Vector4d slerp(const Eigen::Vector4d& q0, const Eigen::Vector4d& q1, double t) {
    // Eigen's constructor takes w first but its coefficient storage puts w last, hence the access
    // by name. For inputs with a negative dot product, t = 1 yields −q1, the same rotation.
    const Eigen::Quaterniond a(q0(0), q0(1), q0(2), q0(3));
    const Eigen::Quaterniond b(q1(0), q1(1), q1(2), q1(3));
    const Eigen::Quaterniond r = a.slerp(t, b);
    return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

double standardDeviation(const std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n < 2)
        return 0;
    double sum = 0;
    for (double v : values)
        sum += v;
    // The values 1, 2, 3, 4 have mean 2.5 and squares 5, giving sqrt(5 / 3), about 1.29.
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace util
