// The optimisation-path VIO driver with its SLAM back end, through the
// optimisation path's session on simulated tracks: the SLAM side gets an
// update only every exchange period (after the skipped first ones) and its
// answer is taken on the next such step, a failed SLAM step fails the frame
// that takes its answer, the window holds only the key frames the SLAM side
// corrected, the outputs track as early as without SLAM, and with SLAM off
// no SLAM side exists while the window is still optimised and every frame
// converted. On rendered images
// the SLAM side makes map points of its own, numbered apart from the VIO
// side's, and searches for a loop on every update of a walk of one and a
// half laps (the stages it reaches are printed).

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/sync_vio.hpp"
#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/aft_maintenance/forwarding_bundle_adjuster.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim_tracks/simulated_run.hpp"

namespace {

constexpr int kFirstSlamMapPointId = 1000000000;
constexpr int kLabelLost = 3;

struct Record {
    std::mutex mutex;
    // Frames converted so far (the driver's steps).
    int frames = 0;
    std::vector<int> labels;
    // The step (1-based) during which the SLAM side processed each update.
    std::vector<int> slamSteps;
    int slamSidesBuilt = 0;
    // SLAM side, over the run.
    int smallestOwnMapPoint = 1 << 30;
    int ownMapPoints = 0;
    // After the last update: the SLAM map's key frames, those older than the
    // re-recognition time gap, and its map points with descriptors.
    int keyFrames = 0;
    int oldKeyFrames = 0;
    int describedMapPoints = 0;
    // VIO side: the step of each window optimisation that held key frames.
    std::vector<int> heldSteps;
};

class RecordingDriver : public slam::SlamAft {
public:
    RecordingDriver(std::unique_ptr<slam::SlamAft> inner, Record& record)
        : inner(std::move(inner)), record(record) {}

    bool addVioSample(const VioSample& sample, Eigen::Vector3d& position,
                      Eigen::Vector4d& orientation) override {
        return inner->addVioSample(sample, position, orientation);
    }
    bool processFrame(const FrameInput& input, odometry::Output& output) override {
        {
            std::lock_guard<std::mutex> lock(record.mutex);
            ++record.frames;
        }
        if (!inner->processFrame(input, output))
            return false;
        std::lock_guard<std::mutex> lock(record.mutex);
        record.labels.push_back(output.statusLabel);
        return true;
    }

private:
    std::unique_ptr<slam::SlamAft> inner;
    Record& record;
};

// The engine's SLAM side, recording when it runs and what it makes; fails
// the listed updates (1-based) after processing them.
class RecordingSlamSide : public aft::SyncSlam {
public:
    RecordingSlamSide(std::unique_ptr<aft::SyncSlam> inner, Record& record,
                      std::vector<int> failing, double shift)
        : inner(std::move(inner)), record(record), failing(std::move(failing)), shift(shift) {}

    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        inner->process(message, response);
        if (shift != 0 && response.map)
            for (auto& entry : response.map->keyFrames())
                entry.second.pose.translation.z() += shift;
        const int n = ++processed;
        if (std::find(failing.begin(), failing.end(), n) != failing.end())
            response.failed = true;
        const slam::Map& map = aft::syncSlamMap(*inner);
        std::lock_guard<std::mutex> lock(record.mutex);
        record.slamSteps.push_back(record.frames);
        int own = 0;
        for (const auto& entry : map.mapPoints()) {
            if (entry.first < kFirstSlamMapPointId)
                continue;
            ++own;
            record.smallestOwnMapPoint = std::min(record.smallestOwnMapPoint, entry.first);
        }
        record.ownMapPoints = std::max(record.ownMapPoints, own);
        record.keyFrames = static_cast<int>(map.keyFrameCount());
        record.oldKeyFrames = 0;
        record.describedMapPoints = 0;
        if (map.keyFrameCount() > 0) {
            const double newest = map.keyFramesReversed().begin()->second.time;
            const double gap = odometry::Parameters().slam.reRecognitionMinTimeGap;
            for (const auto& entry : map.keyFrames())
                record.oldKeyFrames += entry.second.time < newest - gap;
        }
        for (const auto& entry : map.mapPoints())
            record.describedMapPoints += !map.mapPointDescriptors(entry.first).empty();
    }

private:
    std::unique_ptr<aft::SyncSlam> inner;
    Record& record;
    std::vector<int> failing;
    // Added to the height of every answered key frame, as a correction.
    double shift;
    int processed = 0;
};

// The engine's bundle adjuster, recording when the VIO window held key
// frames fixed.
class HoldRecordingBundleAdjuster : public aft_test::ForwardingBundleAdjuster {
public:
    HoldRecordingBundleAdjuster(const odometry::Parameters& p, Record& record)
        : ForwardingBundleAdjuster(p), record(record) {}

    int vioBundleAdjustment(slam::Map& map, const std::vector<int>& fixed,
                            const ScoreFunction& score) override {
        if (!fixed.empty()) {
            std::lock_guard<std::mutex> lock(record.mutex);
            record.heldSteps.push_back(record.frames);
        }
        return ForwardingBundleAdjuster::vioBundleAdjustment(map, fixed, score);
    }

private:
    Record& record;
};

