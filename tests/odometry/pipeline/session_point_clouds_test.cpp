// Point data of the filter session through Control: refused lidar settings
// when the back end is built, lidar clouds compensated over the filter's own
// trail, and the newest frame's tracks as world points in every output.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "odometry/debug_api.hpp"
#include "odometry/pipeline/session.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/expect_error.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/lidar_sweep.hpp"

namespace {

using namespace session_test;

Eigen::Isometry3d imuToLidar() {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    t.translation() = Eigen::Vector3d(0.0, 0.03, -0.08);
    return t;
}

TEST(SessionPointClouds, UnusableLidarSettingsStopTheBackEndBeingBuilt) {
    const sim::SequenceConfig config = shortSequence(false, sim::TrajectoryKind::Walking, 2);
    const auto sequence = sim::createSequence(config);
    struct Case {
        unsigned step;
        std::vector<double> zone;
        const char* error;
    };
    const std::vector<Case> cases = {
        {0, {0.0}, "Tavirel error: The lidar column step must be at least 1 (it is 0)."},
        {4,
         {30.0, 60.0},
         "Tavirel error: The lidar exclusion zone needs a start angle, an end angle and a "
         "radius, or a single 0 for none (it has 2 numbers)."},
    };
    for (const Case& c : cases) {
        odometry::Parameters p = sessionParameters(config);
        p.odometry.lidarColumnStep = c.step;
        p.odometry.lidarExclusionZone = c.zone;
        EXPECT_EQ(test_support::messageOf([&] {
                      odometry::createSession(
                          p, nullptr,
                          sim_tracks::simulatedTrackerFactory(*sequence, trackerConfig(config)));
                  }),
                  c.error);
    }
}

// Keeps the filtered lidar clouds by frame number.
struct LidarSink : odometry::DebugAPI {
    void publishPointCloud(int frame, const util::PointCloud& cloud, const util::ColorBuffer*,
                           bool raw) override {
        if (!raw)
            clouds[frame] = cloud.positions;
    }
    std::map<int, std::vector<Eigen::Vector3f>> clouds;
};

TEST(SessionPointClouds, HesaiSweepsAreCompensatedOverTheFilterTrail) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 4);
    const auto sequence = sim::createSequence(config);
    odometry::Parameters p = sessionParameters(config);
    p.lidars.emplace_back(2, imuToLidar().matrix());
    // A second lidar without calibration: refused, and nothing else lost.
    const int uncalibrated = 0;

    LidarSink sink;
    odometry::DebugAPI* hook = &sink;
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    double nextSweep = 2.6;
    sim_tracks::RunHooks hooks;
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        if (i == 0)
            control.connectDebugAPI(&hook);
        // Each sweep goes in once the IMU has passed its last point.
        if (imu[i].time < nextSweep + 0.1 || nextSweep > 5.5)
            return;
        for (int model : {2, uncalibrated}) {
            sim::LidarSweepConfig sweep;
            sweep.model = model;
            sweep.startTime = nextSweep;
            sweep.seed = 100 + i;
            sweep.dropout = 0.05;
            control.addLidar(std::make_shared<util::LidarSample>(
                sim::simulateLidarSweep(sequence->geometry(), sequence->trajectory(), imuToLidar(),
                                        sweep)
                    .sample));
        }
        nextSweep += 0.2;
    };
    testing::internal::CaptureStderr();
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Tavirel WARN: Missing `imuToLidar` matrix (kind 0). Include it in "
                           "`calibration.json`.\n"),
              std::string::npos);
    EXPECT_EQ(printed.find("Lidar times past current pose time"), std::string::npos);
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(run.sessions, 1);

    // Each cloud is in the camera frame at the pose of its frame step; the true
    // camera pose of that frame takes it back to the room.
    ASSERT_GE(sink.clouds.size(), 12u);
    std::vector<double> d;
    for (const auto& entry : sink.clouds) {
        const Eigen::Isometry3d worldFromCamera =
            sequence->frameTruth(entry.first).cameras[0].worldFromCamera;
        for (const Eigen::Vector3f& q : entry.second)
            d.push_back(
                sim::distanceToScene(sequence->geometry(), worldFromCamera * q.cast<double>()));
    }
    std::sort(d.begin(), d.end());
    ASSERT_GT(d.size(), 12u * 1000u);
    // The filter's poses are a few millimetres off over a sweep; the frame step
    // is up to one IMU sample from the capture time.
    EXPECT_LT(d[d.size() / 2], 0.01);
    EXPECT_LT(d[d.size() * 95 / 100], 0.04);
}

