#ifndef TAVIREL_ODOMETRY_FILTER_TRACK_JACOBIAN_HPP
#define TAVIREL_ODOMETRY_FILTER_TRACK_JACOBIAN_HPP

// The measurement rows of one triangulated track: the predicted normalised
// image coordinates of its point in every observing camera and the Jacobian of
// those predictions with respect to the filter state. The point's own
// dependence on the trail poses (and the camera time shift) comes from its
// triangulation derivatives, so the rows are those of the projections as
// functions of the state alone.
//
// For entry u with camera centre c, rotation M and mounting offset t, and the
// world point X: P = M (X − c), prediction π(P) = (P.x / P.z, P.y / P.z). With
// c = p − Mᵀ t, ∂P/∂p = −M and ∂P/∂q_k = (∂M/∂q_k)(X − c) + M (∂M/∂q_k)ᵀ t.
//
// Called on the filter thread; the outputs are the caller's reusable buffers.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/paired_jacobian.hpp"
#include "odometry/triangulation/triangulation_track.hpp"

namespace odometry {

// What buildTrackJacobian reads; the pointed-to lists belong to the caller.
struct TrackJacobianInput {
    // The point with its derivatives (empty lists: a point held fixed).
    const TriangulatedPoint* point = nullptr;
    // Image velocity of each entry per unit of time shift.
    const std::vector<Eigen::Vector2d>* velocities = nullptr;
    // One record per entry; their number m sets the 2m rows.
    const std::vector<TrackCameraPose>* poses = nullptr;
    // The entries, in the order of `poses`.
    const std::vector<TrackFrameRef>* frames = nullptr;
    // The filter's state dimension.
    std::int32_t stateSize = 0;
    // Only the leading columns the rows can touch, instead of all stateSize.
    bool compactColumns = false;
    // First state entry of the point when the filter holds it, else −1.
    std::int32_t statePointIndex = -1;
    // The state holds the camera time shift: fill its column.
    bool withTimeShift = false;
};

enum TrackJacobianStatus : std::int32_t {
    kTrackJacobianSuccess = 0,
    // The point lies exactly on the image plane of a camera (depth 0).
    kTrackJacobianOnImagePlane = 1,
    // The point lies behind a camera.
    kTrackJacobianBehindCamera = 2,
    // A depth, a prediction or a Jacobian entry is not finite.
    kTrackJacobianNotFinite = 3,
};

// Fills `rows` (2m rows in factored form; pair u is entry u, x then y) and
// `predicted` (2m values), keeping storage when the sizes stay. Columns:
// stateSize, or with compactColumns the largest position or orientation end
// of the entries' poses (statePointIndex + 3 for a point in the state; at
// least the time-shift column when that is filled). The time-shift column is
// filled only together with the point's derivatives. On a failure the rows of
// earlier entries stay filled; the caller rejects the track. Lists shorter than
// `poses` throw std::out_of_range "invalid vector subscript".
TrackJacobianStatus buildTrackJacobian(const TrackJacobianInput& input, PairedJacobian& rows,
                                       Eigen::VectorXd& predicted, const EkfStateLayout& layout);

// The same as a dense matrix (2m × columns, resized only on a size change);
// `workspace` receives the factored form.
TrackJacobianStatus buildTrackJacobian(const TrackJacobianInput& input, Eigen::MatrixXd& jacobian,
                                       Eigen::VectorXd& predicted, const EkfStateLayout& layout,
                                       PairedJacobian& workspace);

}  // namespace odometry

#endif
