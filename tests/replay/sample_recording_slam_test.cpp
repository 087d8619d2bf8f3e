// The bundled sample recording replayed with SLAM on the filter path, as a
// host runs it: once with a mapper callback, once with SLAM switched on by the
// configuration alone. SLAM must actually run (no "not part of this build"
// warning), the mapper outputs must arrive in order and end with the final
// map, and the odometry must still track.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tavirel/vio_output.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct MapperSeen {
    std::int64_t newestKeyFrame = -1;
    std::size_t keyFrames = 0;
    std::vector<std::int64_t> updatedKeyFrames;
    bool finalMap = false;
};

struct SampleRun {
    std::mutex mutex;
    std::vector<tavirel::TrackingStatus> statuses;
    std::vector<MapperSeen> mapper;
    std::string errors;
};

void replaySample(SampleRun& run, bool mapperCallback, const std::string& yaml) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    std::filesystem::copy(test_support::sourceDir() + "/data/sample/recording", folder);

    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    if (mapperCallback) {
        vio =
            vio.setMapperCallback([&run](std::shared_ptr<const tavirel::mapping::MapperOutput> o) {
                MapperSeen seen;
                seen.keyFrames = o->map ? o->map->keyFrames.size() : 0;
                if (o->map && !o->map->keyFrames.empty())
                    seen.newestKeyFrame = o->map->keyFrames.rbegin()->first;
                seen.updatedKeyFrames = o->updatedKeyFrames;
                seen.finalMap = o->finalMap;
                std::lock_guard<std::mutex> lock(run.mutex);
                run.mapper.push_back(std::move(seen));
            });
    }
    testing::internal::CaptureStderr();
    {
        std::unique_ptr<tavirel::Replay> replay = tavirel::Replay::builder(folder, vio).build();
        replay->setOutputCallback([&run](std::shared_ptr<const tavirel::VioOutput> o) {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.statuses.push_back(o->status);
        });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        replay->close();
    }
    run.errors = testing::internal::GetCapturedStderr();
}

void expectTracking(const SampleRun& run) {
    std::size_t tracking = 0;
    for (tavirel::TrackingStatus status : run.statuses)
        tracking += status == tavirel::TrackingStatus::TRACKING;
    EXPECT_GT(tracking, run.statuses.size() / 2)
        << tracking << " of " << run.statuses.size() << " outputs tracking";
}

void expectSlamRan(const SampleRun& run) {
    EXPECT_EQ(run.errors.find("SLAM is not part of this build"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("Tavirel ERROR"), std::string::npos) << run.errors;
}

TEST(SampleRecordingSlam, AMapperCallbackGetsOrderedOutputsEndingWithTheFinalMap) {
    SampleRun run;
    replaySample(run, true, "");
    expectSlamRan(run);
    expectTracking(run);
    ASSERT_GE(run.mapper.size(), 2u);
    std::int64_t newest = -1;
    for (std::size_t i = 0; i < run.mapper.size(); ++i) {
        const MapperSeen& seen = run.mapper[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::is_sorted(seen.updatedKeyFrames.begin(), seen.updatedKeyFrames.end()));
        EXPECT_EQ(seen.finalMap, i + 1 == run.mapper.size());
        // Shut-down removes the newest key frames, so only the outputs before
        // the final one must keep adding.
        if (!seen.finalMap) {
            EXPECT_GE(seen.newestKeyFrame, newest);
            newest = seen.newestKeyFrame;
        }
    }
    EXPECT_GT(run.mapper.back().keyFrames, 0u);
    std::printf(
        "sample recording with a mapper callback: %zu mapper outputs, %zu key frames in "
        "the final map, %zu outputs\n",
        run.mapper.size(), run.mapper.back().keyFrames, run.statuses.size());
}

TEST(SampleRecordingSlam, SlamSwitchedOnByTheConfigurationRunsWithoutACallback) {
    SampleRun run;
    replaySample(run, false, "useSlam: true\n");
    expectSlamRan(run);
    expectTracking(run);
    EXPECT_TRUE(run.mapper.empty());
}

}  // namespace