// Only the loop-closure stages are kept: a long run publishes its whole map
// every step.
class StagePublisher : public test_support::RecordingDebugPublisher {
public:
    void publishMapPoint(int, const Eigen::Vector3d&, std::uint32_t) override {}
    void publishKeyFrame(int, double, const Eigen::Matrix4d&, std::uint32_t) override {}
};

struct RunSetup {
    void (*configure)(odometry::Parameters&) = nullptr;
    std::vector<int> failingUpdates;
    slam::DebugPublisher* slamPublisher = nullptr;
    double answerShift = 0;
};

odometry::SessionOptions sessionOptions(Record& record, const RunSetup& setup) {
    odometry::SessionOptions options;
    options.aftDriverFactory = [&record, setup](const odometry::Parameters& parameters,
                                                api::OutputProcessor*, odometry::DebugAPI*) {
        aft::SyncVioParts parts;
        parts.slamSide = [&record, setup](const odometry::Parameters& q) {
            std::lock_guard<std::mutex> lock(record.mutex);
            ++record.slamSidesBuilt;
            return std::make_unique<RecordingSlamSide>(aft::createSyncSlam(q, setup.slamPublisher),
                                                       record, setup.failingUpdates,
                                                       setup.answerShift);
        };
        parts.bundleAdjuster = [&record](const odometry::Parameters& q) {
            return std::make_unique<HoldRecordingBundleAdjuster>(q, record);
        };
        return std::make_unique<RecordingDriver>(aft::createSyncVio(parameters, parts), record);
    };
    return options;
}

odometry::Parameters baseParameters(const sim::SequenceConfig& c, bool useSlam) {
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.aftVio = true;
    p.slam.useSlam = useSlam;
    p.odometry.rebuildWhenLost = false;
    return p;
}

