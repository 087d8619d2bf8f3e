#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "odometry/debug_api.hpp"
#include "odometry/pipeline/ekf_init.hpp"
#include "odometry/pipeline/session.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/pose_math.hpp"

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
// output at the jump says LOST, the back end is rebuilt from the state the
// jump left as it was, tracks again within frames, and positions stay near
// the truth. When only the IMU clock jumps, no frame is paired with IMU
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
            // The replacement starts from the tracking state the gap did not
            // change (biases, tilt, velocity) and tracks again as soon as its
            // tracking-quality window is full.
            double firstTracking = -1;
            for (const sim_tracks::RunOutput& o : run.outputs) {
                if (o.time > 103.5 && o.label == kLabelTracking) {
                    firstTracking = o.time - 103.5;
                    break;
                }
            }
            EXPECT_GE(firstTracking, 0.0);
            EXPECT_LT(firstTracking, 0.6);
            const Errors e =
                evaluate(run, *sequence, [](double t) { return t > 50 ? 100.0 : 0.0; });
            EXPECT_LT(e.rmse, 0.07);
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

struct FaultCase {
    const char* name;
    bool stereo;
    std::uint64_t seed;
    Eigen::Vector3d accelerometerOffset;  // m/s², added during the fault
    Eigen::Vector3d gyroscopeOffset;      // rad/s
    double maxError;                      // m while TRACKING
    int maxSessions = 3;                  // back ends built, the first one included
};

// An inertial sensor fault while moving drives the filter's bias estimates
// beyond anything a sensor has: the output says LOST, the back end is rebuilt
// and once the fault has passed the rebuilt one tracks
// again. An accelerometer fault is seen only once the bias estimate has
// followed it (about a second on), and the position drifts meanwhile.
TEST(Session, DivergenceSaysLostAndRecovers) {
    constexpr double kFaultStart = 3.0, kFaultEnd = 3.6;
    const std::vector<FaultCase> cases = {
        {"stereo, accelerometer", true, 7, {0, 0, 6.0}, Eigen::Vector3d::Zero(), 1.2},
        {"stereo, gyroscope", true, 8, Eigen::Vector3d::Zero(), {0, 0.8, 0}, 1.0},
        // Mono sees no depth on its own: a replacement started at rest while
        // the device walks on explains the motion by biases and is rebuilt
        // again and again; started in motion it tracks again.
        {"mono, accelerometer", false, 7, {0, 0, 6.0}, Eigen::Vector3d::Zero(), 1.0, 6},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SequenceConfig config = shortSequence(c.stereo, sim::TrajectoryKind::Walking, c.seed);
        config.trajectory.duration = 8.0;
        const auto sequence = sim::createSequence(config);
        sim_tracks::RunHooks hooks;
        hooks.corruptImu = [&c](double t, Eigen::Vector3d& gyroscope,
                                Eigen::Vector3d& accelerometer) {
            if (t >= kFaultStart && t < kFaultEnd) {
                gyroscope += c.gyroscopeOffset;
                accelerometer += c.accelerometerOffset;
            }
        };
        testing::internal::CaptureStderr();
        const sim_tracks::RunResult run = sim_tracks::runSequence(
            *sequence, sessionParameters(config), trackerConfig(config), hooks);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("bias beyond physical bounds"), std::string::npos) << err;
        EXPECT_GE(run.sessions, 2);
        EXPECT_LE(run.sessions, c.maxSessions);
        const Errors e = evaluate(run, *sequence);
        EXPECT_TRUE(e.finite);
        EXPECT_GE(e.lost, 1);
        EXPECT_LT(e.maxTrackingError, c.maxError);
        ASSERT_FALSE(run.outputs.empty());
        EXPECT_EQ(run.outputs.back().label, kLabelTracking);
        for (const sim_tracks::RunOutput& o : run.outputs)
            EXPECT_FALSE(o.label == kLabelLost && o.time < kFaultStart) << o.time;
    }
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

namespace {

// Feeds the sequence's samples from `begin` to `end` (indices) into a back end
// directly, frames on their IMU samples; returns the last frame output.
struct DirectFeed {
    const sim::Sequence& sequence;
    sim_tracks::SimulatedFrameSets frames{sequence.config().cameras};
    int frame = 0;

