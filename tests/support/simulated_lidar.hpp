#ifndef TAVIREL_TESTS_SUPPORT_SIMULATED_LIDAR_HPP
#define TAVIREL_TESTS_SUPPORT_SIMULATED_LIDAR_HPP

// Simulated lidar sweeps through the engine's lidar filter, measured against
// the simulated scene: for the lidar tests and the point-cloud benchmark.

#include <algorithm>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/point_clouds/lidar_filter.hpp"
#include "parameters/parameters.hpp"
#include "tests/support/trajectory_vio_adapter.hpp"
#include "tools/sim/lidar_sweep.hpp"

namespace test_support {

struct LidarResiduals {
    std::size_t points = 0;
    double mean = 0;  // metres from the scene's faces
    double p95 = 0;
};

// The three figures of one model: a sweep at rest, the same sweep while moving
// with compensation over the trail, and moving with every point taken at the
// current pose.
struct LidarSweepFigures {
    LidarResiduals atRest;
    LidarResiduals compensated;
    LidarResiduals uncompensated;
};

inline Eigen::Isometry3d simulatedImuToLidar() {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    t.translation() = Eigen::Vector3d(0.05, -0.02, -0.1);
    return t;
}

inline Eigen::Matrix4d simulatedImuToCamera() {
    Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
    // Camera z forward along IMU x, x right along IMU -y, y down along IMU -z.
    c.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    c(0, 3) = 0.03;
    return c;
}

// Filters `sweep` over the trail of `adapter` into the camera at its current
// pose and measures every point, taken back to the world by the true current
// camera pose of `truth`, against the scene.
inline LidarResiduals lidarResiduals(const sim::Scene& scene, const sim::LidarSweep& sweep,
                                     const odometry::VioAdapter& adapter,
                                     const odometry::VioAdapter& truth,
                                     const odometry::Parameters& parameters) {
    const odometry::LidarFilterSettings settings =
        odometry::LidarFilterSettings::fromParameters(parameters);
    Eigen::Matrix4d worldToCamera, trueWorldToCamera;
    adapter.getCurrentInverseCameraPose(worldToCamera, simulatedImuToCamera());
    truth.getCurrentInverseCameraPose(trueWorldToCamera, simulatedImuToCamera());
    util::PointCloud cloud;
    std::vector<odometry::FilteredLidarPoint> scratch;
    odometry::filterLidarSample(sweep.sample, worldToCamera, cloud, simulatedImuToLidar().matrix(),
                                adapter, settings, scratch);
    const Eigen::Matrix4d cameraToWorld = trueWorldToCamera.inverse();
    std::vector<double> d;
    for (const Eigen::Vector3f& p : cloud.positions)
        d.push_back(sim::distanceToScene(
            scene, (cameraToWorld * p.cast<double>().homogeneous()).head<3>()));
    LidarResiduals r;
    r.points = d.size();
    if (d.empty())
        return r;
    for (double x : d)
        r.mean += x / static_cast<double>(d.size());
    std::sort(d.begin(), d.end());
    r.p95 = d[d.size() * 95 / 100];
    return r;
}

// One sweep of `config` over the room, at rest and along a fast-turning hand-held
// path, with trail poses at `trailRate` Hz around the sweep.
inline LidarSweepFigures simulatedLidarFigures(const sim::LidarSweepConfig& config,
                                               double trailRate,
                                               const odometry::Parameters& parameters) {
    sim::SceneConfig sceneConfig = sim::sceneConfig(sim::SceneKind::Room);
    sceneConfig.flatTextures = true;
    const auto scene = sim::createScene(sceneConfig);
    sim::TrajectoryConfig moving;
    moving.kind = sim::TrajectoryKind::FastRotation;
    moving.duration = config.startTime + 5;
    const auto trajectory = sim::createTrajectory(moving);
    sim::TrajectoryConfig resting;
    resting.kind = sim::TrajectoryKind::Static;
    resting.staticPose = trajectory->evaluate(config.startTime).worldFromImu();
    const auto still = sim::createTrajectory(resting);

    const double current = config.startTime + config.duration + 0.01;
    const auto trailOf = [&](const sim::Trajectory& t) {
        return TrajectoryVioAdapter::fromTrajectory(t, current, config.startTime - 0.1,
                                                    1.0 / trailRate);
    };
    const TrajectoryVioAdapter stillTrail = trailOf(*still);
    const TrajectoryVioAdapter movingTrail = trailOf(*trajectory);
    // The moving trail's times, every pose the current one: no compensation.
    std::vector<TrajectoryVioAdapter::Pose> frozen;
    for (int i = -1; i < movingTrail.getTrailLength(); ++i)
        frozen.push_back({movingTrail.getTrailPoseTime(i), movingTrail.getTrailPosePosition(-1),
                          movingTrail.getTrailPoseOrientation(-1)});

    const sim::LidarSweep atRest =
        sim::simulateLidarSweep(*scene, *still, simulatedImuToLidar(), config);
    const sim::LidarSweep inMotion =
        sim::simulateLidarSweep(*scene, *trajectory, simulatedImuToLidar(), config);
    LidarSweepFigures f;
    f.atRest = lidarResiduals(*scene, atRest, stillTrail, stillTrail, parameters);
    f.compensated = lidarResiduals(*scene, inMotion, movingTrail, movingTrail, parameters);
    f.uncompensated =
        lidarResiduals(*scene, inMotion, TrajectoryVioAdapter(frozen), movingTrail, parameters);
    return f;
}

}  // namespace test_support

#endif
