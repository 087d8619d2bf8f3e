#ifndef TAVIREL_API_OUTPUT_FRAME_HPP
#define TAVIREL_API_OUTPUT_FRAME_HPP

// The output frame: the frame whose pose and motion the outputs report, given
// by the imuToOutput transform from the device (IMU) frame. Converts the
// estimator's device poses and motion into it. Immutable; any thread.

#include <Eigen/Core>

#include "tavirel/types.hpp"

namespace api {

class OutputFrame {
public:
    explicit OutputFrame(const Eigen::Matrix4d& imuToOutput);

    // The public pose of the output frame for a device pose (time, position,
    // w-first world-to-device orientation): T_world←output =
    // T_world←device · imuToOutput⁻¹, with the orientation rotating output
    // coordinates into world coordinates. The exact identity passes the pose
    // through (orientation conjugated). A NaN in the result fails the
    // internal check util::kCheckNanOutputPose.
    tavirel::Pose convertPose(double time, const Eigen::Vector3d& position,
                              const Eigen::Vector4d& orientation) const;

    // Velocity and acceleration of the output-frame origin from those of the
    // device (world coordinates) and the angular velocity ω: with the lever
    // arm L from the device to the output origin in world coordinates,
    // v + ω × L and a − (|ω × L|² / |L|²)·L. Unchanged while the translation
    // of imuToOutput is shorter than 1e-6.
    void convertMotion(const Eigen::Vector4d& deviceOrientation, const Eigen::Vector3d& velocity,
                       const Eigen::Vector3d& acceleration, const Eigen::Vector3d& angularVelocity,
                       Eigen::Vector3d& outputVelocity, Eigen::Vector3d& outputAcceleration) const;

private:
    Eigen::Matrix4d imuToOutput;
    bool identity;
    bool leverArm;
    // The output origin in device coordinates.
    Eigen::Vector3d outputOrigin;
};

}  // namespace api

#endif