    bool run(odometry::BackEnd& backEnd, std::size_t begin, std::size_t end, odometry::Output& last,
             bool withGnss) {
        bool produced = false;
        const std::vector<sim::ImuSample>& imu = sequence.imuSamples();
        for (std::size_t i = begin; i < end; ++i) {
            odometry::SyncedSample s;
            s.imu.time = s.imu.accelerometerTime = imu[i].time;
            s.imu.angularRate = imu[i].gyroscope;
            s.imu.acceleration = imu[i].accelerometer;
            if (withGnss && i == begin) {
                s.hasGnss = true;
                s.gnss.time = imu[i].time;
                s.gnss.wgs = Eigen::Vector3d(60.17, 24.94, 15.0);
                s.gnss.covariance = Eigen::Matrix3d::Identity();
            }
            if (frame < sequence.frameCount() &&
                std::abs(sequence.captureTime(frame) - imu[i].time) < 1e-9) {
                s.frames = frames.make(frame, sequence.captureTime(frame));
                s.frames->tag = frame;
                ++frame;
            }
            odometry::Output output;
            if (backEnd.process(s, {}, output) != 0) {
                last = output;
                produced = true;
            }
        }
        return produced;
    }
};

// What a rebuild keeps: the East-North-Up origin fixed by the first GNSS fix
// and, with the pose kept, the start position and heading; without it the new
// back end starts from scratch.
TEST(Session, StateSurvivesRebuilds) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 10);
    const auto sequence = sim::createSequence(config);
    const odometry::Parameters p = sessionParameters(config);
    auto backEnd = odometry::createSession(
        p, nullptr, sim_tracks::simulatedTrackerFactory(*sequence, trackerConfig(config)));
    EXPECT_NE(backEnd->statusString().find(", trail len (s) 0, INIT"), std::string::npos)
        << backEnd->statusString();
    double time = 0;
    EXPECT_FALSE(backEnd->getTime(time));

    DirectFeed feed{*sequence};
    odometry::Output first;
    ASSERT_TRUE(feed.run(*backEnd, 0, 600, first, true));
    ASSERT_TRUE(first.hasEnuFrame);
    EXPECT_EQ(first.statusLabel, kLabelTracking);
    const Eigen::Vector3d start = backEnd->getInitialPosition();
    const Eigen::Vector4d orientation = backEnd->getOrientation();

    auto rebuilt = odometry::BackEnd::createFrom(p, std::move(backEnd), true);
    EXPECT_EQ(rebuilt->getInitialPosition(), start);
    EXPECT_FALSE(rebuilt->getTime(time));
    // The heading carries over: the new filter starts with the yaw of the old.
    const auto yaw = [](const Eigen::Vector4d& q) {
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q).transpose();
        return std::atan2(r(1, 0), r(0, 0));
    };
    odometry::Output after;
    feed.run(*rebuilt, 600, 601, after, false);
    ASSERT_TRUE(rebuilt->getTime(time));
    EXPECT_NEAR(yaw(rebuilt->getOrientation()), yaw(orientation), 0.02);
    ASSERT_TRUE(feed.run(*rebuilt, 601, 900, after, false));
    EXPECT_TRUE(after.hasEnuFrame);
    EXPECT_EQ(after.enuFrame.wgsToEnu(Eigen::Vector3d(60.17, 24.94, 0)).norm(), 0.0);

    auto fresh = odometry::BackEnd::createFrom(p, std::move(rebuilt), false);
    EXPECT_EQ(fresh->getInitialPosition(), Eigen::Vector3d::Zero());
    odometry::Output later;
    ASSERT_TRUE(feed.run(*fresh, 900, 1000, later, false));
    EXPECT_TRUE(later.hasEnuFrame);
}

}  // namespace

namespace {

// A textured picture, the same for the same frame and camera.
std::shared_ptr<util::Bitmap> picture(int frame, std::size_t camera) {
    cv::Mat image(48, 64, CV_8UC1);
    cv::RNG random(static_cast<std::uint64_t>(frame) * 31u + camera + 1u);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    return std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(image));
}

class StereoInitCounter : public odometry::DebugAPI {
public:
    void reportStereoInitPose(const Eigen::Matrix4f&) override { ++poses; }
    void reportAnchorPoints(const std::vector<Eigen::Vector3f>& points) override {
        largestAnchor = std::max(largestAnchor, points.size());
    }
    int poses = 0;
    std::size_t largestAnchor = 0;
};

struct StereoInitCase {
    const char* name;
    int trailLength;
    bool useEkfInitializer;
};

