// The optimisation-path VIO driver with SLAM off, through the optimisation
// path's session on simulated tracks: the window optimised every period-th
// step with every frame converted, failed steps reported as lost tracking
// for that frame only, the features it refuses, the map-point numbering and
// the window length; and the pose it follows against the simulator's truth.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aft/map_maintenance_checks.hpp"
#include "aft/sync_vio.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/aft_maintenance/forwarding_bundle_adjuster.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/absolute_sensors.hpp"
#include "tools/sim_tracks/simulated_run.hpp"

namespace {

// What the tests need from one delivered output. The assertions read label 0 as not yet tracking,
// 2 as tracking and 3 as lost.
struct DriverOutput {
    int label = 0;
    // Excludes the newest pose: the window-length test adds one before comparing with
    // cameraTrailLength. A lost frame is expected to report 0.
    int trailSize = 0;
    std::vector<int> mapPointIds;
};

// Written by reference from the recording driver, the bundle adjuster and the remover of one run,
// so it must outlive all three. Both counters go up before a call is forwarded or failed, so they
// count attempts, failed ones included.
struct Record {
    std::vector<DriverOutput> outputs;
    int windowOptimisations = 0;
    int removals = 0;
};

// Forwards to the driver and keeps what each frame's output says.
class RecordingDriver : public slam::SlamAft {
public:
    // Takes over the inner driver but only borrows the record.
    RecordingDriver(std::unique_ptr<slam::SlamAft> inner, Record& record)
        : inner(std::move(inner)), record(record) {}

    bool addVioSample(const VioSample& sample, Eigen::Vector3d& position,
                      Eigen::Vector4d& orientation) override {
        return inner->addVioSample(sample, position, orientation);
    }
    // A frame for which the driver returns false leaves no entry, so indices into the outputs
    // count delivered outputs, not input frames.
    bool processFrame(const FrameInput& input, odometry::Output& output) override {
        if (!inner->processFrame(input, output))
            return false;
        DriverOutput o;
        o.label = output.statusLabel;
        o.trailSize = output.getPoseTrailSize();
        // An output may carry no point list; its ids then stay empty.
        if (output.mapPoints)
            for (const odometry::Output::MapPoint& p : *output.mapPoints)
                o.mapPointIds.push_back(p.mapPointId);
        record.outputs.push_back(o);
        return true;
    }

private:
    std::unique_ptr<slam::SlamAft> inner;
    Record& record;
};

// The real bundle adjuster, counting the window optimisations and failing
// the listed ones (1-based) without running them.
class CountingBundleAdjuster : public aft_test::ForwardingBundleAdjuster {
public:
    CountingBundleAdjuster(const odometry::Parameters& p, Record& record, std::vector<int> failing)
        : ForwardingBundleAdjuster(p), record(record), failing(std::move(failing)) {}

