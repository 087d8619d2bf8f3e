// The map optimisation driver over a bundle adjuster that records its calls:
// which adjustment each mode runs, where local adjustments are centred, the
// map-point priority and the history it keeps.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/sync_slam_base.hpp"
#include "slam/sync_slam_checks.hpp"
#include "tests/support/expect_error.hpp"
#include "util/error.hpp"

namespace {

// Records each adjustment; asks the score of every map point of the map (as
// the real adjuster does for the points of its slice); reports the points
// listed in `fixedPoints` as fixed.
class RecordingBundleAdjuster : public slam::BundleAdjuster {
public:
    struct Call {
        std::string mode;
        int centre = -2;
    };

    int localBundleAdjustment(slam::Map& map, int minFreeKeyFrameId,
                              const ScoreFunction& score) override {
        calls.push_back({"local", minFreeKeyFrameId});
        scoreAll(map, score);
        return status;
    }
    int vioBundleAdjustment(slam::Map& map, const std::vector<int>&,
                            const ScoreFunction& score) override {
        calls.push_back({"vio"});
        scoreAll(map, score);
        return status;
    }
    int globalBundleAdjustment(slam::Map&) override {
        calls.push_back({"global"});
        return status;
    }
    int loopClosureBundleAdjustment(slam::Map&, const int& id) override {
        calls.push_back({"loop", id});
        return status;
    }
    void disableGlobalAnchor() override {}
    bool hasMapPoint(int) const override { return false; }
    bool isMapPointFixed(int id) const override {
        for (const int f : fixedPoints)
            if (f == id)
                return true;
        return false;
    }
    bool hasKeyFrame(int) const override { return false; }
    bool isKeyFrameFixed(int) const override { return false; }
    bool isAnchorKeyFrame(int) const override { return false; }
    void setOwnerName(const std::string&) override {}
    slam::MapOptimizer& mapOptimizer() override { return *optimizer; }
    const slam::MapSlice& prepareGlobalBundleAdjustment(slam::Map&) override { return slice; }

    void scoreAll(slam::Map& map, const ScoreFunction& score) {
        slam::MapSlice::Builder builder;
        builder.reset(map).addAllKeyFrames(false);
        scores.clear();
        for (const auto& entry : map.mapPoints())
            if (pointsToScore.empty() || pointsToScore.count(entry.first) != 0)
                scores[entry.first] = score(entry.first, builder);
    }

    std::vector<Call> calls;
    int status = 0;
    std::vector<int> fixedPoints;
    std::set<int> pointsToScore;
    std::map<int, float> scores;
    std::unique_ptr<slam::MapOptimizer> optimizer =
        slam::createMapOptimizer(odometry::Parameters(), 2);
    slam::MapSlice slice;
};

class TestDriver : public slam::SyncSlamBase {
public:
    explicit TestDriver(const odometry::Parameters& parameters)
        : slam::SyncSlamBase("test", parameters, nullptr,
                             [](const odometry::Parameters&) {
                                 return std::make_unique<RecordingBundleAdjuster>();
                             }),
          recorder(dynamic_cast<RecordingBundleAdjuster*>(bundleAdjuster.get())) {}

    int optimize(int mode, const slam::KeyFrame* loop = nullptr) {
        MapOptimizationArgs args;
        args.mode = mode;
        args.loopClosureKeyFrame = loop;
        args.keyFrameIds = &fixedIds;
        return optimizeMap(args);
    }

    // A chain of key frames 1..n, each observing map point 100 + its id and
    // map point 100 (seen by all), key frame n also point 200 (new).
    void makeChain(int n) {
        for (int id = 1; id <= n; ++id) {
            slam::KeyFrame& k = map->addKeyFrame(id);
            if (id > 1)
                map->setPreviousKeyFrame(id, id - 1);
            (void)k;
            for (const int point : {100 + id, 100}) {
                if (!map->hasMapPoint(point))
                    map->addMapPoint(point);
                map->addObservation(id, point).keyPoints.push_back({0, 1, 1});
            }
        }
        map->addMapPoint(200);
        slam::MapPointObservation& o = map->addObservation(n, 200);
        o.keyPoints = {{0, 1, 1}, {1, 2, 2}};
    }