// By default a stereo session runs the stereo initialiser: it anchors its
// map, applies its pose updates and then hands over to the visual update; the
// filter tracks. Switched off by the parameter, it applies nothing.
TEST(Session, StereoInitialiserHandsOverToTheVisualUpdate) {
    const std::vector<StereoInitCase> cases = {
        {"trail 20", 20, true}, {"trail 8", 8, true}, {"switched off", 20, false}};
    for (const StereoInitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 12);
        const auto sequence = sim::createSequence(config);
        odometry::Parameters p = sessionParameters(config);
        p.odometry.cameraTrailLength = c.trailLength;
        p.odometry.useEkfInitializer = c.useEkfInitializer;
        StereoInitCounter counter;
        odometry::DebugAPI* hook = &counter;
        sim_tracks::RunHooks hooks;
        hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
            if (i == 0)
                control.connectDebugAPI(&hook);
        };
        const sim_tracks::RunResult run =
            sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
        EXPECT_EQ(counter.poses, c.useEkfInitializer ? c.trailLength / 2 : 0);
        if (c.useEkfInitializer) {
            EXPECT_GE(counter.largestAnchor, odometry::EkfInit::kMinAnchorPoints);
        }
        const Errors e = evaluate(run, *sequence);
        EXPECT_TRUE(e.finite);
        EXPECT_EQ(run.sessions, 1);
        EXPECT_LT(e.maxTrackingError, 0.2);
        EXPECT_EQ(run.outputs.back().label, kLabelTracking);
    }
}

// Frame sets whose pictures repeat are skipped (no output) until 0.3 s have
// passed since the last accepted one; the filter goes on tracking.
TEST(Session, RepeatedFrameSetsAreSkipped) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 13);
    const auto sequence = sim::createSequence(config);
    // Frames 60 to 79 (3.05 to 4.0 s) repeat frame 59's pictures.
    const auto seedOf = [](int frame) { return frame >= 60 && frame < 80 ? 59 : frame; };
    sim_tracks::RunHooks hooks;
    hooks.decorateFrames = [&](tracker::FrameSet& set, int frame) {
        for (std::size_t c = 0; c < set.frames.size(); ++c)
            set.frames[c]->image = picture(seedOf(frame), c);
    };
    odometry::Parameters p = sessionParameters(config);
    p.odometry.emitAllOutputs = true;
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    std::vector<double> inRepeats;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.time > sequence->captureTime(59) + 1e-6 && o.time < sequence->captureTime(80) - 1e-6)
            inRepeats.push_back(o.time);
    }
    // 20 repeated sets at 20 Hz over 1 s: the first one more than 0.3 s
    // after the last accepted set gets through (0.30 or 0.35 s later, as the
    // frame times round).
    ASSERT_GE(inRepeats.size(), 2u);
    ASSERT_LE(inRepeats.size(), 3u);
    double previous = sequence->captureTime(59);
    for (double t : inRepeats) {
        EXPECT_GT(t - previous, 0.3 - 1e-9) << t;
        EXPECT_LT(t - previous, 0.35 + 1e-9) << t;
        previous = t;
    }
    const Errors e = evaluate(run, *sequence);
    EXPECT_TRUE(e.finite);
    EXPECT_EQ(run.outputs.back().label, kLabelTracking);
    EXPECT_LT(e.maxTrackingError, 0.1);
}

struct FrozenCase {
    const char* name;
    bool frozenMode;
    bool withdrawn;  // the tracker was asked to forget its camera tracks
    bool cleared;    // the frozen camera's frames were cleared
};

// The second camera keeps delivering frame 59's picture from frame 60 on
// while the first one moves: its tracks are withdrawn (or, in frozen-camera
// mode, its frames cleared) and the filter goes on with the first camera.
TEST(Session, AFrozenCameraIsWithdrawn) {
    const std::vector<FrozenCase> cases = {{"default", false, true, false},
                                           {"frozen-camera mode", true, false, true}};
    for (const FrozenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 14);
        const auto sequence = sim::createSequence(config);
        sim_tracks::RunHooks hooks;
        hooks.decorateFrames = [&](tracker::FrameSet& set, int frame) {
            for (std::size_t camera = 0; camera < set.frames.size(); ++camera)
                set.frames[camera]->image =
                    picture(camera == 1 && frame >= 60 ? 59 : frame, camera);
        };
        odometry::Parameters p = sessionParameters(config);
        p.tracker.frozenCameraMode = c.frozenMode;
        const sim_tracks::RunResult run =
            sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
        const int frozenSets = sequence->frameCount() - 61;  // the first repeat still counts
        EXPECT_EQ(run.tracker.cameraTrackClears > 0, c.withdrawn);
        if (c.withdrawn) {
            EXPECT_EQ(run.tracker.cameraTrackClears, frozenSets);
        }
        EXPECT_EQ(run.tracker.secondCameraFrameSets,
                  run.tracker.frameSets - (c.cleared ? frozenSets : 0));
        const Errors e = evaluate(run, *sequence);
        EXPECT_TRUE(e.finite);
        EXPECT_EQ(run.sessions, 1);
        EXPECT_EQ(run.outputs.back().label, kLabelTracking);
        EXPECT_LT(e.maxTrackingError, 0.3);
    }
}

}  // namespace