    // Counting first makes the numbers 1-based and lets a failed call use up its number: with {30}
    // listed, call 30 returns kFailed with the map untouched and call 31 is forwarded again.
    int vioBundleAdjustment(slam::Map& map, const std::vector<int>& fixed,
                            const ScoreFunction& score) override {
        const int n = ++record.windowOptimisations;
        if (std::find(failing.begin(), failing.end(), n) != failing.end())
            return kFailed;
        return ForwardingBundleAdjuster::vioBundleAdjustment(map, fixed, score);
    }

private:
    Record& record;
    std::vector<int> failing;
};

// The engine's remover, failing the listed removals (1-based).
class FailingRemover : public aft::mapCullingHelpers::KeyFrameRemover {
public:
    FailingRemover(const odometry::Parameters& p, Record& record, std::vector<int> failing)
        : inner(aft::mapCullingHelpers::createKeyFrameRemover(true, p)),
          record(record),
          failing(std::move(failing)) {}
    // Same numbering as the window optimisations, on a counter of its own. A listed removal
    // returns false before the inner remover sees the map, so the key frame is still there
    // afterwards.
    bool removeKeyFrame(slam::Map& map, int id, int next, int anchor) override {
        const int n = ++record.removals;
        if (std::find(failing.begin(), failing.end(), n) != failing.end())
            return false;
        return inner->removeKeyFrame(map, id, next, anchor);
    }
    // Neither counted nor failed, so the listed numbers refer to removals alone.
    void refresh(slam::Map& map) override { inner->refresh(map); }

private:
    std::unique_ptr<aft::mapCullingHelpers::KeyFrameRemover> inner;
    Record& record;
    std::vector<int> failing;
};

// The 1-based call numbers to fail, kept separately for the two kinds of call. An empty list fails
// nothing, which makes the default a fault-free run.
struct Faults {
    std::vector<int> optimisations;
    std::vector<int> removals;
};

struct Run {
    Record record;
    sim_tracks::RunResult run;
};

// Runs one simulated sequence through a driver whose adjuster and remover are the counting
// wrappers, and returns what they recorded beside the session's own result. The Run lives on the
// heap, so the record keeps its address while the wrappers refer to it and when the result is
// handed to the caller.
std::unique_ptr<Run> runDriver(bool stereo, const Faults& faults = {},
                               void (*configure)(odometry::Parameters&) = nullptr,
                               double endTime = 4.0) {
    const sim::SequenceConfig c =
        session_test::shortSequence(stereo, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(c);
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.aftVio = true;
    // The failed-step test expects label 2 on the very next frame. A driver started afresh after
    // the loss would not give that, since its first output has label 0.
    p.odometry.rebuildWhenLost = false;
    // Comes after the defaults above, so a test can override any of them.
    if (configure)
        configure(p);
    auto out = std::make_unique<Run>();
    Record& record = out->record;
    sim_tracks::RunHooks hooks;
    hooks.endTime = endTime;
    // The record is captured by reference because the test reads it after the run. The faults are
    // captured by value, here and in the nested factories, so none of the lambdas depends on the
    // lifetime of another's copy.
    hooks.session.aftDriverFactory = [&record, faults](const odometry::Parameters& parameters,
                                                       api::OutputProcessor*, odometry::DebugAPI*) {
        aft::SyncVioParts parts;
        parts.bundleAdjuster = [&record, faults](const odometry::Parameters& q) {
            return std::make_unique<CountingBundleAdjuster>(q, record, faults.optimisations);
        };
        parts.keyFrameRemover = [&record, faults](const odometry::Parameters& q) {
            return std::make_unique<FailingRemover>(q, record, faults.removals);
        };
        // The recorder wraps the finished driver from outside, so it sees the outputs just as the
        // session receives them.
        return std::make_unique<RecordingDriver>(aft::createSyncVio(parameters, parts), record);
    };
    out->run = sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
    return out;
}

TEST(SyncVio, TheWindowIsOptimisedEveryPeriodAndEveryFrameConverted) {
    for (const int period : {0, 1, 3}) {
        SCOPED_TRACE("period " + std::to_string(period));
        // The configure argument is a plain function pointer, to which a lambda with captures does
        // not convert. A static can be used without a capture, and is assigned anew for each
        // period.
        static int current;
        current = period;
        const auto run = runDriver(true, {}, [](odometry::Parameters& p) {
            p.odometry.optimizationWindowPeriod = current;
        });
        const int frames = static_cast<int>(run->record.outputs.size());
        // Guards against a run too short for the counts below to mean anything.
        ASSERT_GT(frames, 40);
        // Rounded up because the first frame is optimised and then every period-th one: 41 frames
        // at period 3 give (41 + 2) / 3 = 14, for frames 0, 3, ... 39. Periods 0 and 1 both mean
        // every frame.
        const int expected = period <= 1 ? frames : (frames + period - 1) / period;
        EXPECT_EQ(run->record.windowOptimisations, expected);
        // Tracking once optimised, and never lost.
        EXPECT_EQ(run->record.outputs.front().label, 0);
        int tracking = 0;
        for (const DriverOutput& o : run->record.outputs) {
            EXPECT_NE(o.label, 3);
            tracking += o.label == 2;
        }
        // Leaves room for at most four outputs without tracking, all of them at start-up if the
        // estimate behaves.
        EXPECT_GT(tracking, frames - 5);
    }
}

// Fails one numbered call per run and checks the label of each output around it. With one
// optimisation per frame, the 30th belongs to output 29. Outputs 0 to 19 fill the window, so the
// first removal falls on output 20 and the fifth on 24.
TEST(SyncVio, AFailedStepIsLostForThatFrameOnly) {
    struct Case {
        const char* what;
        Faults faults;
        int failedFrame;  // 0-based output index
    };
    // Removals start once the window (20 key frames) is full.
    const Case cases[] = {
        {"window optimisation", {{30}, {}}, 29},
        {"culling", {{}, {5}}, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = runDriver(true, c.faults);
        const std::vector<DriverOutput>& outputs = run->record.outputs;
        // Ensures at least ten outputs after the failed one, so that the return to tracking is
        // really checked.
        ASSERT_GT(outputs.size(), static_cast<std::size_t>(c.failedFrame + 10));
        // The first five outputs are skipped because tracking may not have started yet.
        for (std::size_t i = 5; i < outputs.size(); ++i)
            EXPECT_EQ(outputs[i].label, static_cast<int>(i) == c.failedFrame ? 3 : 2)
                << "frame " << i;
        EXPECT_EQ(outputs[static_cast<std::size_t>(c.failedFrame)].trailSize, 0);
    }
}

TEST(SyncVio, MapPointsAreNumberedFromOneAndTheWindowStaysShort) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        const auto run = runDriver(stereo);
        // Starts above any expected id, so a stereo run that output no points fails the equality
        // check below.
        int smallest = 1 << 30;
        int largest = 0;
        int longest = 0;
        for (const DriverOutput& o : run->record.outputs) {
            for (const int id : o.mapPointIds) {
                smallest = std::min(smallest, id);
                largest = std::max(largest, id);
            }
            // The extra one is the current pose, which the trail size leaves out.
            longest = std::max(longest, o.trailSize + 1);
        }
        // The stereo pair places the first frame's tracks at once; a mono
        // track takes its number when first seen and its point once placed.
        if (stereo)
            EXPECT_EQ(smallest, 1);
        else
            EXPECT_GE(smallest, 1);
        EXPECT_LT(largest, 100000);
        // Equality checks both sides: the window has to fill during the run and must not grow past
        // its configured length.
        EXPECT_EQ(longest, odometry::Parameters().odometry.cameraTrailLength);
    }
}

TEST(SyncVio, ConstructionRefusesWhatThePathDoesNotSupport) {
    struct Case {
        const char* what;
        void (*configure)(odometry::Parameters&);
        int check;
    };
    const Case cases[] = {
        {"landmarks", [](odometry::Parameters& p) { p.slam.useLandmarks = true; },
         aft::kCheckDriverLandmarks},
        {"a map to load", [](odometry::Parameters& p) { p.slam.mapLoadPath = "map.bin"; },
         aft::kCheckDriverMapLoading},
        {"ICP", [](odometry::Parameters& p) { p.slam.icpEnabled = true; }, aft::kCheckDriverIcp},
    };
    // Written out as literals on purpose: renumbering the constants then fails here, although the
    // message check below would follow the change.
    const int numbers[] = {86, 87, 88};
    for (std::size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.check, numbers[i]);
        // Fresh defaults for each case, so the refusal can only come from the one setting changed.
        odometry::Parameters p;
        c.configure(p);
        EXPECT_EQ(test_support::messageOf([&] { aft::createSyncVio(p, nullptr, nullptr); }),
                  "Tavirel error: x:" + std::to_string(c.check));
    }
    // The counterpart to the refusals: untouched defaults are accepted with the same null
    // arguments.
    EXPECT_NE(aft::createSyncVio(odometry::Parameters(), nullptr, nullptr), nullptr);
}

