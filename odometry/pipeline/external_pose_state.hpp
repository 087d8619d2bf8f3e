#ifndef TAVIREL_ODOMETRY_PIPELINE_EXTERNAL_POSE_STATE_HPP
#define TAVIREL_ODOMETRY_PIPELINE_EXTERNAL_POSE_STATE_HPP

// Absolute poses from outside (and, where configured, GNSS positions) in the
// odometry: a short queue of recent pose measurements; the first measurement
// re-poses the whole filter onto the external frame (keeping the filter's own
// tilt), later ones update the trail pose nearest in time with a position
// and an orientation measurement. A GNSS fix moves only the position, and
// only once the heading is anchored are later fixes applied.
//
// Lives in the session state, so it survives back-end rebuilds (each rebuild
// resets it); processing thread only. Every rejected input is dropped
// silently (out of order, too uncertain, outside the trail).

#include <memory>
#include <optional>

#include "odometry/pipeline/external_measurements.hpp"

namespace odometry {

class CameraTrail;
class EKF;
struct Parameters;

class ExternalPoseState {
public:
    static constexpr std::size_t kQueueLength = 30;

    // `parameters` must outlive the state; `anchored` sets both anchors.
    static std::unique_ptr<ExternalPoseState> create(const Parameters& parameters, bool anchored);

    virtual ~ExternalPoseState() = default;
    // Without a filter only the queue is kept.
    virtual void addPose(const ExternalPoseMeasurement& measurement, EKF* ekf,
                         const CameraTrail& trail) = 0;
    virtual void addGnss(const GnssEnuSample& sample, EKF& ekf, const CameraTrail& trail) = 0;
    // Both the position and the heading are anchored.
    virtual bool isAnchored() const = 0;
    virtual void setAnchored() = 0;
    // Forgets both anchors and the queue.
    virtual void reset() = 0;
    // Removes the queued poses at or before `time` and gives the newest of them.
    virtual std::optional<ExternalPoseMeasurement> popPoseUpTo(double time) = 0;
    virtual std::size_t queueSize() const = 0;
};

}  // namespace odometry

#endif
