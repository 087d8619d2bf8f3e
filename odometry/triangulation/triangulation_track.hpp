#ifndef TAVIREL_ODOMETRY_TRIANGULATION_TRIANGULATION_TRACK_HPP
#define TAVIREL_ODOMETRY_TRIANGULATION_TRIANGULATION_TRACK_HPP

// The records that carry one feature track through triangulation, and the
// small geometric tests the triangulation methods share.
//
// All geometry is double precision. A camera frame has z along the optical
// axis; normalised image coordinates (x, y) stand for the ray (x, y, 1). A point
// in inverse-depth form in a camera is (x/z, y/z, 1/z) of its camera
// coordinates. Quaternions are (w, x, y, z); derivatives with respect to one
// trail pose come as position (3) then quaternion (4) columns.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"

namespace odometry {

// The camera pose of one track entry, with what the methods need of it. Built
// from the entry's filter pose (p, q) and the camera's mounting [E t] (camera
// coordinates = E · IMU coordinates + t).
struct TrackCameraPose {
    // Camera centre c in world coordinates: c = p − Mᵀ t.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // M = E · R(q): world directions into camera directions; the depth of a
    // world point X is the third component of M (X − c).
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // ∂M/∂q_k = E · ∂R(q)/∂q_k for k = w, x, y, z.
    std::array<Eigen::Matrix3d, 4> rotationDerivatives = {
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
        Eigen::Matrix3d::Zero()};
    // t.
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // The three stereo fields below are valid.
    bool hasStereo = false;
    // The observation's two-view stereo point in this camera, inverse-depth form.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // ∂stereoPoint / ∂(x, y of the first view, x, y of the second view).
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    // J Jᵀ of the Jacobian: the covariance for unit noise on the coordinates.
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

// One track handed to the triangulator. The four lists have the same length m
// (1 ≤ m ≤ 2 cameraTrailLength + 2) and entry i of each describes the same
// observation. The pointed-to lists belong to the caller and stay unchanged
// during the call.
struct TriangulationTrack {
    std::vector<TrackFrameRef> frames;
    // Normalised image coordinates of each entry's observation.
    const std::vector<Eigen::Vector2d>* coordinates = nullptr;
    // Image velocity of each entry per unit of camera time shift: the coordinate
    // at time shift s is coordinates + s · velocities. m entries even without
    // the time shift.
    const std::vector<Eigen::Vector2d>* velocities = nullptr;
    const std::vector<TrackCameraPose>* poses = nullptr;
    // The layout `CameraTrail::selectTrackFrames` returned (TrackFrameLayout).
    std::int32_t frameLayout = kTrackFramesSingle;
    // Candidate for the stereo-point method.
    bool hasStereo = false;
    // Fill the result's derivative fields.
    bool computeDerivatives = false;
    // Fill the time-shift derivative (the filter estimates the time shift).
    bool withTimeShift = false;
};

// The result of a triangulation; the caller owns it and reuses it. Unless the
// status is success the contents are not meaningful.
struct TriangulatedPoint {
    // World coordinates.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // ∂point / ∂(position of the entry's filter pose), one per entry.
    std::vector<Eigen::Matrix3d> positionDerivatives;
    // ∂point / ∂(quaternion w, x, y, z of the entry's filter pose), one per
    // entry, with the camera centre moving along with the orientation
    // (c = p − Mᵀ t): the derivatives the filter's measurement rows need.
    std::vector<Eigen::Matrix<double, 3, 4>> orientationDerivatives;
    // ∂point / ∂(camera time shift); zero when the time shift is not estimated.
    Eigen::Vector3d timeShiftDerivative = Eigen::Vector3d::Zero();
};

// Result of a triangulation (8 bits, 0 = success).
enum TriangulationStatus : std::uint8_t {
    kTriangulationSuccess = 0,
    // Not produced here: the visual update's mark for a point it did not
    // triangulate (held in the filter state or given by SLAM).
    kTriangulationNotRun = 1,
    // The two-frame start point failed.
    kTriangulationStartFailed = 2,
    // The point lies behind a camera of the track.
    kTriangulationBehindCamera = 3,
    // The point is too poorly determined: no usable information, a singular
    // system or an ill-conditioned normal matrix.
    kTriangulationPoorlyDetermined = 4,
    // No convergence within the iteration limit.
    kTriangulationNoConvergence = 5,
    // Not produced here: the visual update's mark for a point outside the
    // configured distance range.
    kTriangulationOutOfRange = 6,
    // The point coincides exactly with the first entry's camera centre.
    kTriangulationAtCameraCentre = 7,
};

// True when the depth of `point`, the third component of rotation · (point −
// position), is strictly negative for at least one record. False for an empty
// list.
bool isBehindAnyCamera(const Eigen::Vector3d& point, const std::vector<TrackCameraPose>& poses);

// Turns derivatives taken with the camera centre of `pose` held fixed into
// derivatives with respect to the filter orientation, through which the centre
// c = p − Mᵀ t moves by −(∂M/∂q_k)ᵀ t: column k of `orientation` gains
// `centreDerivative` (∂point/∂c) times that motion. Nothing changes for a
// camera without mounting offset.
void addCentreMotion(const TrackCameraPose& pose, const Eigen::Matrix3d& centreDerivative,
                     Eigen::Matrix<double, 3, 4>& orientation);

// The world point of θ = (a, b, ρ), given in inverse-depth form in the camera of
// `pose`, in single precision (for the debug hooks).
Eigen::Vector3f inverseDepthToWorld(const Eigen::Vector3d& theta, const TrackCameraPose& pose);

}  // namespace odometry

#endif
