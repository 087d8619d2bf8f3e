#ifndef TAVIREL_TESTS_ODOMETRY_TRIANGULATION_TRIANGULATION_FIXTURES_HPP
#define TAVIREL_TESTS_ODOMETRY_TRIANGULATION_TRIANGULATION_FIXTURES_HPP

// Synthetic tracks for the triangulation tests and benchmark: filter poses,
// camera mounts, pose records built through computeCameraPoses, exact or noisy
// observations, and the point as a function of every entry's pose for the
// finite-difference checks. Tracks from the simulator come from
// sim_tracks.hpp.

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/debug_api.hpp"
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "odometry/triangulation/triangulation_track.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/pose_math.hpp"

namespace test_support {

// A pose of the filter: IMU position and the world-to-IMU quaternion (w first).
struct FilterPose {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
};

// The filter's pose trail: pose index i (−1 = current) at poses[i + 1].
class FakeTrailPoses : public odometry::TrailPoseSource {
public:
    std::vector<FilterPose> poses;
    Eigen::Vector3d getCamPosePosition(int poseIndex) const override {
        return poses.at(static_cast<std::size_t>(poseIndex + 1)).position;
    }
    Eigen::Vector4d getCamPoseOrientation(int poseIndex) const override {
        return poses.at(static_cast<std::size_t>(poseIndex + 1)).orientation;
    }
};

// One frame per camera index, carrying that camera's imuToCamera.
class FakeRig {
public:
    explicit FakeRig(const std::vector<Eigen::Matrix4d>& imuToCamera) {
        for (std::size_t i = 0; i < imuToCamera.size(); ++i) {
            tracker::FrameSetConfig::CameraEntry entry;
            entry.index = i;
            entry.imuToCamera = imuToCamera[i];
            entries.push_back(entry);
            owned.push_back(tracker::Frame::create());
        }
        for (std::size_t i = 0; i < owned.size(); ++i) {
            owned[i]->cameraEntry = &entries[i];
            list.push_back(owned[i].get());
        }
    }
    FakeRig(const FakeRig&) = delete;
    FakeRig& operator=(const FakeRig&) = delete;
    const std::vector<tracker::Frame*>& frames() const { return list; }
    std::vector<tracker::Frame*>& frames() { return list; }

private:
    std::deque<tracker::FrameSetConfig::CameraEntry> entries;
    std::vector<std::unique_ptr<tracker::Frame>> owned;
    std::vector<tracker::Frame*> list;
};

inline Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& v) {
    const double angle = v.norm();
    if (angle == 0)
        return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

// [E t; 0 0 0 1] with E from a rotation vector.
inline Eigen::Matrix4d mount(const Eigen::Vector3d& rotationVector,
                             const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotationFromVector(rotationVector);
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// The pose record of one filter pose and mount, through computeCameraPoses.
inline odometry::TrackCameraPose poseRecord(const FilterPose& pose,
                                            const Eigen::Matrix4d& imuToCamera) {
    FakeTrailPoses trail;
    trail.poses = {pose};
    FakeRig rig({imuToCamera});
    std::vector<odometry::TrackCameraPose> records;
    computeCameraPoses(trail, rig.frames(), {{0, 0}}, records);
    return records.at(0);
}

// The filter pose that puts a camera with this mount at centre `centre` with
// world-to-camera rotation `cameraRotation`.
inline FilterPose filterPoseFor(const Eigen::Vector3d& centre,
                                const Eigen::Matrix3d& cameraRotation,
                                const Eigen::Matrix4d& imuToCamera) {
    const Eigen::Matrix3d E = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = imuToCamera.topRightCorner<3, 1>();
    FilterPose pose;
    Eigen::Vector4d q = util::quaternionFromRotationMatrix(E.transpose() * cameraRotation);
    pose.orientation = q / q.norm();
    pose.position = centre + cameraRotation.transpose() * t;
    return pose;
}

// World-to-camera rotation of a camera at `centre` whose optical axis points at
// `target`, turned by `roll` about that axis.
inline Eigen::Matrix3d lookAt(const Eigen::Vector3d& centre, const Eigen::Vector3d& target,
                              double roll = 0) {
    const Eigen::Vector3d z = (target - centre).normalized();
    Eigen::Vector3d x = Eigen::Vector3d::UnitZ().cross(z);
    if (x.norm() < 1e-6)
        x = Eigen::Vector3d::UnitX();
    x.normalize();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << x, y, z;
    return Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
           cameraToWorld.transpose();
}

// (x/z, y/z) of the point in the record's camera.
inline Eigen::Vector2d project(const odometry::TrackCameraPose& pose, const Eigen::Vector3d& X) {
    const Eigen::Vector3d p = pose.rotation * (X - pose.position);
    return p.head<2>() / p(2);
}

// One entry of a synthetic track: its filter pose, mount and trail reference.
struct Entry {
    FilterPose pose;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    odometry::TrackFrameRef frame;
};

// A track with its own lists; `track()` points into them, so keep the data alive
// and unchanged while the track is in use.
struct TrackData {
    std::vector<odometry::TrackFrameRef> frames;
    std::vector<odometry::TrackCameraPose> poses;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    std::int32_t frameLayout = odometry::kTrackFramesSingle;

    odometry::TriangulationTrack track(bool computeDerivatives = true, bool withTimeShift = true,
                                       bool hasStereo = false) const {
        odometry::TriangulationTrack t;
        t.frames = frames;
        t.coordinates = &coordinates;
        t.velocities = &velocities;
        t.poses = &poses;
        t.frameLayout = frameLayout;
        t.hasStereo = hasStereo;
        t.computeDerivatives = computeDerivatives;
        t.withTimeShift = withTimeShift;
        return t;
    }
};

// The entries with their observations at time shift 0 and velocities. The
// track's point as a function of x = (p_0, q_0, …, p_{m−1}, q_{m−1}, τ): every
// entry's filter pose on its own, and the time shift moving each observation
// along its velocity.
struct PerturbableTrack {
    std::vector<Entry> entries;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    std::int32_t frameLayout = odometry::kTrackFramesSingle;

    Eigen::Index size() const { return 7 * static_cast<Eigen::Index>(entries.size()) + 1; }

    Eigen::VectorXd parameters() const {
        Eigen::VectorXd x = Eigen::VectorXd::Zero(size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            x.segment<3>(7 * i) = entries[i].pose.position;
            x.segment<4>(7 * i + 3) = entries[i].pose.orientation;
        }
        return x;
    }

    TrackData at(const Eigen::VectorXd& x) const {
        TrackData data;
        data.frameLayout = frameLayout;
        const double shift = x(size() - 1);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            FilterPose pose;
            pose.position = x.segment<3>(7 * i);
            pose.orientation = x.segment<4>(7 * i + 3);
            data.frames.push_back(entries[i].frame);
            data.poses.push_back(poseRecord(pose, entries[i].imuToCamera));
            data.coordinates.push_back(coordinates[i] + shift * velocities[i]);
            data.velocities.push_back(velocities[i]);
        }
        return data;
    }

    TrackData data() const { return at(parameters()); }
};

// Exact observations of `point` by every entry.
inline void observe(PerturbableTrack& track, const Eigen::Vector3d& point) {
    track.coordinates.clear();
    for (const Entry& entry : track.entries)
        track.coordinates.push_back(project(poseRecord(entry.pose, entry.imuToCamera), point));
    track.velocities.resize(track.entries.size(), Eigen::Vector2d::Zero());
}

// The analytic derivatives of a result in the column order of
// PerturbableTrack::parameters.
inline Eigen::MatrixXd stackedDerivatives(const odometry::TriangulatedPoint& result) {
    const Eigen::Index m = static_cast<Eigen::Index>(result.positionDerivatives.size());
    Eigen::MatrixXd stacked(3, 7 * m + 1);
    for (Eigen::Index i = 0; i < m; ++i) {
        stacked.middleCols<3>(7 * i) = result.positionDerivatives[i];
        stacked.middleCols<4>(7 * i + 3) = result.orientationDerivatives[i];
    }
    stacked.col(7 * m) = result.timeShiftDerivative;
    return stacked;
}

// Cameras on an arc around a point, all looking near it, with one mount (by
// default a rotation only, so that the records' positions are the filter
// positions).
inline PerturbableTrack arcTrack(
    int count, const Eigen::Vector3d& point, double radius, double spread,
    const Eigen::Matrix4d& imuToCamera = mount({0.2, -0.1, 0.4}, Eigen::Vector3d::Zero())) {
    PerturbableTrack track;
    const Eigen::Matrix4d& mount = imuToCamera;
    for (int i = 0; i < count; ++i) {
        const double angle = spread * (i - 0.5 * (count - 1)) / std::max(count - 1, 1);
        const Eigen::Vector3d centre =
            point + radius * Eigen::Vector3d(std::sin(angle), -std::cos(angle), 0.1 * i);
        Entry entry;
        entry.imuToCamera = mount;
        entry.pose = filterPoseFor(
            centre, lookAt(centre, point + Eigen::Vector3d(0.1, 0, 0.05), 0.1 * i), mount);
        entry.frame = {i, 0};
        track.entries.push_back(entry);
    }
    observe(track, point);
    return track;
}

// Deterministic perturbations of the observations and non-zero velocities.
inline void addNoise(PerturbableTrack& track, double size) {
    for (std::size_t i = 0; i < track.coordinates.size(); ++i) {
        const double s = size * (i % 2 == 0 ? 1 : -1);
        track.coordinates[i] += Eigen::Vector2d(s * std::cos(1.3 * i), s * std::sin(0.7 * i + 1));
        track.velocities[i] = Eigen::Vector2d(0.3 * std::sin(2.0 * i), -0.2 + 0.1 * i);
    }
}

// A stereo track: per frame one filter pose on the arc, seen by two cameras
// with different mounts; all first-camera entries, then all second-camera
// ones (the stereo frame layout).
inline PerturbableTrack stereoArcTrack(int frames, const Eigen::Vector3d& point, double radius,
                                       double spread, const Eigen::Matrix4d& firstMount,
                                       const Eigen::Matrix4d& secondMount) {
    PerturbableTrack first = arcTrack(frames, point, radius, spread, firstMount);
    PerturbableTrack track;
    track.frameLayout = odometry::kTrackFramesStereo;
    for (int camera = 0; camera < 2; ++camera) {
        for (Entry entry : first.entries) {
            entry.frame.cameraIndex = static_cast<std::uint64_t>(camera);
            entry.imuToCamera = camera == 0 ? firstMount : secondMount;
            track.entries.push_back(entry);
        }
    }
    observe(track, point);
    return track;
}

// Moves entry `index`'s camera to face away from the point (same centre) and
// re-observes the point, through its negative depth there.
inline void turnAway(PerturbableTrack& track, std::size_t index, const Eigen::Vector3d& point) {
    Entry& entry = track.entries.at(index);
    const odometry::TrackCameraPose record = poseRecord(entry.pose, entry.imuToCamera);
    const Eigen::Matrix3d turned =
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix() * record.rotation;
    entry.pose = filterPoseFor(record.position, turned, entry.imuToCamera);
    const std::vector<Eigen::Vector2d> velocities = track.velocities;
    observe(track, point);
    track.velocities = velocities;
}

// A debug sink that keeps what it is given.
class RecordingDebug : public odometry::DebugAPI {
public:
    std::vector<Eigen::Vector3f> candidates;
    std::vector<Eigen::Vector3f> points;
    void addTriangulationCandidate(float x, float y, float z) override {
        candidates.emplace_back(x, y, z);
    }
    void addTriangulatedPoint(float x, float y, float z) override { points.emplace_back(x, y, z); }
};

}  // namespace test_support

#endif
