#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/pipeline/session.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"

namespace {

using namespace session_test;

struct RigCase {
    const char* name;
    bool stereo;
    double maxError;  // metres over the 4 s of motion
};

// Default settings: the filter starts gravity-aligned during the resting
// start, tracks within 2 s of the first frame and keeps tracking.
TEST(Session, SimulatedStreamsInitialiseAndTrack) {
    const std::vector<RigCase> cases = {{"stereo", true, 0.05}, {"mono", false, 0.4}};
    for (const RigCase& c : cases) {
        for (std::uint64_t seed : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            const sim::SequenceConfig config =
                shortSequence(c.stereo, sim::TrajectoryKind::Walking, seed);
            const auto sequence = sim::createSequence(config);
            const sim_tracks::RunResult run = sim_tracks::runSequence(
                *sequence, sessionParameters(config), trackerConfig(config));
            const Errors e = evaluate(run, *sequence);
            ASSERT_GE(e.firstTrackingTime, 0);
            EXPECT_LT(e.firstTrackingTime, 2.0);
            EXPECT_EQ(e.trackingShare, 1.0);
            EXPECT_EQ(e.lost, 0);
            EXPECT_EQ(run.sessions, 1);
            EXPECT_LT(e.maxTrackingError, c.maxError);
            EXPECT_TRUE(e.finite);
            // At rest the tracker's verdict holds the velocity at zero.
            int restOutputs = 0;
            for (const sim_tracks::RunOutput& o : run.outputs) {
                if (o.time > 0.6 && o.time < 1.9) {
                    ++restOutputs;
                    EXPECT_TRUE(o.stationaryVisual) << o.time;
                    EXPECT_LT(o.velocity.norm(), 0.01) << o.time;
                }
            }
            EXPECT_GT(restOutputs, 10);
        }
    }
}

// Every third frame set is a key frame: the others replace the newest trail
// frame instead of joining the trail.
TEST(Session, KeyFrameIntervalThinsTheTrail) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 3);
    const auto sequence = sim::createSequence(config);
    odometry::Parameters p = sessionParameters(config);
    p.odometry.keyFrameInterval = 3;
    p.odometry.emitAllOutputs = true;
    std::vector<std::vector<int>> trails;
    sim_tracks::RunHooks hooks;
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    ASSERT_FALSE(run.outputs.empty());
    const Errors e = evaluate(run, *sequence);
    EXPECT_LT(e.maxTrackingError, 0.1);
    int checked = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        for (std::size_t i = 1; i < o.trailFrameNumbers.size(); ++i) {
            EXPECT_EQ(o.trailFrameNumbers[i] % 3, 0) << o.time;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

// With the stationarity detector the filter knows it rests: after a walk the
// full trail stays as it is, its newest frame included.
TEST(Session, StationaryFullTrailHolds) {
    sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 4);
    config.trajectory.stationaryPeriods = {{0.0, 2.0}, {4.0, 2.5}};
    config.trajectory.duration = 6.5;
    const auto sequence = sim::createSequence(config);
    odometry::Parameters p = sessionParameters(config);
    p.odometry.useStationarityDetection = true;
    const sim_tracks::RunResult run = sim_tracks::runSequence(*sequence, p, trackerConfig(config));
    std::vector<int> heldTrail;
    int held = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.time < 4.5 || o.time > 6.4)
            continue;
        if (heldTrail.empty())
            heldTrail = o.trailFrameNumbers;
        EXPECT_EQ(o.trailFrameNumbers, heldTrail) << o.time;
        ++held;
    }
    EXPECT_GT(held, 10);
    EXPECT_EQ(static_cast<int>(heldTrail.size()), p.odometry.cameraTrailLength);
    EXPECT_LT(evaluate(run, *sequence).maxTrackingError, 0.05);
}

// Speed samples reach the filter: a speed 1.5 times the true one pulls the
// estimate up.
TEST(Session, SpeedSamplesUpdateTheFilter) {
    const sim::SequenceConfig config = shortSequence(false, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(config);
    sim_tracks::RunHooks hooks;
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        if (i % 10 != 0)
            return;
        const sim::TrajectorySample s = sequence->trajectory().evaluate(imu[i].time);
        control.addSpeed(imu[i].time, 1.5 * s.velocity.norm(), 1e-4);
    };
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, sessionParameters(config), trackerConfig(config), hooks);
    double ratio = 0;
    int count = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        const double truth = sequence->trajectory().evaluate(o.time).velocity.norm();
        if (truth > 0.5) {
            ratio += o.velocity.norm() / truth;
            ++count;
        }
    }
    ASSERT_GT(count, 20);
    EXPECT_GT(ratio / count, 1.2);
}

