#ifndef TAVIREL_TESTS_SUPPORT_ROOM_CLOUDS_HPP
#define TAVIREL_TESTS_SUPPORT_ROOM_CLOUDS_HPP

// Key-frame point clouds ray-cast into the simulator's scenes, as a depth
// sensor at a key frame would see them: points and surface normals in the key
// frame's coordinates, over a window of azimuth (about the key frame's z
// axis, from its x axis) and elevation. For the ICP tests and benchmarks:
// two windows that share part of their azimuth give clouds with a known
// overlap and a known relative pose.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/scene.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace test_support {

struct RoomView {
    double azimuthBegin = 0;  // radians
    double azimuthEnd = M_PI;
    double elevationBegin = -1.0;
    double elevationEnd = 0.8;
    int azimuthSteps = 200;
    int elevationSteps = 100;
    double maxRange = 8.0;    // metres; farther hits are dropped
    double rangeNoise = 0.0;  // metres, standard deviation along the ray
    std::uint64_t seed = 1;
    bool normals = true;
};

// The flat-textured room of the simulator: geometry only, no photographs loaded.
inline std::unique_ptr<sim::Scene> flatRoom() {
    sim::SceneConfig config = sim::sceneConfig(sim::SceneKind::Room);
    config.flatTextures = true;
    return sim::createScene(config);
}

// A long corridor along x, 2 m wide, whose ends lie beyond any view's range.
inline std::unique_ptr<sim::Scene> flatCorridor() {
    sim::SceneConfig config;
    config.roomMin = Eigen::Vector3d(-60, -1, 0);
    config.roomMax = Eigen::Vector3d(60, 1, 2.5);
    config.boxes.clear();
    config.flatTextures = true;
    return sim::createScene(config);
}

inline util::PointCloud castRoomCloud(const sim::Scene& scene, const util::SE3& keyFrameToWorld,
                                      const RoomView& view) {
    util::PointCloud cloud;
    std::mt19937_64 random(view.seed);
    std::normal_distribution<double> noise(0.0, view.rangeNoise > 0 ? view.rangeNoise : 1.0);
    const Eigen::Matrix3d r = util::SE3::rotationMatrix(util::SE3::normalized(keyFrameToWorld));
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int e = 0; e < view.elevationSteps; ++e) {
        const double elevation = view.elevationBegin + (view.elevationEnd - view.elevationBegin) *
                                                           (e + 0.5) / view.elevationSteps;
        for (int a = 0; a < view.azimuthSteps; ++a) {
            const double azimuth = view.azimuthBegin + (view.azimuthEnd - view.azimuthBegin) *
                                                           (a + 0.5) / view.azimuthSteps;
            const Eigen::Vector3d local(std::cos(elevation) * std::cos(azimuth),
                                        std::cos(elevation) * std::sin(azimuth),
                                        std::sin(elevation));
            sim::SurfaceHit hit;
            if (!scene.intersect(keyFrameToWorld.translation, r * local, hit) ||
                hit.distance > view.maxRange)
                continue;
            double range = hit.distance;
            if (view.rangeNoise > 0)
                range += noise(random);
            const Eigen::Vector3d p = local * range;
            cloud.positions.push_back(p.cast<float>());
            if (view.normals) {
                Eigen::Vector3d n = r.transpose() * scene.faces()[hit.face].normal;
                if (n.dot(local) > 0)
                    n = -n;
                cloud.normals.push_back(n.cast<float>());
            }
            sum += p;
        }
    }
    if (!cloud.positions.empty())
        cloud.centre = (sum / static_cast<double>(cloud.positions.size())).cast<float>();
    return cloud;
}