void runTracks(Record& record, bool useSlam, const RunSetup& setup = {}) {
    const sim::SequenceConfig c =
        session_test::shortSequence(true, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(c);
    odometry::Parameters p = baseParameters(c, useSlam);
    if (setup.configure)
        setup.configure(p);
    sim_tracks::RunHooks hooks;
    hooks.endTime = 5.0;
    hooks.session = sessionOptions(record, setup);
    sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
}

int exchangePeriod;
bool asyncChannel;

void configureExchange(odometry::Parameters& p) {
    p.slam.keyframeCandidateInterval = exchangePeriod;
    p.slam.asyncChannel = asyncChannel;
}

TEST(SyncVioWithSlam, UpdatesGoOutOnlyEveryExchangePeriodAfterTheSkippedOnes) {
    for (const bool async : {false, true})
        for (const int period : {8, 5}) {
            SCOPED_TRACE(std::string(async ? "asynchronous" : "synchronous") + " channel, period " +
                         std::to_string(period));
            exchangePeriod = period;
            asyncChannel = async;
            RunSetup setup;
            setup.configure = configureExchange;
            Record record;
            runTracks(record, true, setup);
            ASSERT_GT(record.frames, 60);
            EXPECT_EQ(record.slamSidesBuilt, 1);
            const int skipped = static_cast<int>(odometry::Parameters().slam.skippedInitialUpdates);
            const int sent = record.frames / period - skipped;
            const int processed = static_cast<int>(record.slamSteps.size());
            if (async) {
                // The worker runs when it runs; shutting the channel down
                // drops an update it has not taken yet.
                EXPECT_GE(processed, sent - 1);
                EXPECT_LE(processed, sent);
                continue;
            }
            ASSERT_EQ(processed, sent);
            // Inline, the update is processed during the step that sends it.
            for (std::size_t i = 0; i < record.slamSteps.size(); ++i)
                EXPECT_EQ(record.slamSteps[i], period * static_cast<int>(i + 1 + skipped)) << i;
            for (const int label : record.labels)
                EXPECT_NE(label, kLabelLost);
        }
}

TEST(SyncVioWithSlam, AFailedSlamStepFailsTheFrameThatTakesItsAnswer) {
    RunSetup setup;
    setup.configure = [](odometry::Parameters& p) { p.slam.asyncChannel = false; };
    setup.failingUpdates = {2};
    Record record;
    runTracks(record, true, setup);
    ASSERT_GE(record.slamSteps.size(), 3u);
    // Update 2 goes out at step 32; its answer is taken at step 40.
    const int period = static_cast<int>(odometry::Parameters().slam.keyframeCandidateInterval);
    const int failedStep = record.slamSteps[1] + period;
    ASSERT_GT(static_cast<int>(record.labels.size()), failedStep);
    for (int step = 10; step <= static_cast<int>(record.labels.size()); ++step)
        EXPECT_EQ(record.labels[static_cast<std::size_t>(step - 1)] == kLabelLost,
                  step == failedStep)
            << "step " << step;
}

// The answer to an update is taken eight steps after it was sent. The SLAM
// side, without a loop or an adjustment of its own, changes nothing of what
// it was sent: the window then holds nothing (it would only keep the window
// from refining those key frames); a corrected answer is held from the step
// that takes it.
TEST(SyncVioWithSlam, TheWindowHoldsOnlyWhatTheSlamSideCorrected) {
    for (const double shift : {0.0, 0.05}) {
        SCOPED_TRACE("correction " + std::to_string(shift) + " m");
        RunSetup setup;
        setup.configure = [](odometry::Parameters& p) { p.slam.asyncChannel = false; };
        setup.answerShift = shift;
        Record record;
        runTracks(record, true, setup);
        ASSERT_GE(record.slamSteps.size(), 3u);
        const int period = static_cast<int>(odometry::Parameters().slam.keyframeCandidateInterval);
        if (shift == 0) {
            EXPECT_TRUE(record.heldSteps.empty());
        } else {
            ASSERT_FALSE(record.heldSteps.empty());
            EXPECT_EQ(record.heldSteps.front(), record.slamSteps.front() + period);
            for (std::size_t i = 0; i + 1 < record.slamSteps.size(); ++i)
                EXPECT_NE(std::find(record.heldSteps.begin(), record.heldSteps.end(),
                                    record.slamSteps[i] + period),
                          record.heldSteps.end())
                    << "answer " << i;
        }
        for (const int label : record.labels)
            EXPECT_NE(label, kLabelLost);
    }
}

// The SLAM side's first update comes only after the skipped opportunities;
// the outputs do not wait for it.
TEST(SyncVioWithSlam, OutputsTrackFromTheSameFrameAsWithoutSlam) {
    int firstTracking[2] = {-1, -1};
    for (const bool useSlam : {false, true}) {
        Record record;
        runTracks(record, useSlam);
        ASSERT_GT(record.labels.size(), 30u);
        const auto it = std::find(record.labels.begin(), record.labels.end(), 2);
        ASSERT_NE(it, record.labels.end());
        firstTracking[useSlam] = static_cast<int>(it - record.labels.begin());
    }
    EXPECT_EQ(firstTracking[1], firstTracking[0]);
    EXPECT_LT(firstTracking[1],
              static_cast<int>(odometry::Parameters().slam.keyframeCandidateInterval));
}

TEST(SyncVioWithSlam, WithSlamOffNoSlamSideIsBuiltAndEveryFrameIsConverted) {
    Record record;
    runTracks(record, false);
    EXPECT_EQ(record.slamSidesBuilt, 0);
    EXPECT_TRUE(record.slamSteps.empty());
    ASSERT_GT(record.labels.size(), 60u);
    EXPECT_EQ(static_cast<int>(record.labels.size()), record.frames);
    int tracking = 0;
    for (const int label : record.labels)
        tracking += label == 2;
    EXPECT_GT(tracking, record.frames - 5);
}

TEST(SyncVioWithSlam, OnImagesTheSlamSideNumbersItsOwnMapPointsApart) {
    TAVIREL_SKIP_UNLESS_HEAVY();
    sim::SequenceConfig c = session_test::shortSequence(true, sim::TrajectoryKind::Walking, 1);
    c.trajectory.duration = 26.0;
    c.features.outlierTracks = 0;
    const auto sequence = sim::createSequence(c);
    odometry::Parameters p = baseParameters(c, true);
    Record record;
    StagePublisher publisher;
    RunSetup setup;
    setup.slamPublisher = &publisher;
    sim_tracks::RunHooks hooks;
    hooks.session = sessionOptions(record, setup);
    const sim_tracks::RunResult run = sim_tracks::runImageSequence(*sequence, p, hooks);
    const session_test::Errors e = session_test::evaluate(run, *sequence);
    const int closed =
        static_cast<int>(std::count(publisher.stages.begin(), publisher.stages.end(), 7));
    std::printf(
        "SLAM side: %d updates, %d map points of its own (smallest id %d), %d loop closures; "
        "outputs RMS %.3f m\n",
        static_cast<int>(record.slamSteps.size()), record.ownMapPoints, record.smallestOwnMapPoint,
        closed, e.rmse);
    int reached[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const int stage : publisher.stages)
        if (stage >= 0 && stage < 8)
            ++reached[stage];
    std::printf("loop-search stages reached:");
    for (int stage = 0; stage < 8; ++stage)
        std::printf(" %d: %d", stage, reached[stage]);
    std::printf(
        "\nSLAM map at the end: %d key frames (%d older than the time gap), %d map points "
        "with descriptors\n",
        record.keyFrames, record.oldKeyFrames, record.describedMapPoints);
    ASSERT_GT(record.ownMapPoints, 0);
    EXPECT_EQ(record.smallestOwnMapPoint, kFirstSlamMapPointId);
    // The loop search runs on every update; what it finds is printed above.
    EXPECT_EQ(reached[0], static_cast<int>(record.slamSteps.size()));
    EXPECT_TRUE(e.finite);
}

}  // namespace
