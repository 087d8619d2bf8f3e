// The SLAM side of the optimisation path, fed map updates as the back end
// sends them: merged, thinned and answered on a steady sequence; its own map
// points numbered apart from the VIO side's and a loop closed on the second
// lap of a walk around a room; the shut-down's final passes, map file and
// debug JSON, and the saved map a failed final adjustment does not write;
// and the features the path refuses.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aft/map_maintenance_checks.hpp"
#include "aft/sync_slam.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_file.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/aft_maintenance/forwarding_bundle_adjuster.hpp"
#include "tests/aft_maintenance/slam_side_scene.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using slam::VariableId;

// The real bundle adjuster on the system's solver, counting the global
// adjustments and optionally failing them without running them.
class CountingBundleAdjuster : public aft_test::ForwardingBundleAdjuster {
public:
    CountingBundleAdjuster(const odometry::Parameters& p, int& globalCount, bool failGlobal)
        : ForwardingBundleAdjuster(p), globalCount(globalCount), failGlobal(failGlobal) {}

    int globalBundleAdjustment(slam::Map& m) override {
        ++globalCount;
        if (failGlobal)
            return kFailed;
        return ForwardingBundleAdjuster::globalBundleAdjustment(m);
    }

private:
    int& globalCount;
    const bool failGlobal;
};

aft::SyncSlamParts countingParts(int& globalCount, bool failGlobal) {
    aft::SyncSlamParts parts;
    parts.bundleAdjuster = [&globalCount, failGlobal](const odometry::Parameters& p) {
        return std::make_unique<CountingBundleAdjuster>(p, globalCount, failGlobal);
    };
    return parts;
}

// The steady sequence's updates as messages: the update the fixture merged,
// now handed to the SLAM side instead, with the newest key frame shared.
class SteadyMessages {
public:
    explicit SteadyMessages(int keyFrames) : source(keyFrames) {}

    bool next(aft::VioToSlamMessage& message, int frames = 8) {
        const int newest = std::min(lastSent + frames, source.keyFrameCount());
        if (newest <= lastSent)
            return false;
        slam::MapSlice::Builder builder;
        slam::MapSlice slice;
        builder.reset(*source.source.map).addCameras(false);
        for (int id = newest; id >= std::max(1, lastSent); --id)
            builder.addKeyFrame(id);
        for (int id = newest; id > lastSent; --id)
            builder.addObservedMapPoints(id);
        builder.build(slice);
        if (!message.mapUpdate)
            message.mapUpdate = slam::createMap();
        slam::MapSlice::copySubMap(slice, *source.source.map, *message.mapUpdate);
        message.sharedVariables.clear();
        message.sharedVariables.insert({VariableId::kKeyFrame, newest});
        message.frameSet = nullptr;
        lastSent = newest;
        return true;
    }

    slam_side::SteadySequence source;
    int lastSent = 0;
};

TEST(AftSyncSlam, ASteadySequenceIsMergedThinnedAndAnswered) {
    const odometry::Parameters p;
    auto side = aft::createSyncSlam(p, nullptr);
    SteadyMessages messages(96);
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    int steps = 0;
    while (messages.next(message)) {
        ++steps;
        SCOPED_TRACE("step " + std::to_string(steps));
        response.failed = true;
        side->process(message, response);
        ASSERT_FALSE(response.failed);
        const slam::Map& map = aft::syncSlamMap(*side);
        // Every new key frame arrived; the newest is shared next and sent back.
        ASSERT_EQ(map.keyFramesReversed().begin()->first, messages.lastSent);
        ASSERT_FALSE(response.variables.empty());
        EXPECT_EQ(response.variables.back(),
                  (VariableId{VariableId::kKeyFrame, messages.lastSent}));
        ASSERT_NE(response.map, nullptr);
        for (const VariableId& v : response.variables)
            EXPECT_NE(response.map->findKeyFrame(v.id, false), nullptr) << v.id;
    }
    ASSERT_EQ(steps, 12);
    // The old part of the chain is thinned to one key frame per merge
    // interval, linked by VIO factors; only the newest frames stay dense.
    const slam::Map& map = aft::syncSlamMap(*side);
    EXPECT_LT(map.keyFrameCount(), 96u / 2);
    int vioFactors = 0;
    for (const auto& entry : map.keyFrames())
        if (entry.second.previous != nullptr) {
            const int previous = entry.second.previous->id;
            ASSERT_TRUE(map.hasOdometryLink(previous, entry.first)) << entry.first;
            const slam::OdometryLink* link = &map.getOdometryLink(previous, entry.first);
            vioFactors += link->kind() == slam::OdometryLink::kVioFactor;
        }
    EXPECT_GT(vioFactors, 10);
}

