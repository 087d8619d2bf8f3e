#ifndef TAVIREL_SLAM_OPTIMIZATION_KEY_FRAME_MOTION_HPP
#define TAVIREL_SLAM_OPTIMIZATION_KEY_FRAME_MOTION_HPP

// The camera motion of a key frame at its time, owned by the SLAM map: the
// reprojection residuals move an observed point by τ·(ω × p + v) to correct
// for the rolling-shutter readout, τ being the observation's time offset.

#include <Eigen/Core>

namespace slam {

struct KeyFrameMotion {
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // ω, camera coordinates
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // v, camera coordinates
    // The two numbers that turn a pixel row y into the time offset
    // τ = −(y − referenceRow)·rowTime; a rowTime of 0 means no correction.
    float referenceRow = 0;
    float rowTime = 0;
};

}  // namespace slam

#endif
