#ifndef TAVIREL_TESTS_SUPPORT_TRAJECTORY_VIO_ADAPTER_HPP
#define TAVIREL_TESTS_SUPPORT_TRAJECTORY_VIO_ADAPTER_HPP

// An odometry view whose poses are ground truth: trail poses at given times
// (newest first) and the current pose, taken from a simulated trajectory or
// set by hand, and track points from a table. For the point-cloud and lidar
// tests and benchmarks.

#include <map>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/vio_adapter.hpp"
#include "tools/sim/trajectory.hpp"
#include "util/pose_math.hpp"

namespace test_support {

class TrajectoryVioAdapter : public odometry::VioAdapter {
public:
    struct Pose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // world to IMU, w first
    };

    // `current` first, then the trail newest first.
    explicit TrajectoryVioAdapter(std::vector<Pose> poses) : poses(std::move(poses)) {}

    // The current pose at `current`, trail poses back to `oldest` every `step` seconds.
    static TrajectoryVioAdapter fromTrajectory(const sim::Trajectory& trajectory, double current,
                                               double oldest, double step) {
        std::vector<Pose> list;
        for (double t = current; t >= oldest - 1e-12; t -= step) {
            const sim::TrajectorySample s = trajectory.evaluate(t);
            list.push_back({t, s.position, sim::engineQuaternion(s)});
        }
        return TrajectoryVioAdapter(std::move(list));
    }

    // A device resting at `pose` (IMU to world), trail poses at the given times.
    static TrajectoryVioAdapter resting(const Eigen::Matrix4d& imuToWorld,
                                        const std::vector<double>& timesNewestFirst) {
        std::vector<Pose> list;
        const Eigen::Matrix3d r = imuToWorld.topLeftCorner<3, 3>().transpose();
        for (double t : timesNewestFirst)
            list.push_back({t, imuToWorld.topRightCorner<3, 1>(),
                            util::quaternionFromRotationMatrix(r).normalized()});
        return TrajectoryVioAdapter(std::move(list));
    }

    bool hasPose() const override { return !poses.empty(); }
    void getCurrentCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& c) const override {
        out = util::invertRigidTransform(inverse(0, c));
    }
    void getPreviousCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& c) const override {
        out = util::invertRigidTransform(inverse(poses.size() > 1 ? 1 : 0, c));
    }
    void getCurrentInverseCameraPose(Eigen::Matrix4d& out,
                                     const Eigen::Matrix4d& c) const override {
        out = inverse(0, c);
    }
    void getPreviousInverseCameraPose(Eigen::Matrix4d& out,
                                      const Eigen::Matrix4d& c) const override {
        out = inverse(poses.size() > 1 ? 1 : 0, c);
    }
    bool getTrackPoint(int trackId, bool, double, double, double,
                       Eigen::Vector3d& out) const override {
        auto it = trackPoints.find(trackId);
        if (it == trackPoints.end())
            return false;
        out = it->second;
        return true;
    }
    int getTrailLength() const override { return static_cast<int>(poses.size()) - 1; }
    Eigen::Vector3d getTrailPosePosition(int index) const override {
        return poses.at(index + 1).position;
    }
    Eigen::Vector4d getTrailPoseOrientation(int index) const override {
        return poses.at(index + 1).orientation;
    }
    double getTrailPoseTime(int index) const override { return poses.at(index + 1).time; }
    int getTrailFrameNumber(int index) const override { return 100 - index; }
    int findTrailIndex(double time) const override {
        int best = -1;
        for (int i = 0; i < getTrailLength(); ++i) {
            if (std::abs(getTrailPoseTime(i) - time) < std::abs(getTrailPoseTime(best) - time))
                best = i;
        }
        return best;
    }

    std::map<int, Eigen::Vector3d> trackPoints;

private:
    Eigen::Matrix4d inverse(std::size_t i, const Eigen::Matrix4d& c) const {
        return util::inversePoseToMatrixTimes(poses.at(i).position, poses.at(i).orientation, c);
    }

    std::vector<Pose> poses;
};

}  // namespace test_support

#endif
