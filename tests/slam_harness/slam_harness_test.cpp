// The SLAM harness on image-free synthetic laps of a round room: the loop
// closes where the walk first sees the start again, at the right place, and
// the final global bundle adjustment keeps it; kidnapped inputs relocalise;
// a correction beyond the allowed drift is turned down; relocalisation
// trials leave the run as it would have gone without them.

#include <random>

#include <gtest/gtest.h>

#include "tools/slam_harness/slam_harness.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"

namespace {

using slam_harness::SlamHarness;
using slam_harness::StepRecord;
using slam_harness::SyntheticLoop;
using slam_harness::SyntheticLoopOptions;

SyntheticLoopOptions smallLoop() {
    SyntheticLoopOptions o;
    o.keyFramesPerLap = 40;
    o.laps = 2;
    o.wallPoints = 1500;
    o.yawDrift = 1e-3;
    o.positionDrift = 5e-3;
    return o;
}

// The synthetic loop's parameters without the VIO absolute priors: those
// hold every key frame at 2 cm and 0.1 degrees of its odometry pose, and the
// synthetic odometry drifts 5 mm and 0.06 degrees per key frame, so with them
// the global adjustment pulls the map back towards the drift.
odometry::Parameters withoutVioPriors() {
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.useVioAbsolutePrior = false;
    return p;
}

// Position of key frame b relative to key frame a, against the truth.
double relativeError(const util::SE3& a, const util::SE3& b, const util::SE3& trueA,
                     const util::SE3& trueB) {
    return (util::SE3::compose(util::SE3::inverse(a), b).translation -
            util::SE3::compose(util::SE3::inverse(trueA), trueB).translation)
        .norm();
}

struct LoopRun {
    std::vector<StepRecord> steps;
    std::vector<int> keyFrameOfInput;
    // The recognised key frame's map pose right after the step.
    std::vector<util::SE3> recognizedPose;
};

LoopRun runLoop(SlamHarness& harness, const SyntheticLoop& loop) {
    LoopRun run;
    for (int i = 0; i < loop.inputCount(); ++i) {
        run.steps.push_back(harness.process(*loop.input(i)));
        run.keyFrameOfInput.push_back(run.steps.back().keyFrameId);
        const slam::KeyFrame* k =
            harness.map().findKeyFrame(run.steps.back().recognizedKeyFrameId, false);
        run.recognizedPose.push_back(k != nullptr ? k->pose : util::SE3());
    }
    return run;
}

// The index of the first input whose step closed a loop, or -1.
int firstClosure(const LoopRun& run) {
    for (std::size_t i = 0; i < run.steps.size(); ++i)
        if (run.steps[i].loopClosed)
            return static_cast<int>(i);
    return -1;
}

// Key frame id to input index.
int inputOf(const LoopRun& run, int keyFrameId) {
    for (std::size_t i = 0; i < run.keyFrameOfInput.size(); ++i)
        if (run.keyFrameOfInput[i] == keyFrameId)
            return static_cast<int>(i);
    return -1;
}

TEST(SlamHarness, LoopClosesWhereTheWalkFirstSeesTheStartAgainAndTakesOutTheDrift) {
    const SyntheticLoopOptions o = smallLoop();
    const SyntheticLoop loop(o);
    SlamHarness harness(withoutVioPriors(), loop.firstFrameSet());
    const LoopRun run = runLoop(harness, loop);

    // Until the view comes round to the wall the first key frames saw, every
    // candidate is tracked; the loop closes as soon as it does, onto one of
    // those key frames.
    const int first = firstClosure(run);
    ASSERT_GE(first, o.keyFramesPerLap * 3 / 4);
    ASSERT_LE(first, o.keyFramesPerLap);
    for (int i = 2; i < first; ++i)
        EXPECT_TRUE(run.steps[static_cast<std::size_t>(i)].tracked) << i;
    const StepRecord& closing = run.steps[static_cast<std::size_t>(first)];
    const int old = inputOf(run, closing.recognizedKeyFrameId);
    ASSERT_GE(old, 0);
    EXPECT_LE(old, 5);

    // The first closure puts its key frame where the truth has it relative
    // to the key frame it was recognised against (within 3 cm); no closure
    // lands at a wrong place (0.25 m).
    const auto closedError = [&](std::size_t i) {
        const StepRecord& c = run.steps[i];
        return relativeError(run.recognizedPose[i], c.finalPose,
                             loop.truth(inputOf(run, c.recognizedKeyFrameId)),
                             loop.truth(static_cast<int>(i)));
    };
    EXPECT_LT(closedError(static_cast<std::size_t>(first)), 0.03);
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        if (run.steps[i].loopClosed) {
            EXPECT_LT(closedError(i), 0.25) << i;
        }
    }

