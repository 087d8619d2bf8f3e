#ifndef TAVIREL_TESTS_REPLAY_REPLAY_RUN_HPP
#define TAVIREL_TESTS_REPLAY_REPLAY_RUN_HPP

// Helpers of the replay tests that run real recordings through the engine.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"

namespace replay_test {

// What a replay run to its end left behind: the message of what it threw
// (empty when nothing) and everything printed meanwhile.
struct FinishedReplay {
    std::string thrown;
    std::string errors;
};

// Replays `folder` as fast as the engine takes it.
inline FinishedReplay replayToTheEnd(const std::string& folder, tavirel::Vio::Builder vio) {
    FinishedReplay run;
    testing::internal::CaptureStderr();
    try {
        std::unique_ptr<tavirel::Replay> r = tavirel::Replay::builder(folder, vio).build();
        r->setPlaybackSpeed(-1.0);
        r->runReplay();
        r->close();
    } catch (const std::exception& e) {
        run.thrown = e.what();
    }
    run.errors = testing::internal::GetCapturedStderr();
    return run;
}

// The key frames a run's mapper outputs brought, each counted once.
struct KeyFrameCloudCount {
    std::mutex mutex;
    std::set<std::int64_t> seen;
    int keyFrames = 0;
    int withCloud = 0;
    std::size_t points = 0;
};

// Counts the key frames of `o` not seen before and calls
// `visit(keyFrame, cloud)` for each of them that has a cloud, under the
// count's lock.
template <class Visit>
void visitNewKeyFrameClouds(const tavirel::mapping::MapperOutput& o, KeyFrameCloudCount& count,
                            Visit visit) {
    if (!o.map)
        return;
    std::lock_guard<std::mutex> lock(count.mutex);
    for (const auto& entry : o.map->keyFrames) {
        if (!count.seen.insert(entry.first).second)
            continue;
        ++count.keyFrames;
        const auto& cloud = entry.second->pointCloud;
        if (!cloud || cloud->empty())
            continue;
        ++count.withCloud;
        count.points += cloud->size();
        visit(*entry.second, *cloud);
    }
}

// A short walk in the room: at rest for 2 s, then 1.6 s of walking, one
// 320 x 240 camera at 30 Hz. The odometry tracks it throughout as RGB-D.
inline sim::SequenceConfig shortRoomWalk() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 3.6;
    c.trajectory.stationaryPeriods = {{0.0, 2.0}};
    c.trajectory.seed = 3;
    c.imu.rate = 400.0;
    c.imu.seed = 3;
    c.cameras = sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240));
    c.frameRate = 30.0;
    c.scene = sim::sceneConfig(sim::SceneKind::Room, 3);
    c.features.landmarkCount = 0;
    c.seed = 3;
    return c;
}

}  // namespace replay_test

#endif
