#ifndef TAVIREL_ODOMETRY_PIPELINE_GNSS_STATE_HPP
#define TAVIREL_ODOMETRY_PIPELINE_GNSS_STATE_HPP

// The back ends' GNSS companion. It keeps the recent fixes (in the session's
// East-North-Up frame) for consumers that want the fix nearest a frame and,
// given the filter, aligns the odometry frame with ENU by a heading and an
// offset once the fixes have covered enough ground, then feeds later fixes
// into the filter as position measurements of the IMU (the antenna lever arm
// taken out) and expresses the filter state in ENU for the global pose of
// the outputs.
//
// Owned by a back-end session and rebuilt with it (the alignment is learnt
// again; the ENU origin lives in the session state); processing thread only.

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "odometry/pipeline/external_measurements.hpp"

namespace odometry {

class EKF;
struct Parameters;

class GnssState {
public:
    // Alignment states: no fix yet, first fix stored, aligned.
    static constexpr int kNoFix = 0;
    static constexpr int kFirstFix = 1;
    static constexpr int kAligned = 2;

    // `parameters` must outlive the state.
    static std::unique_ptr<GnssState> create(const Parameters& parameters);

    virtual ~GnssState() = default;
    // Fixes less accurate than the accuracy limit are dropped. Without a filter
    // only the queue is kept.
    virtual void addSample(const GnssEnuSample& fix, EKF* ekf) = 0;
    // The filter's current pose, velocity and covariances in ENU (the
    // orientation world-to-device, w first, like the filter's); false before
    // the alignment.
    virtual bool getGlobalOutput(const EKF& ekf, const Eigen::Vector3d& angularVelocity,
                                 Output::GlobalPose& out) const = 0;
    // Removes the queued fixes at or before `time` and gives the newest of them.
    virtual std::optional<GnssEnuSample> takeSampleAt(double time) = 0;
    virtual int alignmentState() const = 0;
    virtual std::size_t queueSize() const = 0;
    // Odometry world to ENU.
    virtual Eigen::Matrix4d alignment() const = 0;
};

}  // namespace odometry

#endif