    // The final global bundle adjustment keeps the closure: the pair stays
    // within 4 cm of the truth.
    const slam::Map& map = harness.map();
    EXPECT_NE(harness.globalBundleAdjustment(), 2);
    ASSERT_NE(map.findKeyFrame(closing.keyFrameId, false), nullptr);
    ASSERT_NE(map.findKeyFrame(closing.recognizedKeyFrameId, false), nullptr);
    EXPECT_LT(relativeError(map.getKeyFrame(closing.recognizedKeyFrameId, false).pose,
                            map.getKeyFrame(closing.keyFrameId, false).pose, loop.truth(old),
                            loop.truth(first)),
              0.04);
}

TEST(SlamHarness, KidnappedInputRelocalisesFromAnywhere) {
    const SyntheticLoopOptions o = smallLoop();
    const SyntheticLoop loop(o);
    SlamHarness harness(withoutVioPriors(), loop.firstFrameSet());
    runLoop(harness, loop);
    ASSERT_NE(harness.globalBundleAdjustment(), 2);
    const std::size_t keyFrames = harness.map().keyFrameCount();
    const std::size_t mapPoints = harness.map().mapPointCount();
    std::mt19937 random(3);
    std::uniform_real_distribution<double> x(-3, 3), yaw(-M_PI, M_PI);
    int found = 0;
    for (int t = 0; t < 10; ++t) {
        const int i = 5 + 7 * t;
        const util::SE3 start(
            Eigen::Vector3d(x(random), x(random), 1.5),
            Eigen::Quaterniond(Eigen::AngleAxisd(yaw(random), Eigen::Vector3d::UnitZ())));
        util::SE3 pose;
        int keyFrameId = -1;
        if (!harness.relocalizeOnce(*loop.input(i), start, pose, keyFrameId))
            continue;
        const slam::KeyFrame* k = harness.map().findKeyFrame(keyFrameId, false);
        ASSERT_NE(k, nullptr);
        // Where the key frame it was found at puts it, against the truth
        // of that key frame's input.
        const int input = static_cast<int>(std::lround(k->time / o.frameInterval)) - 1;
        const double error = relativeError(k->pose, pose, loop.truth(input), loop.truth(i));
        EXPECT_LT(error, 0.25) << t;
        found += error < 0.05;
    }
    EXPECT_GE(found, 8);
    // The trials leave the map as it was.
    EXPECT_EQ(harness.map().keyFrameCount(), keyFrames);
    EXPECT_EQ(harness.map().mapPointCount(), mapPoints);
    EXPECT_EQ(harness.map().candidateKeyFrame(), nullptr);
}

TEST(SlamHarness, CorrectionBeyondPlausibleDriftIsTurnedDown) {
    const SyntheticLoopOptions o = smallLoop();
    const SyntheticLoop loop(o);
    // Allowing no drift at all: every correction is too large.
    slam_harness::Options strict;
    strict.closureBaseDistance = 0.001;
    strict.closureDriftFraction = 0;
    SlamHarness harness(SyntheticLoop::parameters(), loop.firstFrameSet(), strict);
    const LoopRun run = runLoop(harness, loop);
    // The first recognition the walk makes is turned down.
    std::size_t i = 0;
    while (i < run.steps.size() && run.steps[i].recognizedKeyFrameId < 0)
        ++i;
    ASSERT_LT(i, run.steps.size());
    const StepRecord& revisit = run.steps[i];
    EXPECT_TRUE(revisit.correctionRejected);
    EXPECT_FALSE(revisit.loopClosed);
    EXPECT_GT(
        revisit.correctionDistance,
        strict.closureBaseDistance + strict.closureDriftFraction * revisit.pathSinceRecognized);

    // Without the check the same loop closes.
    slam_harness::Options open;
    open.closureDriftFraction = -1;
    SlamHarness unchecked(SyntheticLoop::parameters(), loop.firstFrameSet(), open);
    const LoopRun closed = runLoop(unchecked, loop);
    EXPECT_TRUE(closed.steps[i].loopClosed);
}

TEST(SlamHarness, RelocalisationTrialsLeaveTheRunAlone) {
    const SyntheticLoopOptions o = smallLoop();
    const SyntheticLoop loop(o);
    SlamHarness plain(SyntheticLoop::parameters(), loop.firstFrameSet());
    SlamHarness tried(SyntheticLoop::parameters(), loop.firstFrameSet());
    for (int i = 0; i < loop.inputCount(); ++i) {
        const auto input = loop.input(i);
        if (i > o.keyFramesPerLap) {
            util::SE3 pose;
            int keyFrameId = -1;
            tried.relocalizeOnce(*input, util::SE3(), pose, keyFrameId);
        }
        const StepRecord a = plain.process(*input);
        const StepRecord b = tried.process(*input);
        ASSERT_EQ(a.keyFrameId, b.keyFrameId) << i;
        EXPECT_EQ(a.loopClosed, b.loopClosed) << i;
        EXPECT_NEAR((a.finalPose.translation - b.finalPose.translation).norm(), 0.0, 1e-9) << i;
    }
}

}  // namespace