    RecordingBundleAdjuster* recorder;
    std::vector<int> fixedIds;
    using slam::SyncSlamBase::localCentre;
    using slam::SyncSlamBase::map;
    using slam::SyncSlamBase::mapPointHistory;
    using slam::SyncSlamBase::optimizationCount;
};

TEST(SyncSlamBase, ModesRunTheirAdjustments) {
    struct Case {
        const char* what;
        bool local;
        bool globalOnly;
        int mode;
        int status;
        const char* call;  // nothing for none
    };
    const Case cases[] = {
        {"local off", false, false, 0, 1, ""},
        {"local on", true, false, 0, 0, "local"},
        {"global instead of local", true, true, 0, 0, "global"},
        {"global", false, false, 1, 0, "global"},
        {"VIO window", false, false, 2, 0, "vio"},
        {"loop closure", false, false, 3, 0, "loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters p;
        p.slam.localBundleAdjustment = c.local;
        p.slam.globalBundleAdjustmentOnly = c.globalOnly;
        TestDriver driver(p);
        driver.makeChain(3);
        EXPECT_EQ(driver.optimize(c.mode, &driver.map->getKeyFrame(2, false)), c.status);
        EXPECT_EQ(driver.optimizationCount, 1);
        if (c.call[0] == '\0') {
            EXPECT_TRUE(driver.recorder->calls.empty());
        } else {
            ASSERT_EQ(driver.recorder->calls.size(), 1u);
            EXPECT_EQ(driver.recorder->calls[0].mode, c.call);
            if (c.mode == 3) {
                EXPECT_EQ(driver.recorder->calls[0].centre, 2);
            }
        }
    }
}

TEST(SyncSlamBase, UnknownModeFailsWith224) {
    TestDriver driver{odometry::Parameters()};
    EXPECT_EQ(test_support::messageOf([&] { driver.optimize(4); }),
              "Tavirel error: x:" + std::to_string(slam::kCheckMapOptimizationMode));
    EXPECT_EQ(slam::kCheckMapOptimizationMode, 224);
}

TEST(SyncSlamBase, LocalCentre) {
    odometry::Parameters p;
    p.slam.localBundleAdjustment = true;
    {
        SCOPED_TRACE("repeat limit 0: always the newest");
        TestDriver driver(p);
        driver.makeChain(6);
        for (int i = 0; i < 3; ++i)
            driver.optimize(0);
        for (const auto& call : driver.recorder->calls)
            EXPECT_EQ(call.centre, -1);
    }
    {
        SCOPED_TRACE("repeat limit 2: a centre is reused twice, then moves on");
        p.slam.localBundleAdjustmentCenterRepeatLimit = 2;
        TestDriver driver(p);
        driver.makeChain(3);
        std::vector<int> centres;
        for (int next = 4; next <= 9; ++next) {
            driver.optimize(0);
            centres.push_back(driver.recorder->calls.back().centre);
            driver.map->addKeyFrame(next);
            driver.map->setPreviousKeyFrame(next, next - 1);
        }
        // The centre is the oldest free key frame: first the start of the
        // chain (1), kept while the key frame after it is reached within the
        // repeat limit (1 again), then the next one (2, twice); once four
        // key frames lie between the newest and the centre, the search depth
        // moves it up (3, then 4).
        const std::vector<int> expected = {1, 1, 2, 2, 3, 4};
        EXPECT_EQ(centres, expected);
    }
}

TEST(SyncSlamBase, PriorityAndHistory) {
    TestDriver driver{odometry::Parameters()};
    driver.makeChain(3);
    driver.recorder->fixedPoints = {101, 100};
    driver.optimize(2);
    const auto& scores = driver.recorder->scores;
    // Point 200: seen by the newest key frame, two key-point references,
    // never recorded, one observer.
    EXPECT_GE(scores.at(200), 101000.0f);
    EXPECT_FLOAT_EQ(scores.at(200), 100000 + 20000 + 1000 + 10);
    // Point 101: one reference, one old observer.
    EXPECT_FLOAT_EQ(scores.at(101), 10000 + 1000 + 10);
    // Fixed points asked about are recorded at the current count.
    EXPECT_EQ(driver.mapPointHistory.size(), 2u);
    EXPECT_EQ(driver.mapPointHistory.at(100), 1);

    // Recorded at the current count: 100000 and the other terms, no bonus.
    driver.recorder->fixedPoints.clear();
    driver.optimize(2);
    EXPECT_FLOAT_EQ(driver.recorder->scores.at(100), 100000 + 10000 + 10 * 3 + 1);

    // Only ids asked about in the last optimisation stay in the history.
    driver.recorder->pointsToScore = {101};
    driver.optimize(2);
    EXPECT_EQ(driver.mapPointHistory.size(), 1u);
    EXPECT_EQ(driver.mapPointHistory.count(101), 1u);
    EXPECT_EQ(driver.optimizationCount, 3);

    // A failed adjustment leaves the history as it was.
    driver.recorder->status = 2;
    driver.recorder->pointsToScore = {102};
    driver.optimize(2);
    EXPECT_EQ(driver.mapPointHistory.count(101), 1u);
}

}  // namespace