// How a run configures the calibration validator (set before each run).
struct ValidationCase {
    const char* name;
    bool final;
    bool periodic;
    const char* calibrationJson;
    // The expected outcome, not a setting; configureValidation does not read it.
    bool writesResult;
};
// Globals because configureValidation is passed as a plain function pointer and has no other way
// to receive the case. Both must be set before runDriver is called.
std::string validationPath;
ValidationCase validationCase;

void configureValidation(odometry::Parameters& p) {
    p.slam.optimizedCalibrationPath = validationPath;
    p.slam.calibrationValidationFinal = validationCase.final;
    p.slam.calibrationValidationPeriodic = validationCase.periodic;
    p.calibrationJson = validationCase.calibrationJson;
}

TEST(SyncVio, TheCalibrationValidatorReportsAtShutDownOnlyWhenAskedAndGivenACalibration) {
    const ValidationCase cases[] = {
        {"final switch", true, false, "{\"cameras\": []}", true},
        {"periodic switch", false, true, "{\"cameras\": []}", true},
        {"no switch", false, false, "{\"cameras\": []}", false},
        {"no calibration text", true, false, "", false},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a result written by an earlier case cannot be mistaken
        // for this one's. It has to live until the file has been read.
        test_support::TempDir dir;
        validationPath = dir.file("validated.json");
        validationCase = c;
        const auto run = runDriver(true, {}, configureValidation, 2.0);
        ASSERT_FALSE(run->record.outputs.empty());
        // Shows that the driver did real work, so an absent result is down to the switches and not
        // to an idle run.
        ASSERT_GT(run->record.windowOptimisations, 0);
        // Read after runDriver has returned, since the report is only written at shut down. Empty
        // text stands for no result.
        const std::string text = test_support::readFile(validationPath);
        if (!c.writesResult) {
            EXPECT_TRUE(text.empty());
            continue;
        }
        // Two seconds give fewer snapshots than a result needs, so the file
        // records the failure; what matters here is that it was written.
        ASSERT_FALSE(text.empty());
        // Malformed text throws here and fails the test, so a partly written file does not pass.
        const nlohmann::json result = nlohmann::json::parse(text);
        ASSERT_TRUE(result.contains("calibrationResult"));
        const std::string status = result["calibrationResult"]["status"];
        EXPECT_TRUE(status == "FAILED" || status == "SUCCESS") << status;
    }
}

