// The odometry on simulated RGB-D recordings, replayed as a host plays them:
// colour camera 0 with aligned 16-bit depth. The depth image is the colour
// camera's own view, so the pair has no baseline; the features' depth must
// still reach the filter, and the walk must track through with metric scale.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace {

// At rest for 1 s, then a walk round the room; 320 x 240 colour at 30 Hz with
// depth of 1.5 mm noise at 1 m and dropouts at grazing angles.
std::unique_ptr<sim::Sequence> roomWalk(std::uint64_t seed, double duration) {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = duration;
    c.trajectory.stationaryPeriods = {{0.0, 1.0}};
    c.trajectory.seed = seed;
    c.imu.rate = 200.0;
    c.imu.seed = seed;
    c.cameras = sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240));
    c.frameRate = 30.0;
    c.scene = sim::sceneConfig(sim::SceneKind::Room, seed);
    c.features.landmarkCount = 0;
    c.seed = seed;
    return sim::createSequence(c);
}

struct WalkCase {
    std::uint64_t seed;
    double duration;
};

class RgbdOdometryReplay : public testing::TestWithParam<WalkCase> {};

TEST_P(RgbdOdometryReplay, TracksTheWalkThroughWithDepth) {
    const WalkCase walk = GetParam();
    const auto sequence = roomWalk(walk.seed, walk.duration);
    test_support::TempDir dir;
    const std::string folder = dir.file("rgbd");
    sim::RecordingOptions options;
    options.rgbd = true;
    options.renderThreads = 2;
    options.depth.noiseAtOneMetre = 0.0015;
    options.depth.dropoutAngle = 80.0;
    options.depth.seed = walk.seed;
    sim::writeRecording(*sequence, folder, options);

    const bench::Recording recording = bench::readRecording(folder);
    bench::ReplayRunnerOptions replay;
    replay.ignoreFolderConfiguration = true;
    replay.extraConfiguration = "useStereo: true\n";
    const bench::RunResult result = bench::createReplayRunner(replay)->run(recording);

    std::vector<bench::TimedPose> estimate;
    int tracking = 0, lost = 0;
    for (const bench::RunOutput& o : result.outputs) {
        estimate.push_back(o.pose);
        tracking += o.status == tavirel::TrackingStatus::TRACKING;
        lost += o.status == tavirel::TrackingStatus::LOST_TRACKING;
    }
    const int frameSets = static_cast<int>(recording.frameTimes.size());
    ASSERT_GE(estimate.size(), 2u);
    const bench::TrajectoryErrors e = bench::evaluateTrajectory(estimate, recording.groundTruth);
    std::printf(
        "[ figures  ] seed %llu: %d TRACKING and %d LOST outputs of %d frame sets; ATE %.3f m "
        "over %.2f m of path, final drift %.3f m\n",
        static_cast<unsigned long long>(walk.seed), tracking, lost, frameSets,
        e.ateYawTranslation.rmse, e.pathLength, e.drift.position);

    // Tracked from the first second's rest to the end of the walk.
    EXPECT_EQ(lost, 0);
    EXPECT_GT(tracking, frameSets * 3 / 4);
    // The walk covers metres; with the depth's scale the error stays at
    // centimetres.
    EXPECT_GT(e.pathLength, 0.5);
    EXPECT_LT(e.ateYawTranslation.rmse, 0.05);
    EXPECT_LT(e.drift.position, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Walks, RgbdOdometryReplay,
                         testing::Values(WalkCase{3, 6.5}, WalkCase{7, 6.5}),
                         [](const testing::TestParamInfo<WalkCase>& info) {
                             return "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
