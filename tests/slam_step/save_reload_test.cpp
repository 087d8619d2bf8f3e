// A map saved by the synchronous SLAM step at shut-down, loaded by a second
// step in fixed-map mode and used to relocalise a second walk through the
// same room.
//
// Frames: the first walk's odometry is the truth (no drift, and
// SyntheticLoop puts the odometry's world on the room when odometryFrame is
// the identity), and the step builds its map from the odometry's poses, so
// the map it saves is in room coordinates; the truth of any later walk, in
// room coordinates, is then the truth in that map. The second walk starts
// where the map has not seen the wall, between the first walk's key frames,
// and its odometry lives in a world of its own (turned 30 degrees about the
// vertical and shifted) that drifts, so only relocalisation against the
// loaded map can put its key frames at the truth.
//
// The second walk runs on the first one's clock, once 100 s later and once
// from the same start: re-recognition leaves out key frames within
// slam.reRecognitionMinTimeGap of the query, but a loaded key frame's time
// is another session's, so an overlapping clock must not hide the map.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "slam/sync_slam.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"
#include "util/se3.hpp"

namespace {

using slam_harness::SyntheticLoop;
using slam_harness::SyntheticLoopOptions;

constexpr int kKeyFramesPerLap = 40;
// The first walk maps half the lap: its key frames stand from 0 to 171
// degrees, and shut-down removes the three newest, so that the map keeps
// those from 0 to 144.
constexpr int kFirstInputs = 20;
// Where the second walk starts, in key-frame spacings of the first: at 200
// degrees, facing wall the map has not seen, and never at a key frame of the
// first walk.
constexpr double kSecondStart = 22.3;
// The second walk's input that first stands past the first walk's start.
const int kSecondAtFirstStart = static_cast<int>(std::ceil(kKeyFramesPerLap - kSecondStart));

SyntheticLoopOptions firstWalk() {
    SyntheticLoopOptions o;
    o.keyFramesPerLap = kKeyFramesPerLap;
    o.laps = 1;
    o.wallPoints = 1500;
    o.yawDrift = 0;
    o.positionDrift = 0;
    return o;
}

SyntheticLoopOptions secondWalk(double timeOffset) {
    SyntheticLoopOptions o = firstWalk();
    o.startAngle = 2 * M_PI * kSecondStart / kKeyFramesPerLap;
    o.odometryFrame =
        util::SE3(Eigen::Vector3d(0.7, -0.4, 0.1),
                  Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ())));
    o.yawDrift = 5e-4;
    o.positionDrift = 2e-3;
    o.timeOffset = timeOffset;
    return o;
}