TEST(SyncVio, FollowsTheTruthOnSimulatedTracks) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        const sim::SequenceConfig c =
            session_test::shortSequence(stereo, sim::TrajectoryKind::Walking, 1);
        const auto sequence = sim::createSequence(c);
        odometry::Parameters p = session_test::sessionParameters(c);
        p.slam.aftVio = true;
        const sim_tracks::RunResult run =
            sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c));
        const session_test::Errors e = session_test::evaluate(run, *sequence);
        std::printf("%s: first TRACKING %.2f s, worst error %.3f m, RMS %.3f m\n",
                    stereo ? "stereo" : "mono", e.firstTrackingTime, e.maxTrackingError, e.rmse);
        // Checked first because a negative time would satisfy the upper bound on the next line.
        ASSERT_GE(e.firstTrackingTime, 0);
        EXPECT_LT(e.firstTrackingTime, 1.0);
        EXPECT_EQ(e.lost, 0);
        EXPECT_TRUE(e.finite);
        // The filter path's bounds here are 0.05 m and 0.4 m; a mono window
        // takes about 2 s of walking to find the scale.
        EXPECT_LT(e.maxTrackingError, stereo ? 0.15 : 1.0);
    }
}

// External poses in a frame turned by 37° and shifted far away: in
// absolute-pose mode the first of them moves the map (and with it every
// later output) into their frame; without it the outputs stay in the
// odometry's own frame.
TEST(SyncVio, AbsolutePosesMoveTheOutputsIntoTheirFrame) {
    const sim::SequenceConfig c =
        session_test::shortSequence(true, sim::TrajectoryKind::Walking, 1);
    const auto sequence = sim::createSequence(c);
    // Maps the simulator's world into the external poses' frame; the same transform is applied to
    // the truth when the errors are measured.
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    frame.linear() =
        Eigen::AngleAxisd(37 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    frame.translation() = Eigen::Vector3d(120, -45, 3);
    sim::ExternalPoseConfig poseConfig;
    poseConfig.rate = 5.0;
    poseConfig.frame = frame;
    sim_tracks::AbsoluteStreams streams;
    // Simulated once and fed to both runs, so the two differ only in useAbsolutePosePrior.
    streams.poses = sim::simulateExternalPoses(sequence->trajectory(), poseConfig);

    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute-pose mode" : "odometry alone");
        odometry::Parameters p = session_test::sessionParameters(c);
        p.slam.aftVio = true;
        // On in both modes: the run without the prior gets the poses too, which shows that
        // receiving them alone does not move the map.
        p.odometry.useExternalPose = true;
        p.slam.useAbsolutePosePrior = absolute;
        sim_tracks::RunHooks hooks;
        hooks.beforeImu = sim_tracks::absoluteSensorFeeder(*sequence, streams);
        const sim_tracks::RunResult run =
            sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
        double worst = 0;
        int tracking = 0;
        for (const sim_tracks::RunOutput& o : run.outputs) {
            if (o.label != session_test::kLabelTracking)
                continue;
            ++tracking;
            // Output times include the sequence's time offset, which must be taken off before the
            // trajectory is evaluated.
            const sim::TrajectorySample truth =
                sequence->trajectory().evaluate(o.time - sequence->config().timeOffset);
            // Both modes are measured against the truth in the external frame. Outputs left in the
            // odometry's frame are therefore off by roughly the length of the shift, √(120² + 45²
            // + 3²) ≈ 128 m, less or more by the distance walked.
            worst = std::max(worst, (o.position - frame * truth.position).norm());
        }
        std::printf("%s: worst distance from the absolute truth %.3f m over %d outputs\n",
                    absolute ? "absolute-pose mode" : "odometry alone", worst, tracking);
        // Without tracking outputs the worst distance would stay at its initial 0 and pass the
        // aligned bound unmeasured.
        ASSERT_GT(tracking, 50);
        // The frame lies 128 m from the odometry's origin; aligned, only the
        // odometry's own error and the poses' 0.01 m and 0.01 rad remain.
        if (absolute)
            EXPECT_LT(worst, 0.3);
        else
            EXPECT_GT(worst, 100.0);
    }
}

}  // namespace
