#ifndef TAVIREL_ODOMETRY_PIPELINE_VIO_INIT_HPP
#define TAVIREL_ODOMETRY_PIPELINE_VIO_INIT_HPP

// Decides when the filter can start and with which state: it collects the
// absolute inputs that arrive before the start (external poses, GNSS,
// magnetometer, velocity) and the accelerometer readings, and once the
// configured conditions hold initialises the filter with a position, a
// gravity-aligned orientation (heading from the inputs when known), and
// optionally a velocity.
//
// Lives in the session state, so it survives back-end rebuilds unless a
// rebuild without the pose drops it; called on the processing thread only.

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/pipeline/external_measurements.hpp"
#include "odometry/pipeline/synced_sample.hpp"

namespace odometry {

class DebugAPI;
class EKF;
struct Parameters;

class VioInit {
public:
    // Not started yet, 0; started without knowing heading and position, 1;
    // started knowing both, 2.
    static constexpr int kNotReady = 0;
    static constexpr int kStarted = 1;
    static constexpr int kStartedAnchored = 2;

    // With a start pose (position and w-first orientation) the filter starts
    // there, keeping the tilt from gravity and the heading of the pose, and
    // waits for no absolute input. Throws when the heading is to come from the
    // velocity but the calibration has no forward vector.
    static std::unique_ptr<VioInit> create(const Parameters& parameters,
                                           const std::optional<Eigen::Vector3d>& startPosition,
                                           const std::optional<Eigen::Vector4d>& startOrientation);

    virtual ~VioInit() = default;
    virtual bool isInitialized() const = 0;
    virtual void addPose(const ExternalPoseMeasurement& pose) = 0;
    virtual void addGnss(const GnssEnuSample& sample) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d& field,
                                 double declinationDegrees) = 0;
    // One sample; initialises the filter when ready (kNotReady otherwise).
    virtual int process(EKF& ekf, const SyncedSample& sample) = 0;
    virtual void setDebugAPI(DebugAPI* debugAPI) = 0;
};

}  // namespace odometry

#endif
