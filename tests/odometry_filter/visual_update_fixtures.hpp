#ifndef TAVIREL_TESTS_ODOMETRY_FILTER_VISUAL_UPDATE_FIXTURES_HPP
#define TAVIREL_TESTS_ODOMETRY_FILTER_VISUAL_UPDATE_FIXTURES_HPP

// A small scripted scene for the visual-update tests: a rig of distortion-free
// cameras (f = 400, 640 × 480) moving sideways past points 3 to 6 m ahead,
// the filter's current pose set to the true pose of each frame (no IMU), and
// the frames fed through the trail intake and the visual update in the back
// end's order. Track id k + 1 follows point k; a per-track pixel offset makes
// outliers or noise.

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/tracker_output_intake.hpp"
#include "odometry/filter/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry_filter/simulated_odometry.hpp"

namespace visual_update_test {

inline std::vector<sim::CameraConfig> sceneCameras(bool stereo, double readoutTime) {
    const sim::CameraModel model =
        sim::makeCameraModel(sim::CameraModelKind::Pinhole, 640, 480, 400, 400, 320, 240);
    std::vector<sim::CameraConfig> cameras(stereo ? 2 : 1);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        cameras[i].model = model;
        cameras[i].imuToCamera = Eigen::Isometry3d::Identity();
        cameras[i].imuToCamera.translation() = Eigen::Vector3d(i == 0 ? 0.05 : -0.05, 0, 0.01);
        cameras[i].readoutTime = readoutTime;
    }
    return cameras;
}

class Scene : public sim_odometry::UpdateBuffers {
public:
    // `readoutTime` > 0: rolling-shutter cameras.
    explicit Scene(bool stereo = false,
                   const std::function<void(odometry::Parameters&)>& configure = {},
                   double readoutTime = 0)
        : stereo(stereo), cameras(sceneCameras(stereo, readoutTime)) {
        parameters.odometry.cameraTrailLength = 8;
        parameters.odometry.visualUpdateStatistics = true;
        parameters.odometry.visualUpdateNoiseStd = 0.5;
        parameters.odometry.estimateCameraTimeShift = false;
        if (configure)
            configure(parameters);
        rig = std::make_unique<sim_odometry::EngineRig>(cameras);
        ekf = odometry::EKF::create(parameters);
        trail = std::make_unique<odometry::CameraTrail>(parameters);
        update = odometry::VisualUpdate::create(parameters);
        ekf->initializeAtRest(position(0), Eigen::Vector4d(1, 0, 0, 0), false);
        ekf->setTime(0);
    }

    // Points on a grid ahead of the path.
    void addGrid(int count) {
        for (int k = 0; k < count; ++k) {
            points.emplace_back(-1.2 + 0.31 * (k % 8), -0.8 + 0.4 * ((k / 8) % 4),
                                3.0 + 0.5 * (k % 7));
        }
    }

    // The IMU position of frame k (orientation: world axes); the rig stands
    // still from frame `stopFrame` on.
    Eigen::Vector3d position(int k) const {
        const int moved = std::min(k, stopFrame);
        return Eigen::Vector3d(0.08 * moved, 0.01 * moved, 0);
    }

    Eigen::Vector2d pixel(int camera, const Eigen::Vector3d& point, int k) const {
        const Eigen::Vector3d inCamera =
            cameras[static_cast<std::size_t>(camera)].imuToCamera * (point - position(k));
        Eigen::Vector2d p;
        cameras[static_cast<std::size_t>(camera)].model.project(inCamera, p);
        return p;
    }

    // The tracker output of frame `frame`: every point in front of the
    // cameras, with its offsets.
    void observe() {
        features.clear();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int id = static_cast<int>(i) + 1;
            if (hidden && hidden(id, frame))
                continue;
            odometry::TrackerFeature f;
            f.id = id;
            f.cameraIndex = {0, stereo ? 1 : -1};
            f.status = {tracker::kStatusTracked, stereo ? tracker::kStatusTracked : 0};
            for (int c = 0; c < (stereo ? 2 : 1); ++c) {
                Eigen::Vector2d p = pixel(c, points[i], frame);
                if (offset)
                    p += offset(id, frame, c);
                f.point[static_cast<std::size_t>(c)] = {static_cast<float>(p.x()),
                                                        static_cast<float>(p.y())};
            }
            features.push_back(f);
        }
    }

    // The current pose moves to the frame's true pose and the frame's tracker
    // output enters the trail: the state just before the visual update.
    void enterFrame() {
        Eigen::VectorXd x = ekf->getState();
        x.segment<3>(ekf->getStateLayout().pos) = position(frame);
        ekf->setState(x);
        observe();
        odometry::addTrackerOutputToTrail(*trail, features, output, candidates, rig->frames(),
                                          parameters, nullptr);
    }

    // One frame: the frame is entered, the visual update runs (when asked),
    // then the frame is appended with its pose clone.
    const odometry::VisualUpdateResult& step(
        bool runUpdate = true, bool fullUpdate = true,
        std::vector<odometry::VisualUpdateDebugRecord>* records = nullptr) {
        enterFrame();
        updateResult = odometry::VisualUpdateResult();
        if (runUpdate) {
            update->update(*ekf, *trail, nullptr, rig->frames(), features, slamPoints, slamIndex,
                           pointFeatures, fullUpdate, allowStatePoints, candidates, updateResult,
                           records);
        }
        const int removed = trail->addFrame(frame + 1, 0.05 * (frame + 1), 0.05 * (frame + 1));
        ekf->setTime(0.05 * (frame + 1));
        ekf->augmentPoseTrail(removed - 1);
        ++frame;
        return updateResult;
    }

    // Frames without updates until the trail holds `count` frames of the track.
    void fill(int count) {
        while (frame < count)
            step(false);
    }

    const odometry::VisualUpdateStatistics& statistics() const { return update->getStatistics(); }

    bool stereo;
    odometry::Parameters parameters;
    std::vector<sim::CameraConfig> cameras;
    std::unique_ptr<sim_odometry::EngineRig> rig;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::CameraTrail> trail;
    std::unique_ptr<odometry::VisualUpdate> update;
    std::vector<Eigen::Vector3d> points;
    std::function<Eigen::Vector2d(int id, int frame, int camera)> offset;
    std::function<bool(int id, int frame)> hidden;
    int frame = 0;
    int stopFrame = 1000;
    bool allowStatePoints = true;
};

}  // namespace visual_update_test

#endif
