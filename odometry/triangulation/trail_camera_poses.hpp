#ifndef TAVIREL_ODOMETRY_TRIANGULATION_TRAIL_CAMERA_POSES_HPP
#define TAVIREL_ODOMETRY_TRIANGULATION_TRAIL_CAMERA_POSES_HPP

// Camera poses of a track's entries, from the filter's pose trail and each
// camera's mounting: the pose records the triangulation methods (and the track
// Jacobian of the visual update) work on.

#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/triangulation/triangulation_track.hpp"
#include "util/check_ids.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// What the camera-pose computation reads of the filter: the poses of its trail.
// Pose index −1 is the current pose, 0 … trail length − 1 the trail poses,
// newest first (camera-trail frame f belongs to pose f − 1). The filter
// implements it; the indices are not checked here.
class TrailPoseSource {
public:
    virtual ~TrailPoseSource() = default;
    // Position of the IMU in world coordinates.
    virtual Eigen::Vector3d getCamPosePosition(int poseIndex) const = 0;
    // Orientation (w, x, y, z) whose R(q) maps world to IMU coordinates.
    virtual Eigen::Vector4d getCamPoseOrientation(int poseIndex) const = 0;
};

// Empties `poses` and appends one record per entry, in entry order: with [E t]
// the top rows of the entry's frame's imuToCamera and (p, q) its filter pose,
// rotation M = E R(q), position c = p − Mᵀ t, rotationDerivatives E ∂R/∂q_k,
// imuToCameraTranslation t and hasStereo false. A camera index beyond the frame
// list throws std::out_of_range "invalid vector subscript"; a null frame the
// internal check util::kCheckCameraPoseFrame.
void computeCameraPoses(const TrailPoseSource& filter, const std::vector<tracker::Frame*>& frames,
                        const std::vector<TrackFrameRef>& entries,
                        std::vector<TrackCameraPose>& poses);

// The camera centre and rotation M of one entry, as above without derivatives.
void computeCameraPose(const TrailPoseSource& filter, const std::vector<tracker::Frame*>& frames,
                       const TrackFrameRef& entry, Eigen::Vector3d& position,
                       Eigen::Matrix3d& rotation);

}  // namespace odometry

#endif
