/*
 * Builds the whole scene in the constructor: each key frame takes its state from the trajectory,
 * and the samples since the previous one are integrated from that one's true state into the factor
 * of their link. Points follow only when all key frames exist, because a point is also tried in
 * later ones. The truth and points tables keep the exact values apart from the map, so they still
 * hold after a test has changed the map.
 */
#ifndef TAVIREL_TESTS_AFT_MAINTENANCE_IMU_CHAIN_SCENE_HPP
#define TAVIREL_TESTS_AFT_MAINTENANCE_IMU_CHAIN_SCENE_HPP

// A VIO map of key frames 0.1 s apart on the simulator's figure-eight, at
// their true states, linked by the pre-integrator's IMU factors of the
// noise-free samples between them (kind 3, exact at the truth), with
// optionally map points seen in stereo by pinhole cameras.

#include <map>
#include <memory>
#include <random>

#include "aft/imu_preintegrator.hpp"
#include "slam/map.hpp"
#include "tests/aft/imu_intervals.hpp"

namespace imu_chain {

using imu_intervals::KeyFrameState;

inline constexpr double kInterval = 0.1;
inline constexpr double kStart = 2.0;

struct Scene {
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::map<int, KeyFrameState> truth;
    std::map<int, Eigen::Vector3d> points;

    // Key frames 1..count; `pointsPerKeyFrame` points placed ahead of each
    // key frame and observed by it and the next two.
    explicit Scene(int count, int pointsPerKeyFrame = 0, unsigned seed = 7) {
        odometry::Parameters parameters;
        const auto trajectory = imu_intervals::movingTrajectory();
        auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
        const double gravity = parameters.odometry.gravityMagnitude;
        for (int id = 1; id <= count; ++id) {
            // Key frame 1 lies at 2.0 s and key frame 4 at 2.0 + 0.1 * 3 = 2.3 s.
            const double t = kStart + kInterval * (id - 1);
            const KeyFrameState s = imu_intervals::truthAt(*trajectory, t);
            truth[id] = s;
            slam::KeyFrame& k = map->addKeyFrame(id);
            k.time = t;
            k.pose = s.pose;
            k.vioPose = s.pose;
            k.frameNumber = id;
            map->addVelocityBias(id).values = s.velocityBias;
            if (id == 1)
                continue;
            map->setPreviousKeyFrame(id, id - 1);
            const imu_intervals::Interval interval = imu_intervals::noiseFreeInterval(
                *trajectory, 200.0, t - kInterval, kInterval, gravity);
            imu_intervals::integrateAll(*integrator, truth[id - 1], interval.steps);
            aft::NonLinearRecoveredImuFactor factor;
            // If no factor can be made, the pair gets no odometry link and is joined only by the
            // previous-key-frame entry.
            if (integrator->makeImuFactor(factor))
                map->addOdometryLink(id - 1, id).setRecoveredImuFactor(factor);
        }
        if (pointsPerKeyFrame > 0)
            addPoints(pointsPerKeyFrame, seed);
    }

    void addCameras() {
        for (int c = 0; c < 2; ++c) {
            slam::Camera& camera = map->addCamera(c);
            // Looking along the body x axis; camera 1 10 cm to the right.
            Eigen::Matrix3d r;
            // Camera x is minus body y, camera y minus body z and depth is body x, so a body point
            // (5, 0, 0) has depth 5.
            r << 0, -1, 0, 0, 0, -1, 1, 0, 0;
            camera.pose = util::SE3(Eigen::Vector3d(-0.1 * c, 0, 0), Eigen::Quaterniond(r));
            const double intrinsics[4] = {400, 400, 320, 240};
            camera.model =
                slam::Camera::Model::create(slam::Camera::Model::kPinhole, intrinsics, 4);
        }
    }

    bool project(int keyFrameId, int cameraId, const Eigen::Vector3d& world,
                 Eigen::Vector2f& pixel) const {
        const slam::Camera& camera = map->getCamera(cameraId);
        const util::SE3 worldToCamera = util::SE3::compose(
            camera.pose, util::SE3::inverse(map->getKeyFrame(keyFrameId, false).pose));
        // The bounds are tested only after the model has accepted the point. On false the pixel
        // must not be used.
        return camera.model->pointToImagePixel(util::SE3::transformPoint(worldToCamera, world),
                                               pixel) &&
               pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < 640 && pixel.y() < 480;
    }

    void addPoints(int perKeyFrame, unsigned seed) {
        // Must come first, since placing and projecting points both read the cameras; a scene
        // without points has none.
        addCameras();
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> side(-1.0, 1.0), depth(2.0, 6.0);
        int id = 1;
        for (const auto& entry : truth) {
            const util::SE3 cameraToWorld =
                util::SE3::compose(entry.second.pose, util::SE3::inverse(map->getCamera(0).pose));
            for (int n = 0; n < perKeyFrame; ++n) {
                const double z = depth(random);
                const Eigen::Vector3d world = util::SE3::transformPoint(
                    cameraToWorld,
                    Eigen::Vector3d(side(random) * z * 0.6, side(random) * z * 0.4, z));
                int observers = 0;
                for (int k = entry.first; k <= entry.first + 2 && truth.count(k); ++k) {
                    Eigen::Vector2f a, b;
                    // A key frame counts as an observer only if both cameras see the point;
                    // otherwise just that key frame is skipped.
                    if (!project(k, 0, world, a) || !project(k, 1, world, b))
                        continue;
                    if (observers++ == 0)
                        map->addMapPoint(id).position = world;
                    map->addObservation(k, id).keyPoints = {{0, a.x(), a.y()}, {1, b.x(), b.y()}};
                }
                // The id advances only for a point that was seen, so ids run from 1 without gaps.
                if (observers > 0)
                    points[id++] = world;
            }
        }
    }
};

}  // namespace imu_chain

#endif
