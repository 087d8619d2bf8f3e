/*
 * Combines each entry's filter pose with its camera's mounting into a world-to-camera rotation and
 * a camera centre. Both public functions find the mounting through one lookup, which checks the
 * camera index and the frame pointer before the frame is read. The list version also carries the
 * quaternion derivatives, which the single-entry version leaves out.
 */
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "util/check_ids.hpp"

#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

const tracker::Frame& frameOf(const std::vector<tracker::Frame*>& frames,
                              const TrackFrameRef& entry) {
    const tracker::Frame* frame = util::at(frames, entry.cameraIndex);
    util::check(frame != nullptr, util::kCheckCameraPoseFrame);
    return *frame;
}

}  // namespace

void computeCameraPoses(const TrailPoseSource& filter, const std::vector<tracker::Frame*>& frames,
                        const std::vector<TrackFrameRef>& entries,
                        std::vector<TrackCameraPose>& poses) {
    poses.clear();
    for (const TrackFrameRef& entry : entries) {
        const Eigen::Matrix4d& imuToCamera = frameOf(frames, entry).getImuToCamera();
        const Eigen::Matrix3d E = imuToCamera.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = imuToCamera.topRightCorner<3, 1>();
        // Frame 0 is the current pose, which the filter knows as pose −1, so frame 3 reads pose 2.
        const int poseIndex = entry.frameIndex - 1;
        const Eigen::Vector3d p = filter.getCamPosePosition(poseIndex);
        const Eigen::Vector4d q = filter.getCamPoseOrientation(poseIndex);

        Eigen::Matrix3d R;
        std::array<Eigen::Matrix3d, 4> dR;
        util::quaternionToRotationMatrixWithDerivative<double>(R, q, dR);

        TrackCameraPose pose;
        pose.rotation = E * R;
        // A world point X has camera coordinates M (X − p) + t, and setting these to zero gives
        // the centre, so M must be complete first. The transpose stands in for the inverse, which
        // holds while M is orthonormal.
        pose.position = p - pose.rotation.transpose() * t;
        for (int k = 0; k < 4; ++k)
            pose.rotationDerivatives[k] = E * dR[k];
        pose.imuToCameraTranslation = t;
        pose.hasStereo = false;
        poses.push_back(pose);
    }
}

void computeCameraPose(const TrailPoseSource& filter, const std::vector<tracker::Frame*>& frames,
                       const TrackFrameRef& entry, Eigen::Vector3d& position,
                       Eigen::Matrix3d& rotation) {
    const Eigen::Matrix4d& imuToCamera = frameOf(frames, entry).getImuToCamera();
    const int poseIndex = entry.frameIndex - 1;
    rotation = imuToCamera.topLeftCorner<3, 3>() *
               util::quaternionToRotationMatrix<double>(filter.getCamPoseOrientation(poseIndex));
    position = filter.getCamPosePosition(poseIndex) -
               rotation.transpose() * imuToCamera.topRightCorner<3, 1>();
}

}  // namespace odometry
