#ifndef TAVIREL_ODOMETRY_FILTER_FIXED_POINT_ROWS_HPP
#define TAVIREL_ODOMETRY_FILTER_FIXED_POINT_ROWS_HPP

// The reprojection rows of a world point that is known rather than
// triangulated (a SLAM map point, the point of a VPS match): the point is held
// fixed, so the rows depend only on the poses of the trail frames that see it.
// Shared by the SLAM-result and VPS updates of the visual update, which own
// one set of these buffers and reuse it from call to call (filter thread).

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/paired_jacobian.hpp"
#include "odometry/filter/track_jacobian.hpp"
#include "odometry/triangulation/triangulation_track.hpp"
#include "parameters/parameters.hpp"
#include "util/warning.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class FixedPointRows {
public:
    // Starts a new point with no entries.
    void clear() {
        entries.clear();
        measuredPairs.clear();
    }
    // One observation: the trail frame and camera, and the measured
    // normalised image coordinates there.
    void add(const TrackFrameRef& entry, const Eigen::Vector2d& measured) {
        entries.push_back(entry);
        measuredPairs.push_back(measured);
    }
    bool empty() const { return entries.empty(); }

    // The predictions of `point` in every entry's camera from the filter's
    // trail poses and their Jacobian (only the leading columns the entries
    // can touch).
    TrackJacobianStatus build(const EKF& ekf, const std::vector<tracker::Frame*>& frames,
                              const Eigen::Vector3d& point);
    // After a successful build: the chi-square gate with `gateDeviation` and,
    // when it accepts, the update with `noiseDeviation` (normalised image
    // units). An EKF gate result.
    int testAndApply(EKF& ekf, double gateDeviation, double noiseDeviation);

    const Eigen::VectorXd& predictions() const { return predicted; }

private:
    std::vector<TrackFrameRef> entries;
    std::vector<Eigen::Vector2d> measuredPairs;
    std::vector<TrackCameraPose> poses;
    std::vector<Eigen::Vector2d> velocities;
    TriangulatedPoint fixedPoint;
    PairedJacobian rows;
    Eigen::VectorXd predicted;
    Eigen::VectorXd measured;
};

// What the SLAM-result and VPS updates borrow from the visual update.
struct ExternalUpdateContext {
    const Parameters& parameters;
    // The visual update's engine: the draws continue its sequence.
    std::mt19937& engine;
    // Null for none.
    DebugAPI* debugAPI;
    FixedPointRows& rows;
    // A SLAM map point behind the newest matched key frame.
    util::RepeatedWarning& pointBehindKeyFrame;
};

}  // namespace odometry

#endif
