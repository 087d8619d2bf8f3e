#ifndef TAVIREL_DAI_SESSION_HPP
#define TAVIREL_DAI_SESSION_HPP

// A live device session: one running DepthAI device feeding one engine. Made
// by Pipeline::startSession and owned by the host. The session's own thread
// moves IMU packets and synchronised camera frames from the device queues into
// the engine (taking the Python interpreter lock for each pass); the host
// polls outputs and adds triggers, absolute poses and GNSS fixes from its own
// threads. A failure on the session's thread stops it and is raised to the
// host by the next call (never ends the process); close stops the thread,
// wakes every waiting caller and destroys the engine.

#include <memory>

#include "tavirel/camera.hpp"
#include "tavirel/types.hpp"
#include "tavirel/vio_output.hpp"

namespace tavirel {
namespace daiPlugin {

class Session {
public:
    // True when an output is queued.
    virtual bool hasOutput() = 0;
    // The oldest queued output, removed; empty when none is queued.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Waits for an output without the interpreter lock. Refused when the
    // session is closed while waiting.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Deprecated: always refused.
    virtual bool work() = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose& pose, const Matrix3x3& positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates& coordinates,
                         const Matrix3x3& covariance) = 0;
    // The colour camera's pose at an output, with the colour camera model.
    virtual CameraPose getRgbCameraPose(const VioOutput& output) const = 0;
    virtual ~Session() = default;
    // Stops the thread and destroys the engine; later calls do nothing.
    virtual void close() = 0;
};

}  // namespace daiPlugin
}  // namespace tavirel

#endif