TEST(AftSyncSlam, AnEmptySharedSetIsMergedButNeitherThinnedNorAnswered) {
    auto side = aft::createSyncSlam(odometry::Parameters(), nullptr);
    SteadyMessages messages(40);
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    while (messages.next(message)) {
        message.sharedVariables.clear();
        response.variables.push_back({VariableId::kKeyFrame, 1});
        side->process(message, response);
        EXPECT_FALSE(response.failed);
        EXPECT_TRUE(response.variables.empty());
    }
    EXPECT_EQ(aft::syncSlamMap(*side).keyFrameCount(), 40u);
}

// Depth of the map point in the key frame's first camera that observes it.
double depthIn(const slam::Map& map, int keyFrameId, int mapPointId) {
    const slam::MapPointObservation& o = map.getObservation(keyFrameId, mapPointId);
    const slam::Camera& camera = map.getCamera(o.keyPoints.front().cameraId);
    return util::SE3::transformPoint(
               util::SE3::compose(camera.pose,
                                  util::SE3::inverse(map.getKeyFrame(keyFrameId, false).pose)),
               map.getMapPoint(mapPointId).position)
        .z();
}

// A map point whose estimate lies behind the cameras that see it (the SLAM
// map keeps the first estimate it got) would make every adjustment over it
// infinite; those observations go and the steps still answer.
TEST(AftSyncSlam, ObservationsFromBehindTheCameraAreDroppedAndTheStepsStillAnswer) {
    auto side = aft::createSyncSlam(odometry::Parameters(), nullptr);
    SteadyMessages messages(48);
    slam::Map& source = *messages.source.source.map;
    const int seenFrom = 20;
    const util::SE3 cameraToWorld = util::SE3::compose(
        source.getKeyFrame(seenFrom, false).pose, util::SE3::inverse(source.getCamera(0).pose));
    std::vector<int> moved;
    for (const int id : source.observedMapPointIds(seenFrom)) {
        if (moved.size() == 3)
            break;
        source.getMapPoint(id).position = util::SE3::transformPoint(
            cameraToWorld, Eigen::Vector3d(0.1 * static_cast<double>(moved.size()), 0, -2));
        moved.push_back(id);
    }
    ASSERT_EQ(moved.size(), 3u);
    for (const int id : moved)
        for (const int k : source.observingKeyFrames(id))
            ASSERT_LT(depthIn(source, k, id), 0) << "point " << id << " key frame " << k;

    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    int steps = 0;
    while (messages.next(message)) {
        side->process(message, response);
        EXPECT_FALSE(response.failed) << "step " << ++steps;
    }
    const slam::Map& map = aft::syncSlamMap(*side);
    for (const int id : moved) {
        if (!map.hasMapPoint(id))
            continue;
        for (const int k : map.observingKeyFrames(id))
            EXPECT_GT(depthIn(map, k, id), 0) << "point " << id << " key frame " << k;
    }
}

TEST(AftSyncSlam, ConstructionRefusesWhatThePathDoesNotSupport) {
    struct Case {
        const char* what;
        void (*configure)(odometry::Parameters&);
        int check;
    };
    const Case cases[] = {
        {"landmarks", [](odometry::Parameters& p) { p.slam.useLandmarks = true; }, 86},
        {"a map to load", [](odometry::Parameters& p) { p.slam.mapLoadPath = "map.bin"; }, 87},
        {"ICP", [](odometry::Parameters& p) { p.slam.icpEnabled = true; }, 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters p;
        c.configure(p);
        EXPECT_EQ(test_support::messageOf([&] { aft::createSyncSlam(p, nullptr); }),
                  "Tavirel error: x:" + std::to_string(c.check));
    }
    EXPECT_NE(aft::createSyncSlam(odometry::Parameters(), nullptr), nullptr);
}

std::size_t lineCount(const std::string& text) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines += !line.empty();
    return lines;
}