// With every-frame point clouds each output carries the tracks of its frame
// that have stereo depth, as world points: seen at their own pixels from the
// output's camera pose, and on the scene once the estimate is put onto the
// truth. Without the switch the outputs carry only the few points the visual
// update triangulated.
TEST(SessionPointClouds, EveryFramePointCloudsPutTheFramesTracksIntoTheOutputs) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 4);
    const auto sequence = sim::createSequence(config);
    const sim::CameraConfig& camera = config.cameras[0];
    sim_tracks::RunHooks hooks;
    hooks.endTime = 4.0;
    const auto tracking = [](const sim_tracks::RunResult& run) {
        std::vector<const sim_tracks::RunOutput*> outputs;
        for (const sim_tracks::RunOutput& o : run.outputs) {
            if (o.label == kLabelTracking)
                outputs.push_back(&o);
        }
        return outputs;
    };
    odometry::Parameters p = sessionParameters(config);
    const sim_tracks::RunResult off =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    p.odometry.everyFramePointClouds = true;
    const sim_tracks::RunResult on =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    const auto offOutputs = tracking(off);
    const auto onOutputs = tracking(on);
    ASSERT_GT(offOutputs.size(), 20u);
    ASSERT_GT(onOutputs.size(), 20u);
    std::size_t offPoints = 0;
    for (const sim_tracks::RunOutput* o : offOutputs)
        offPoints += o->points.size();
    EXPECT_LT(offPoints, offOutputs.size() * 10);

    std::vector<bench::PosePair> pairs;
    for (const sim_tracks::RunOutput* o : onOutputs) {
        const double t = o->time - config.timeOffset;
        const sim::TrajectorySample truth = sequence->trajectory().evaluate(t);
        bench::PosePair pair;
        pair.estimate.time = pair.truth.time = t;
        pair.estimate.position = o->position;
        pair.estimate.orientation = o->orientation;
        pair.truth.position = truth.position;
        pair.truth.orientation = truth.orientation;
        pairs.push_back(pair);
    }
    const Eigen::Isometry3d a = bench::alignTrajectories(pairs, bench::Alignment::YawTranslation);
    std::vector<double> pixelErrors, sceneDistances;
    for (const sim_tracks::RunOutput* o : onOutputs) {
        SCOPED_TRACE(o->tag);
        // A 320 x 240 view of the room holds far more tracks with depth than
        // the visual update triangulates in a frame.
        EXPECT_GE(o->points.size(), 40u);
        Eigen::Isometry3d worldFromImu = Eigen::Isometry3d::Identity();
        worldFromImu.linear() = o->orientation.toRotationMatrix();
        worldFromImu.translation() = o->position;
        const Eigen::Isometry3d cameraFromWorld = camera.imuToCamera * worldFromImu.inverse();
        for (const odometry::PointFeature& point : o->points) {
            EXPECT_EQ(point.status, 1);
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera.model.project(cameraFromWorld * point.position, pixel));
            pixelErrors.push_back((pixel - point.pixel.cast<double>()).norm());
            sceneDistances.push_back(
                sim::distanceToScene(sequence->geometry(), a * point.position));
        }
    }
    std::sort(pixelErrors.begin(), pixelErrors.end());
    std::sort(sceneDistances.begin(), sceneDistances.end());
    // Pixels: the tracker double's noise on both views of a stereo pair
    // moves the depth, and with it the reprojection.
    EXPECT_LT(pixelErrors[pixelErrors.size() / 2], 1.0);
    EXPECT_LT(pixelErrors[pixelErrors.size() * 95 / 100], 3.0);
    // Metres: stereo depth over a 10 cm baseline at a few metres.
    EXPECT_LT(sceneDistances[sceneDistances.size() / 2], 0.1);
}

}  // namespace
