/*
 * Serves the last optimisation output as the pose source for feature tracking and lidar clouds. An
 * update replaces the held output and the map points kept by track; a prediction moves the held
 * pose into a one-entry trail and becomes the current pose until the next update. Trail indices
 * run newest first, and a negative index means the current pose.
 */
#include "odometry/pipeline/aft_vio_adapter.hpp"

#include <cmath>
#include <map>

#include "util/pose_math.hpp"

namespace odometry {

namespace {

constexpr int kLabelTracking = 2;

class AftVioAdapterImpl : public AftVioAdapter {
public:
    AftVioAdapterImpl() : predictionTrail(std::make_shared<Output::PoseTrail>()) {}

    bool hasPose() const override { return last.statusLabel == kLabelTracking; }

    void getCurrentCameraPose(Eigen::Matrix4d& out,
                              const Eigen::Matrix4d& imuToCamera) const override {
        getCurrentInverseCameraPose(out, imuToCamera);
        out = util::invertRigidTransform(out);
    }

    void getPreviousCameraPose(Eigen::Matrix4d& out,
                               const Eigen::Matrix4d& imuToCamera) const override {
        getPreviousInverseCameraPose(out, imuToCamera);
        out = util::invertRigidTransform(out);
    }

    void getCurrentInverseCameraPose(Eigen::Matrix4d& out,
                                     const Eigen::Matrix4d& imuToCamera) const override {
        if (!hasPose()) {
            out.setIdentity();
            return;
        }
        out = inverseCameraPose(last.getPosition(), last.getOrientation(), imuToCamera);
    }

    void getPreviousInverseCameraPose(Eigen::Matrix4d& out,
                                      const Eigen::Matrix4d& imuToCamera) const override {
        // Without a trail the current pose stands in, so the two poses show no motion between
        // them.
        if (!hasPose() || last.getPoseTrailSize() == 0) {
            getCurrentInverseCameraPose(out, imuToCamera);
            return;
        }
        out = inverseCameraPose(last.getPoseTrailPosition(0), last.getPoseTrailOrientation(0),
                                imuToCamera);
    }

    bool getTrackPoint(int trackId, bool, double, double, double,
                       Eigen::Vector3d& out) const override {
        // Only points of the last update are known; for other tracks `out` is left as it was.
        const auto found = points.find(trackId);
        if (found == points.end())
            return false;
        out = found->second.position;
        return true;
    }

    int getTrailLength() const override { return hasPose() ? last.getPoseTrailSize() : 0; }

    Eigen::Vector3d getTrailPosePosition(int index) const override {
        return index < 0 ? last.getPosition() : last.getPoseTrailPosition(index);
    }

    Eigen::Vector4d getTrailPoseOrientation(int index) const override {
        return index < 0 ? last.getOrientation() : last.getPoseTrailOrientation(index);
    }

    double getTrailPoseTime(int index) const override {
        return index < 0 ? last.time : last.getPoseTrailTime(index);
    }

    int getTrailFrameNumber(int index) const override {
        return index < 0 ? last.getFrameNumber() : last.getPoseTrailFrameNumber(index);
    }

    // Ties go to the lower index, the newer pose: for times 3, 2 and 1, a request for 2.5 gives 0.
    // An empty trail also gives 0, which is then no valid index, so check the length first.
    int findTrailIndex(double time) const override {
        int best = 0;
        double bestDistance = 0;
        for (int i = 0; i < last.getPoseTrailSize(); ++i) {
            const double distance = std::abs(last.getPoseTrailTime(i) - time);
            if (i == 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        return best;
    }

    void setPrediction(double time, const Eigen::Vector3d& position,
                       const Eigen::Vector4d& orientation) override {
        predictionTrail->clear();
        // Taken before the pose is overwritten. Its time is replaced by the output's own, the one
        // getTrailPoseTime gives for the current pose.
        Output::PoseTrailPose previous = last.getPose();
        previous.time = last.time;
        predictionTrail->push_back(previous);
        last.setPosition(position);
        last.setOrientation(orientation);
        // Swaps the pointer and does not write into the former trail, which copies of the output
        // share.
        last.setPoseTrail(predictionTrail);
        last.time = time;
    }

    void update(const Output& output) override {
        last = output;
        points.clear();
        if (!output.mapPoints)
            return;
        for (const Output::MapPoint& point : *output.mapPoints) {
            // A negative id belongs to no track; when two points name the same track, the later
            // one wins.
            if (point.trackId >= 0)
                points[point.trackId] = point;
        }
    }

private:
    static Eigen::Matrix4d inverseCameraPose(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                             const Eigen::Matrix4d& imuToCamera) {
        // Read right to left: the inverted device pose takes world to IMU, then imuToCamera leads
        // on to the camera.
        return imuToCamera * util::invertRigidTransform(util::poseToMatrix(p, q));
    }

    Output last;
    std::shared_ptr<Output::PoseTrail> predictionTrail;
    std::map<int, Output::MapPoint> points;
};

}  // namespace

std::unique_ptr<AftVioAdapter> AftVioAdapter::create() {
    return std::make_unique<AftVioAdapterImpl>();
}

}  // namespace odometry
