/*
 * Reduces one fixed transform to two flags and an origin vector at construction, then uses them to
 * move estimator poses and motion into the output frame. Poses are composed as 4x4 matrices unless
 * the transform is exactly the identity, while motion needs only the lever arm. Neither method
 * changes the members, so calls don't depend on each other or on their order.
 */
#include "api/output_frame.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace api {

OutputFrame::OutputFrame(const Eigen::Matrix4d& imuToOutput)
    : imuToOutput(imuToOutput),
      identity(imuToOutput == Eigen::Matrix4d::Identity()),
      leverArm(imuToOutput.topRightCorner<3, 1>().squaredNorm() >= 1e-12),
      outputOrigin(-imuToOutput.topLeftCorner<3, 3>().transpose() *
                   imuToOutput.topRightCorner<3, 1>()) {}

tavirel::Pose OutputFrame::convertPose(double time, const Eigen::Vector3d& position,
                                       const Eigen::Vector4d& orientation) const {
    Eigen::Vector3d p = position;
    Eigen::Vector4d q = orientation;
    if (!identity) {
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(orientation);
        Eigen::Matrix4d worldToDevice = Eigen::Matrix4d::Identity();
        worldToDevice.topLeftCorner<3, 3>() = r;
        worldToDevice.topRightCorner<3, 1>() = -r * position;
        const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToDevice).inverse();
        p = outputToWorld.topRightCorner<3, 1>();
        // Stored like the estimator's own orientations: R(q) is world to output.
        q = util::quaternionFromRotationMatrix(outputToWorld.topLeftCorner<3, 3>().transpose());
        util::check(!p.array().isNaN().any() && !q.array().isNaN().any(),
                    util::kCheckNanOutputPose);
    }
    tavirel::Pose pose;
    pose.time = time;
    pose.position = {p.x(), p.y(), p.z()};
    // Negating the vector part inverts world-to-output into output-to-world; the scalar moves from
    // first to last place.
    pose.orientation = {-q(1), -q(2), -q(3), q(0)};
    return pose;
}

void OutputFrame::convertMotion(const Eigen::Vector4d& deviceOrientation,
                                const Eigen::Vector3d& velocity,
                                const Eigen::Vector3d& acceleration,
                                const Eigen::Vector3d& angularVelocity,
                                Eigen::Vector3d& outputVelocity,
                                Eigen::Vector3d& outputAcceleration) const {
    outputVelocity = velocity;
    outputAcceleration = acceleration;
    if (!leverArm)
        return;
    const Eigen::Vector3d l =
        util::quaternionToRotationMatrix(deviceOrientation).transpose() * outputOrigin;
    const Eigen::Vector3d tangential = angularVelocity.cross(l);
    outputVelocity += tangential;
    const double length2 = l.squaredNorm();
    // With ω = (0, 0, 2) and l = (0.5, 0, 0), tangential is (0, 1, 0) and the term subtracted is
    // (1 / 0.25)·l = (2, 0, 0), pointing back to the device. The test keeps a zero l from dividing
    // by zero.
    if (length2 > 0.0)
        outputAcceleration -= (tangential.squaredNorm() / length2) * l;
}

}  // namespace api