// The points of `worldPoints` that a key frame at `keyFrameToWorld` sees
// within `view`'s window and range (nothing nearer on the way), in key-frame
// coordinates with their surface normals: clouds that sample exactly the same
// surface points where they overlap.
inline util::PointCloud visibleRoomPoints(const sim::Scene& scene,
                                          const std::vector<Eigen::Vector3d>& worldPoints,
                                          const util::SE3& keyFrameToWorld, const RoomView& view) {
    util::PointCloud cloud;
    const util::SE3 worldToKeyFrame = util::SE3::inverse(util::SE3::normalized(keyFrameToWorld));
    const Eigen::Matrix3d r = util::SE3::rotationMatrix(util::SE3::normalized(keyFrameToWorld));
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& w : worldPoints) {
        const Eigen::Vector3d p = util::SE3::transformPoint(worldToKeyFrame, w);
        const double range = p.norm();
        const double azimuth = std::atan2(p.y(), p.x());
        const double elevation = std::asin(p.z() / range);
        bool inWindow = false;
        for (double turn : {-2 * M_PI, 0.0, 2 * M_PI})
            inWindow = inWindow ||
                       (azimuth + turn >= view.azimuthBegin && azimuth + turn <= view.azimuthEnd);
        if (!inWindow || elevation < view.elevationBegin || elevation > view.elevationEnd ||
            range > view.maxRange)
            continue;
        sim::SurfaceHit hit;
        const Eigen::Vector3d direction = r * (p / range);
        if (!scene.intersect(keyFrameToWorld.translation, direction, hit) ||
            std::abs(hit.distance - range) > 1e-4)
            continue;
        cloud.positions.push_back(p.cast<float>());
        Eigen::Vector3d n = r.transpose() * scene.faces()[hit.face].normal;
        if (n.dot(p) > 0)
            n = -n;
        cloud.normals.push_back(n.cast<float>());
        sum += p;
    }
    if (!cloud.positions.empty())
        cloud.centre = (sum / static_cast<double>(cloud.positions.size())).cast<float>();
    return cloud;
}

inline util::SE3 poseFrom(const Eigen::Vector3d& position, double yaw, double pitch = 0,
                          double roll = 0) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
    return util::SE3(position, q);
}

// The azimuth window of a key frame at `pose` whose z axis is the world's,
// given in world azimuth.
inline RoomView worldWindow(const util::SE3& pose, double begin, double end) {
    const Eigen::Vector3d x = util::SE3::rotationMatrix(util::SE3::normalized(pose)).col(0);
    const double yaw = std::atan2(x.y(), x.x());
    RoomView view;
    view.azimuthBegin = begin - yaw;
    view.azimuthEnd = end - yaw;
    return view;
}

// Clouds of key frames at `a` and `b` over half-turn windows (from world
// azimuth `start`) that share `overlap` of their azimuth. With `shared`, both
// are taken from one set of surface points (a dense cast from each key
// frame), so that they sample the same points where they overlap; otherwise
// each is cast on its own, `steps` rays across its window.
inline void roomPair(const sim::Scene& scene, const util::SE3& a, const util::SE3& b,
                     double overlap, bool shared, util::PointCloud& cloudA,
                     util::PointCloud& cloudB, double start = 0.3, int azimuthSteps = 200,
                     int elevationSteps = 100) {
    const double w = M_PI;
    const double startB = start + w * (1 - overlap);
    RoomView viewA = worldWindow(a, start, start + w), viewB = worldWindow(b, startB, startB + w);
    viewA.azimuthSteps = viewB.azimuthSteps = azimuthSteps;
    viewA.elevationSteps = viewB.elevationSteps = elevationSteps;
    if (!shared) {
        cloudA = castRoomCloud(scene, a, viewA);
        cloudB = castRoomCloud(scene, b, viewB);
        return;
    }
    std::vector<Eigen::Vector3d> world;
    for (const util::SE3& pose : {a, b}) {
        RoomView all = viewA;
        all.azimuthBegin = -M_PI;
        all.azimuthEnd = M_PI;
        all.azimuthSteps = 160;
        all.elevationSteps = 40;
        const util::PointCloud c = castRoomCloud(scene, pose, all);
        for (const Eigen::Vector3f& p : c.positions)
            world.push_back(util::SE3::transformPoint(pose, p.cast<double>()));
    }
    cloudA = visibleRoomPoints(scene, world, a, viewA);
    cloudB = visibleRoomPoints(scene, world, b, viewB);
}

// Rotation angle (degrees) and translation distance (metres) between two poses.
inline void poseDifference(const util::SE3& a, const util::SE3& b, double& degrees,
                           double& metres) {
    const util::SE3 d = util::SE3::compose(util::SE3::inverse(a), b);
    degrees = Eigen::AngleAxisd(d.rotation.normalized()).angle() * 180.0 / M_PI;
    metres = (a.translation - b.translation).norm();
}

}  // namespace test_support

#endif