struct ShutDown {
    int globalAdjustments = 0;
    std::size_t keyFrames = 0;
    std::string errors;
};

ShutDown shutDownAfterSteadySequence(const odometry::Parameters& p, bool failGlobal) {
    ShutDown out;
    testing::internal::CaptureStderr();
    {
        auto side =
            aft::createSyncSlam(p, nullptr, countingParts(out.globalAdjustments, failGlobal));
        SteadyMessages messages(48);
        aft::VioToSlamMessage message;
        aft::SlamToVioResponse response;
        while (messages.next(message))
            side->process(message, response);
        out.keyFrames = aft::syncSlamMap(*side).keyFrameCount();
    }
    out.errors = testing::internal::GetCapturedStderr();
    return out;
}

TEST(AftSyncSlam, ShutDownRunsTheFinalPassesThenSavesTheMapAndItsDebugJson) {
    test_support::TempDir dir;
    odometry::Parameters p;
    p.slam.finalPasses = true;
    p.slam.finalPassCount = 3;
    p.slam.mapSavePath = dir.file("map.bin");
    p.slam.debugMapJsonPath = dir.file("map.jsonl");
    const ShutDown run = shutDownAfterSteadySequence(p, false);
    EXPECT_EQ(run.globalAdjustments, 3);
    EXPECT_EQ(run.errors.find("Tavirel ERROR"), std::string::npos) << run.errors;

    std::unique_ptr<slam::Map> saved = slam::createMap();
    slam::loadMap(*saved, p.slam.mapSavePath, false);
    EXPECT_EQ(saved->keyFrameCount(), run.keyFrames);
    const std::string json = test_support::readFile(p.slam.debugMapJsonPath);
    EXPECT_EQ(lineCount(json), run.keyFrames);
    std::istringstream in(json);
    std::string first;
    std::getline(in, first);
    const nlohmann::json record = nlohmann::json::parse(first);
    EXPECT_TRUE(record.contains("position"));
    EXPECT_EQ(record["id"].get<int>(), saved->keyFrames().begin()->first);
}

TEST(AftSyncSlam, WithoutTheFinalPassesSwitchNoFinalAdjustmentRuns) {
    test_support::TempDir dir;
    odometry::Parameters p;
    p.slam.finalPassCount = 3;
    p.slam.mapSavePath = dir.file("map.bin");
    const ShutDown run = shutDownAfterSteadySequence(p, false);
    EXPECT_EQ(run.globalAdjustments, 0);
    std::unique_ptr<slam::Map> saved = slam::createMap();
    slam::loadMap(*saved, p.slam.mapSavePath, false);
    EXPECT_EQ(saved->keyFrameCount(), run.keyFrames);
}

TEST(AftSyncSlam, AFailedFinalAdjustmentSavesNothing) {
    test_support::TempDir dir;
    odometry::Parameters p;
    p.slam.finalPasses = true;
    p.slam.finalPassCount = 3;
    p.slam.mapSavePath = dir.file("map.bin");
    p.slam.debugMapJsonPath = dir.file("map.jsonl");
    const ShutDown run = shutDownAfterSteadySequence(p, true);
    // The first failure ends the passes.
    EXPECT_EQ(run.globalAdjustments, 1);
    EXPECT_EQ(run.errors, "Tavirel ERROR: final BA failed, skipping serialization\n");
    EXPECT_FALSE(std::ifstream(p.slam.mapSavePath).good());
    EXPECT_FALSE(std::ifstream(p.slam.debugMapJsonPath).good());
}

TEST(AftSyncSlam, AShutDownStepThatFailsIsReportedAndTheNextStillRuns) {
    test_support::TempDir dir;
    odometry::Parameters p;
    // A folder that does not exist: the map cannot be written.
    p.slam.mapSavePath = dir.file("missing/map.bin");
    p.slam.debugMapJsonPath = dir.file("map.jsonl");
    const ShutDown run = shutDownAfterSteadySequence(p, false);
    EXPECT_EQ(run.errors.rfind("Tavirel ERROR: failed to open ", 0), 0u) << run.errors;
    EXPECT_EQ(lineCount(test_support::readFile(p.slam.debugMapJsonPath)), run.keyFrames);
}

}  // namespace
