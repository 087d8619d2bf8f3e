#ifndef TAVIREL_ODOMETRY_TRIANGULATION_TWO_VIEW_TRIANGULATION_HPP
#define TAVIREL_ODOMETRY_TRIANGULATION_TWO_VIEW_TRIANGULATION_HPP

// Triangulation of one point from exactly two observations. Pure, reentrant
// functions: no parameters, no state, no allocation; failure is a false result.
//
// - triangulateTwoView: two views with a known relative transform (the two
//   cameras of a stereo pair). The stereo intake of the camera trail keeps its
//   point, Jacobian and covariance with the observation; the front end uses it
//   without derivatives.
// - triangulateTwoFrames: two entries of a triangulation track. It gives the
//   start point of the iterative track triangulation and the track-point query
//   of the odometry.

#include <Eigen/Core>

#include "odometry/triangulation/triangulation_track.hpp"

namespace odometry {

// Inverse-depth-weighted midpoint of the two rays, with a cheirality test.
// `secondToFirst` maps the second camera's coordinates into the first's
// (X0 = R X1 + t; only R and t are read). `point` receives (X/Z, Y/Z, 1/Z) of
// the point in the first camera. With `jacobian` (and `covariance`, given
// together), J = ∂point / ∂(x0, y0, x1, y1) with R and t held constant, and
// C = J Jᵀ. False, outputs untouched, for a baseline |t|² < 1e-6, exactly
// parallel rays or a point behind either camera; false, outputs written, when a
// value written is not finite.
bool triangulateTwoView(const Eigen::Vector2d& firstCoordinates,
                        const Eigen::Vector2d& secondCoordinates,
                        const Eigen::Matrix4d& secondToFirst, Eigen::Vector3d& point,
                        Eigen::Matrix3d* covariance = nullptr,
                        Eigen::Matrix<double, 3, 4>* jacobian = nullptr);

// The two entries of triangulateTwoFrames; the pointers are not owned.
struct TwoFrameTriangulationInput {
    // Camera A: `position`, `rotation` and, for derivatives, `rotationDerivatives`.
    const TrackCameraPose* firstPose = nullptr;
    const TrackCameraPose* secondPose = nullptr;
    const Eigen::Vector2d* firstCoordinates = nullptr;
    const Eigen::Vector2d* secondCoordinates = nullptr;
    // Coordinate change per unit of camera time shift; read only when both flags
    // are set (null counts as zero).
    const Eigen::Vector2d* firstVelocity = nullptr;
    const Eigen::Vector2d* secondVelocity = nullptr;
    bool computeDerivatives = false;
    bool withTimeShift = false;
};

// Derivative columns of triangulateTwoFrames: position (0–2) and quaternion
// (3–6) of the first pose, position (7–9) and quaternion (10–13) of the second,
// camera time shift (14). In the quaternion columns each camera centre is held
// fixed.
using TwoFrameDerivatives = Eigen::Matrix<double, 3, 15>;

// Least-squares depths along both rays through the pseudo-inverse of
// [f_A, −R f_B]; `point` = λ_A f_A in camera A's frame (Cartesian; its sign is
// not tested, and parallel rays give the minimum-norm solution). With
// `computeDerivatives` the buffer (if given) receives the exact derivatives;
// its time-shift column is zero without `withTimeShift`. False, nothing
// written, when every baseline component in camera A is below 0.001 in size.
bool triangulateTwoFrames(const TwoFrameTriangulationInput& input, Eigen::Vector3d& point,
                          TwoFrameDerivatives* derivatives = nullptr);

}  // namespace odometry

#endif