// A stretch of more than a second without frames releases every track; the
// odometry goes on from the IMU and tracks again afterwards.
TEST(Session, FrameGapReleasesTracksAndRecovers) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 6);
    const auto sequence = sim::createSequence(config);
    sim_tracks::RunHooks hooks;
    hooks.dropFrame = [&](int k) {
        const double t = sequence->captureTime(k);
        return t > 3.0 && t < 4.2;
    };
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, sessionParameters(config), trackerConfig(config), hooks);
    const Errors e = evaluate(run, *sequence);
    EXPECT_LT(e.maxTrackingError, 0.3);
    EXPECT_TRUE(e.finite);
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_GT(run.outputs.back().time, 5.5);
    EXPECT_EQ(run.outputs.back().label, kLabelTracking);
}

struct JumpCase {
    const char* name;
    bool cameraJumpsToo;
};

// A 100 s forward jump of the clock is never integrated as one step: the
// output at the jump says LOST, the back end is rebuilt, and positions stay
// near the truth. When only the IMU clock jumps, no frame is paired with IMU
// samples 100 s away.
TEST(Session, ClockJumpRebuildsInsteadOfIntegrating) {
    const std::vector<JumpCase> cases = {{"both clocks", true}, {"IMU clock only", false}};
    for (const JumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 7);
        const auto sequence = sim::createSequence(config);
        const auto shift = [](double t) { return t > 3.5 ? 100.0 : 0.0; };
        sim_tracks::RunHooks hooks;
        hooks.imuClockOffset = shift;
        if (c.cameraJumpsToo)
            hooks.frameClockOffset = shift;
        testing::internal::CaptureStderr();
        const sim_tracks::RunResult run = sim_tracks::runSequence(
            *sequence, sessionParameters(config), trackerConfig(config), hooks);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Odometry restarts: IMU gap"), std::string::npos);
        EXPECT_EQ(run.sessions, 2);
        bool lostAtJump = false;
        for (const sim_tracks::RunOutput& o : run.outputs) {
            EXPECT_LT(o.position.norm(), 20.0) << o.time;
            if (o.label == kLabelLost &&
                (std::abs(o.time - 3.5) < 0.2 || std::abs(o.time - 103.5) < 0.2))
                lostAtJump = true;
        }
        EXPECT_TRUE(lostAtJump);
        if (c.cameraJumpsToo) {
            EXPECT_EQ(run.outputs.back().label, kLabelTracking);
        } else {
            EXPECT_NE(err.find("paired with the IMU sample"), std::string::npos);
            for (const sim_tracks::RunOutput& o : run.outputs)
                EXPECT_FALSE(o.label == kLabelTracking && o.time > 3.6) << o.time;
        }
    }
}

// A state that turned non-finite (here from a corrupt velocity sample) is
// caught: the output says LOST with the last good pose, never NaN, and the
// rebuilt back end tracks again.
TEST(Session, NonFiniteStateRebuildsAndSaysLost) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 8);
    const auto sequence = sim::createSequence(config);
    sim_tracks::RunHooks hooks;
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    bool sent = false;
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        if (sent || imu[i].time < 3.0)
            return;
        sent = true;
        const double nan = std::nan("");
        control.addVelocity(imu[i].time, Eigen::Vector3d(nan, 0, 0), Eigen::Matrix3d::Identity());
    };
    testing::internal::CaptureStderr();
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, sessionParameters(config), trackerConfig(config), hooks);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Odometry restarts: non-finite"), std::string::npos);
    EXPECT_EQ(run.sessions, 2);
    const Errors e = evaluate(run, *sequence);
    EXPECT_TRUE(e.finite);
    EXPECT_GE(e.lost, 1);
    EXPECT_LT(e.maxTrackingError, 0.3);
    EXPECT_EQ(run.outputs.back().label, kLabelTracking);
}

// Triggers between frames are answered by interpolating the pose trail.
constexpr int kTriggerTag = 1 << 24;  // beyond any frame set's tag here

TEST(Session, TriggersInterpolateThePoseTrail) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 9);
    const auto sequence = sim::createSequence(config);
    sim_tracks::RunHooks hooks;
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    std::vector<double> triggers;
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        // A trigger 20 ms in the past, every 0.1 s once moving.
        if (i % 20 == 0 && imu[i].time > 3.0) {
            control.addTrigger(imu[i].time - 0.02, kTriggerTag);
            triggers.push_back(imu[i].time - 0.02);
        }
    };
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, sessionParameters(config), trackerConfig(config), hooks);
    int answered = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.tag != kTriggerTag)
            continue;
        ++answered;
        EXPECT_TRUE(std::find(triggers.begin(), triggers.end(), o.time) != triggers.end())
            << o.time;
    }
    EXPECT_GT(answered, static_cast<int>(triggers.size()) / 2);
    // The answers lie on the estimated path: close to the truth after the
    // alignment of the frame outputs.
    EXPECT_LT(evaluate(run, *sequence).maxTrackingError, 0.06);
}

}  // namespace