// One step through the first `count` inputs of the walk, destroyed at the
// end; the results in input order.
std::vector<slam::Slam::Result> walk(const odometry::Parameters& parameters,
                                     const SyntheticLoop& loop, int count) {
    const auto first = loop.input(0);
    std::unique_ptr<slam::SyncSlam> step =
        slam::createSyncSlam(parameters, *first, nullptr, nullptr);
    std::vector<slam::Slam::Result> results(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        step->process(i == 0 ? *first : *loop.input(i), results[static_cast<std::size_t>(i)]);
    return results;
}

struct PoseError {
    double metres = 0;
    double degrees = 0;
};

// A result's key frame (world-to-camera in the map) against the truth
// (camera-to-room, the map's frame).
PoseError errorOf(const slam::SlamKeyFramePose& keyFrame, const util::SE3& truth) {
    const util::SE3 pose = util::SE3::inverse(util::SE3::fromMatrix(keyFrame.pose));
    PoseError e;
    e.metres = (pose.translation - truth.translation).norm();
    e.degrees = truth.rotation.angularDistance(pose.rotation) * 180 / M_PI;
    return e;
}

class SaveReload : public ::testing::Test {
protected:
    // The first walk maps the room once for all cases; its step saves the
    // map when it goes away.
    static void SetUpTestSuite() {
        dir = new test_support::TempDir();
        odometry::Parameters parameters = SyntheticLoop::parameters();
        parameters.slam.mapSavePath = mapPath();
        walk(parameters, SyntheticLoop(firstWalk()), kFirstInputs);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string mapPath() { return dir->file("map.bin"); }

    static odometry::Parameters loading(const std::string& path) {
        odometry::Parameters parameters = SyntheticLoop::parameters();
        parameters.slam.mapLoadPath = path;
        parameters.slam.fixedMap = true;
        return parameters;
    }

    static void secondWalkRelocalises(double timeOffset);

    static test_support::TempDir* dir;
};

test_support::TempDir* SaveReload::dir = nullptr;

TEST_F(SaveReload, SecondWalkRelocalisesInTheLoadedMapAndStaysAtTheTruth) {
    for (const double timeOffset : {100.0, 0.0}) {
        SCOPED_TRACE(timeOffset);
        secondWalkRelocalises(timeOffset);
    }
}

void SaveReload::secondWalkRelocalises(double timeOffset) {
    const SyntheticLoop loop(secondWalk(timeOffset));
    const odometry::Parameters parameters = loading(mapPath());
    const std::vector<slam::Slam::Result> results = walk(parameters, loop, loop.inputCount());

    // Facing unmapped wall the step is lost: each result describes the
    // discarded candidate alone. It finds its place once the view comes
    // round to the mapped wall, before the walk passes the first walk's
    // start.
    std::size_t first = 0;
    for (; first < results.size() && !results[first].localized; ++first) {
        EXPECT_EQ(results[first].keyFrames.size(), 1u) << first;
        EXPECT_TRUE(results[first].mapPoints.empty()) << first;
    }
    ASSERT_GE(first, 1u) << "localised facing wall the map has not seen";
    ASSERT_LE(first, static_cast<std::size_t>(kSecondAtFirstStart)) << "never relocalised";

    // From then on a result counts when it says it is localised and its key
    // frame is where the truth has it, within 2 cm and 0.2 degrees. The
    // odometry alone is more than a metre and 30 degrees off.
    int good = 0;
    double worst = 0, sum = 0;
    for (std::size_t i = first; i < results.size(); ++i) {
        const slam::Slam::Result& r = results[i];
        ASSERT_FALSE(r.keyFrames.empty()) << i;
        EXPECT_EQ(r.keyFrames[0].frameNumber, loop.input(static_cast<int>(i))->frameNumber) << i;
        const PoseError e = errorOf(r.keyFrames[0], loop.truth(static_cast<int>(i)));
        worst = std::max(worst, e.metres);
        sum += e.metres;
        good += r.localized && e.metres < 0.02 && e.degrees < 0.2;
    }
    const std::size_t after = results.size() - first;
    const double share = static_cast<double>(good) / static_cast<double>(after);
    const PoseError atRelocalisation =
        errorOf(results[first].keyFrames[0], loop.truth(static_cast<int>(first)));
    std::cout << "second walk " << timeOffset << " s after the first: relocalised at input "
              << first << " (" << 100 * atRelocalisation.metres << " cm, "
              << atRelocalisation.degrees << " degrees off); " << good << " of " << after
              << " results from then on localised at the truth (share " << share << "), mean error "
              << 100 * sum / static_cast<double>(after) << " cm, worst " << 100 * worst << " cm\n";
    EXPECT_GE(share, 0.9);
}

struct StoredMap {
    std::vector<int> keyFrameIds;
    std::size_t mapPoints = 0;
};

StoredMap readStoredMap(const std::string& path) {
    std::unique_ptr<slam::Map> map = slam::createMap();
    slam::loadMap(*map, path, false);
    StoredMap stored;
    for (const auto& entry : map->keyFrames())
        stored.keyFrameIds.push_back(entry.first);
    stored.mapPoints = map->mapPointCount();
    return stored;
}

// A fixed map that a session loads and saves again comes out with every key
// frame it went in with, whether the session found its place in it (and
// committed key frames of its own) or never did; a second round keeps it too.
TEST_F(SaveReload, AFixedMapSavedAgainKeepsEveryKeyFrame) {
    const StoredMap original = readStoredMap(mapPath());
    ASSERT_GE(original.keyFrameIds.size(), 10u);
    const struct {
        const char* name;
        int inputs;  // of the second walk; 0 for all
        bool relocalises;
    } cases[] = {
        {"whole walk", 0, true},
        {"lost throughout", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SyntheticLoop loop(secondWalk(100));
        const int count = c.inputs > 0 ? c.inputs : loop.inputCount();
        std::string loadFrom = mapPath();
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            odometry::Parameters parameters = loading(loadFrom);
            const std::string saveTo =
                dir->file(std::string("again-") + c.name + "-" + std::to_string(round) + ".bin");
            parameters.slam.mapSavePath = saveTo;
            const std::vector<slam::Slam::Result> results = walk(parameters, loop, count);
            bool localized = false;
            for (const slam::Slam::Result& r : results)
                localized = localized || r.localized;
            EXPECT_EQ(localized, c.relocalises);
            const StoredMap again = readStoredMap(saveTo);
            EXPECT_EQ(again.keyFrameIds, original.keyFrameIds);
            EXPECT_GT(again.mapPoints, 0u);
            std::cout << c.name << ", round " << round << ": " << again.keyFrameIds.size()
                      << " key frames (" << original.keyFrameIds.size() << " loaded first), "
                      << again.mapPoints << " map points (" << original.mapPoints << ")\n";
            loadFrom = saveTo;
        }
    }
}

TEST_F(SaveReload, TruncatedMapFileFailsConstruction) {
    const std::string whole = test_support::readFile(mapPath());
    ASSERT_GT(whole.size(), 100u);
    const struct {
        const char* name;
        std::size_t length;
    } cases[] = {
        {"empty", 0},
        {"inside-the-version", 3},
        {"half", whole.size() / 2},
        {"last-byte-missing", whole.size() - 1},
    };
    const SyntheticLoop loop(secondWalk(100));
    const auto first = loop.input(0);
    for (const auto& c : cases) {
        const std::string path =
            dir->write(std::string("cut-") + c.name, whole.substr(0, c.length));
        const odometry::Parameters parameters = loading(path);
        EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                      [&] { slam::createSyncSlam(parameters, *first, nullptr, nullptr); }),
                  "Tavirel error: failed to read map from " + path)
            << c.name;
    }
}

}  // namespace
