// The bundled sample recording replayed on the optimisation path with its
// SLAM side, as a host switches it on by the configuration alone: the SLAM
// side must really run (no word of an odometry left alone), the outputs must
// track, and the map it saves at shut-down must be there. The absolute
// trajectory error is printed beside the optimisation path's without SLAM,
// and must stay near it.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tavirel/vio_output.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace {

struct AftRun {
    std::mutex mutex;
    std::vector<bench::TimedPose> tracking;
    std::size_t outputs = 0;
    std::string errors;
};

void replayAft(const std::string& yaml, AftRun& run) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    std::filesystem::copy(test_support::sourceDir() + "/data/sample/recording", folder);
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    testing::internal::CaptureStderr();
    {
        std::unique_ptr<tavirel::Replay> replay = tavirel::Replay::builder(folder, vio).build();
        replay->setOutputCallback([&run](std::shared_ptr<const tavirel::VioOutput> o) {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.outputs;
            if (o->status != tavirel::TrackingStatus::TRACKING)
                return;
            bench::TimedPose pose;
            pose.time = o->pose.time;
            pose.position = {o->pose.position.x, o->pose.position.y, o->pose.position.z};
            pose.orientation = Eigen::Quaterniond(o->pose.orientation.w, o->pose.orientation.x,
                                                  o->pose.orientation.y, o->pose.orientation.z);
            run.tracking.push_back(pose);
        });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        replay->close();
    }
    run.errors = testing::internal::GetCapturedStderr();
}

bench::AbsoluteError ateOf(const AftRun& run) {
    static const std::vector<bench::TimedPose> truth =
        bench::readRecording(test_support::sourceDir() + "/data/sample/recording").groundTruth;
    const std::vector<bench::PosePair> pairs = bench::associate(run.tracking, truth);
    if (pairs.size() < 2)
        return {};
    return bench::absoluteError(pairs,
                                bench::alignTrajectories(pairs, bench::Alignment::YawTranslation));
}

TEST(SampleRecordingAftSlam, TheSlamSideRunsBesideTheOdometryAndSavesItsMap) {
    test_support::TempDir dir;
    const std::string mapPath = dir.file("map.bin");
    AftRun alone, withSlam;
    replayAft("aftVio: true\nuseSlam: false\n", alone);
    replayAft("aftVio: true\nuseSlam: true\nmapSavePath: \"" + mapPath + "\"\n", withSlam);
    EXPECT_EQ(withSlam.errors.find("alone"), std::string::npos) << withSlam.errors;
    EXPECT_EQ(withSlam.errors.find("Tavirel ERROR"), std::string::npos) << withSlam.errors;
    EXPECT_GT(withSlam.tracking.size(), withSlam.outputs / 2)
        << withSlam.tracking.size() << " of " << withSlam.outputs << " outputs tracking";

    std::unique_ptr<slam::Map> saved = slam::createMap();
    slam::loadMap(*saved, mapPath, false);
    EXPECT_GT(saved->keyFrameCount(), 0u);

    const bench::AbsoluteError a = ateOf(alone), b = ateOf(withSlam);
    // Like with like: the run without SLAM over the times the run with it
    // tracked.
    AftRun aloneAtSameTimes;
    for (const bench::TimedPose& p : alone.tracking)
        for (const bench::TimedPose& q : withSlam.tracking)
            if (std::abs(p.time - q.time) < 1e-6) {
                aloneAtSameTimes.tracking.push_back(p);
                break;
            }
    const bench::AbsoluteError c = ateOf(aloneAtSameTimes);
    std::printf(
        "optimisation path, ATE RMSE (yaw and translation aligned): without SLAM %.4f m over %d "
        "poses (%.4f m over the %d tracked with SLAM), with SLAM %.4f m over %d poses (max %.4f "
        "/ %.4f m); %zu key frames saved\n",
        a.rmse, a.count, c.rmse, c.count, b.rmse, b.count, a.max, b.max, saved->keyFrameCount());
    ASSERT_GT(b.count, 100);
    ASSERT_EQ(c.count, b.count);
    // A SLAM side that only merges and culls (it closes no loop here) must
    // leave the odometry as it is without it: answers that put the window
    // back to the poses it was sent, and held it there, made this 7 times
    // the error without SLAM.
    EXPECT_EQ(b.count, a.count);
    EXPECT_LE(b.rmse, 1.05 * c.rmse);
}

}  // namespace
