/*
 * Answers pose and track queries from the filter's state and the camera trail. Current poses come
 * from the filter's state and earlier ones from its stored poses, whose index runs one behind the
 * trail's frame index. A track query takes a point in camera coordinates, from the trail or by
 * triangulation, and carries it to the world through the poses cached by updateTrackData. That
 * cache must be rebuilt whenever the trail or the filter has moved on, or points are placed with
 * outdated poses.
 */
#include "odometry/pipeline/ekf_vio_adapter.hpp"

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF& ekf, const CameraTrail& trail, const Parameters& parameters)
        : ekf(ekf), trail(trail), parameters(parameters) {}

    bool hasPose() const override { return true; }

    void getCurrentCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& c) const override {
        out = util::poseToMatrixTimesInverse(ekf.getPosition(), ekf.getOrientation(), c);
    }
    void getPreviousCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& c) const override {
        // Stored pose 0 belongs to the frame before the current one.
        out = util::poseToMatrixTimesInverse(ekf.getCamPosePosition(0),
                                             ekf.getCamPoseOrientation(0), c);
    }
    void getCurrentInverseCameraPose(Eigen::Matrix4d& out,
                                     const Eigen::Matrix4d& c) const override {
        out = util::inversePoseToMatrixTimes(ekf.getPosition(), ekf.getOrientation(), c);
    }
    void getPreviousInverseCameraPose(Eigen::Matrix4d& out,
                                      const Eigen::Matrix4d& c) const override {
        out = util::inversePoseToMatrixTimes(ekf.getCamPosePosition(0),
                                             ekf.getCamPoseOrientation(0), c);
    }

    bool getTrackPoint(int trackId, bool allowTriangulation, double minTriangulationDistance,
                       double minDistance, double maxDistance,
                       Eigen::Vector3d& out) const override {
        Eigen::Vector3d p;
        int camera = 0, frame = 0;
        // A point the trail already has is preferred; triangulation is only the fallback, and only
        // if the caller allows it.
        if (!trail.findTrackPoint(trackId, 0, 0, p, camera, frame)) {
            if (!allowTriangulation || !triangulate(trackId, p, camera, frame))
                return false;
            // Applies to triangulated points only: they must lie in front of the camera and not
            // too near. Written as a negation so that a NaN depth is refused too.
            if (!(p.z() > 0) ||
                minTriangulationDistance * minTriangulationDistance > p.squaredNorm())
                return false;
        }
        // Distances are compared squared, which saves the root: with a minimum of 2, the point (0,
        // 0, 1) is refused since 1 < 4. A limit of zero or less is switched off.
        if (minDistance > 0 && p.squaredNorm() < minDistance * minDistance)
            return false;
        if (maxDistance > 0 && p.squaredNorm() > maxDistance * maxDistance)
            return false;
        const TrackCameraPose* pose = cameraPose(camera, frame);
        if (!pose)
            return false;
        // The rotation goes from world to camera, so its transpose leads back. With no rotation
        // and a camera at (1, 0, 0), the point (0, 0, 5) becomes (1, 0, 5).
        out = pose->rotation.transpose() * p + pose->position;
        return true;
    }

    // The newest frame is left out, as its pose is the filter's current one: 5 trail frames give a
    // length of 4.
    int getTrailLength() const override { return trail.getFrameCount() - 1; }
    Eigen::Vector3d getTrailPosePosition(int index) const override {
        return ekf.getCamPosePosition(index);
    }
    Eigen::Vector4d getTrailPoseOrientation(int index) const override {
        return ekf.getCamPoseOrientation(index);
    }
    double getTrailPoseTime(int index) const override { return ekf.getCamPoseTime(index); }
    int getTrailFrameNumber(int index) const override {
        // Index -1 is valid here and names the newest frame; with 5 trail frames, -1 to 3 pass.
        util::check(index + 1 >= 0 && index + 1 < trail.getFrameCount(),
                    util::kCheckAdapterTrailFrame);
        return trail.getFrameNumber(index + 1);
    }
    int findTrailIndex(double time) const override { return trail.findClosestFrame(time) - 1; }

    void updateTrackData(const std::vector<tracker::Frame*>& frames) override {
        cameraPoses.resize(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) {
            // Cleared before the null test, so a camera without a frame ends with no poses and
            // lookups for it fail instead of returning those of an earlier set.
            cameraPoses[j].clear();
            if (!frames[j])
                continue;
            trail.listFrames(entries, j);
            computeCameraPoses(ekf, frames, entries, cameraPoses[j]);
        }
    }

private:
    // Null for a camera or frame outside the cache. The pointer leads into cameraPoses and holds
    // only until the next updateTrackData.
    const TrackCameraPose* cameraPose(int camera, int frame) const {
        if (camera < 0 || static_cast<std::size_t>(camera) >= cameraPoses.size())
            return nullptr;
        const std::vector<TrackCameraPose>& poses = cameraPoses[static_cast<std::size_t>(camera)];
        if (frame < 0 || static_cast<std::size_t>(frame) >= poses.size())
            return nullptr;
        return &poses[static_cast<std::size_t>(frame)];
    }

    // The track from its newest and oldest observation, in the newest one's camera.
    bool triangulate(int trackId, Eigen::Vector3d& point, int& camera, int& frame) const {
        int newest = 0, oldest = 0;
        Eigen::Vector2d a, b;
        if (!trail.findTrackEnds(trackId, newest, oldest, camera, a, b))
            return false;
        // The newest view goes first because the point comes out in the first view's camera; the
        // frame index returned below must name that same view for getTrackPoint to pick the right
        // pose.
        const TrackCameraPose* first = cameraPose(camera, newest);
        const TrackCameraPose* second = cameraPose(camera, oldest);
        if (!first || !second)
            return false;
        TwoFrameTriangulationInput input;
        input.firstPose = first;
        input.secondPose = second;
        input.firstCoordinates = &a;
        input.secondCoordinates = &b;
        frame = newest;
        return triangulateTwoFrames(input, point, nullptr);
    }

    const EKF& ekf;
    const CameraTrail& trail;
    const Parameters& parameters;
    mutable std::vector<TrackFrameRef> entries;
    // Indexed by camera, then by trail frame with the newest first.
    std::vector<std::vector<TrackCameraPose>> cameraPoses;
};

}  // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF& ekf, const CameraTrail& trail,
                                                     const Parameters& parameters) {
    return std::make_unique<EKFVioAdapterImpl>(ekf, trail, parameters);
}

}  // namespace odometry
