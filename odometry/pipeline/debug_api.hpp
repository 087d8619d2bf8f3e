#ifndef TAVIREL_ODOMETRY_PIPELINE_DEBUG_API_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DEBUG_API_HPP

// The optional debug hook of the odometry. The engine holds no implementation
// of it: a host that wants the odometry's inner notifications supplies one
// and connects it through Control::connectDebugAPI. Every notification runs
// on the thread that produces it (the processing thread, or the caller of
// Control::processOutputs for front-end outputs).

#include <Eigen/Core>

namespace odometry {

class DebugPublisher {
public:
    virtual ~DebugPublisher() = default;
    // The tracking label that Control reports for a processed output.
    virtual void publishTrackingLabel(int label) = 0;
    // The pose of a delivered output (w-first world-to-device orientation).
    virtual void publishPose(double time, const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation) = 0;
    virtual void publishMotion(const Eigen::Vector3f& angularVelocity,
                               const Eigen::Vector3f& acceleration) = 0;
};

class DebugAPI {
public:
    virtual ~DebugAPI() = default;
    // Receives Control's notifications; null for none. Not owned.
    DebugPublisher* publisher = nullptr;
};

}  // namespace odometry

#endif
