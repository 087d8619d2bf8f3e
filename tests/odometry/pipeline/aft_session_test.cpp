// The optimisation-path session against a scripted VIO driver: the error
// without a driver, the VIO sample record, pose priors from external poses
// and GNSS, the tracking label and score, the status line, triggers and the
// operations this path does not serve.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "odometry/pipeline/session.hpp"
#include "simulated_session.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/scripted_slam.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"

namespace {

constexpr int kLabelTracking = 2;
constexpr int kTriggerTag = 77;

// Every accepted frame: the given label, a pose that advances 1 cm a frame,
// one trail pose, and the first `mapShare` of the frame's tracks as map points.
scripted::DriverScript labelledOutputs(int label, double mapShare) {
    return [label, mapShare](const slam::SlamAft::FrameInput& input, odometry::Output& output) {
        output.statusLabel = label;
        output.setPosition(Eigen::Vector3d(0.01 * input.frameSetIndex, 0, 0));
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        auto trail = std::make_shared<odometry::Output::PoseTrail>(1);
        (*trail)[0].time = input.frameSet->time - 0.05;
        (*trail)[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
        output.setPoseTrail(trail);
        auto points = std::make_shared<std::vector<odometry::Output::MapPoint>>();
        const auto& tracks = input.trackerOutput.tracks;
        const auto count = static_cast<std::size_t>(std::ceil(mapShare * tracks.size()));
        for (std::size_t i = 0; i < count && i < tracks.size(); ++i) {
            odometry::Output::MapPoint point;
            point.trackId = tracks[i].id;
            point.position = Eigen::Vector3d(0, 0, 2);
            points->push_back(point);
        }
        output.mapPoints = points;
        return true;
    };
}

odometry::Parameters aftParameters(const sim::SequenceConfig& c) {
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.aftVio = true;
    p.odometry.rebuildWhenLost = false;
    return p;
}

struct AftRun {
    sim_tracks::RunResult run;
    std::shared_ptr<scripted::DriverRecord> record = std::make_shared<scripted::DriverRecord>();
};

AftRun runAft(const odometry::Parameters& p, scripted::DriverScript script,
              sim_tracks::RunHooks hooks = {}, const sim_tracks::AbsoluteStreams* streams = nullptr,
              double endTime = 3.0) {
    // Moving from the start: frames at rest score 1 whatever the map.
    sim::SequenceConfig c = session_test::shortSequence(false, sim::TrajectoryKind::Walking, 7);
    c.trajectory.stationaryPeriods.clear();
    const auto sequence = sim::createSequence(c);
    AftRun out;
    hooks.endTime = endTime;
    hooks.session.aftDriverFactory = scripted::scriptedDriverFactory(out.record, script);
    if (streams)
        hooks.beforeImu = sim_tracks::absoluteSensorFeeder(*sequence, *streams);
    out.run = sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
    return out;
}

std::unique_ptr<odometry::BackEnd> directSession(std::shared_ptr<scripted::DriverRecord> record,
                                                 const odometry::Parameters& p) {
    odometry::SessionOptions options;
    options.aftDriverFactory = scripted::scriptedDriverFactory(record, labelledOutputs(2, 1.0));
    return odometry::createSession(
        p, nullptr,
        [](const odometry::Parameters&) {
            return std::make_unique<scripted::IdleTrackerControl>();
        },
        options);
}

TEST(AftSession, WithoutADriverTheFirstStepIsUnsupportedInTheBuild) {
    const sim::SequenceConfig c =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 7);
    const auto sequence = sim::createSequence(c);
    sim_tracks::RunHooks hooks;
    // A build without the optimisation driver: the factory gives none.
    hooks.session.aftDriverFactory = [](const odometry::Parameters&, api::OutputProcessor*,
                                        odometry::DebugAPI*) {
        return std::unique_ptr<slam::SlamAft>();
    };
    const std::string error = test_support::messageOf([&] {
        sim_tracks::runSequence(*sequence, aftParameters(c), session_test::trackerConfig(c), hooks);
    });
    EXPECT_EQ(error, "unsupported in the build");
}

TEST(AftSession, VioSampleCarriesTheConjugatedStartOrientation) {
    struct Case {
        const char* name;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;  // w first, as given
        Eigen::Vector3d sentPosition;
        Eigen::Vector4f sent;  // x, y, z, w
    };
    const Case cases[] = {
        {"no start pose", Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero(),
         Eigen::Vector3d::Zero(), Eigen::Vector4f(0, 0, 0, 1)},
        {"below 1e-12 counts as none", Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Constant(1e-13),
         Eigen::Vector3d::Zero(), Eigen::Vector4f(0, 0, 0, 1)},
        {"turned", Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.6, 0.8, 0, 0),
         Eigen::Vector3d(1, 2, 3), Eigen::Vector4f(-0.8f, -0.0f, -0.0f, 0.6f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.slam.aftVio = true;
        auto record = std::make_shared<scripted::DriverRecord>();
        std::unique_ptr<odometry::BackEnd> backEnd = directSession(record, p);
        backEnd->setInitialPose(c.position, c.orientation);
        odometry::SyncedSample sample;
        sample.imu.time = 1.5;
        sample.imu.angularRate = Eigen::Vector3d(0.1, 0.2, 0.3);
        sample.imu.acceleration = Eigen::Vector3d(0.4, 0.5, 9.8);
        odometry::Output output;
        EXPECT_EQ(backEnd->process(sample, {}, output), 0);
        double time = 0;
        EXPECT_FALSE(backEnd->getTime(time));
        EXPECT_EQ(time, 1.5);
        ASSERT_EQ(record->samples.size(), 1u);
        const slam::SlamAft::VioSample& v = record->samples[0];
        EXPECT_FALSE(v.hasFrame);
        EXPECT_EQ(v.startPosition, c.sentPosition);
        EXPECT_EQ(v.startOrientation, c.sent);
        const std::array<float, 6> imu{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 9.8f};
        EXPECT_EQ(v.imu, imu);
        EXPECT_TRUE(record->frames.empty());
    }
}

TEST(AftSession, OperationsOfTheFilterPathAreInternalErrors) {
    odometry::Parameters p;
    p.slam.aftVio = true;
    auto record = std::make_shared<scripted::DriverRecord>();
    std::unique_ptr<odometry::BackEnd> backEnd = directSession(record, p);
    EXPECT_EQ(test_support::messageOf([&] { backEnd->lockBiases(); }),
              "Tavirel error: x:" + std::to_string(util::kCheckAftLockBiases));
    EXPECT_EQ(test_support::messageOf([&] { backEnd->conditionOnLastPose(); }),
              "Tavirel error: x:" + std::to_string(util::kCheckAftConditionOnLastPose));
    EXPECT_EQ(backEnd->statusString(), "UNINITIALIZED, frame -1, KPs 0");
    EXPECT_FALSE(backEnd->hasGlobalReference());
    EXPECT_EQ(backEnd->getTimeShift(), 0.0);
}

// The per-frame score is 1 when enough tracks are map points: with the
// defaults (5 x 0.75 map points, track fraction 0.5) 60 % of the tracks pass
// and 40 % do not, as 6 and 4 of 10 do. Only the driver's label 2 is replaced
// by the estimator's.
TEST(AftSession, TrackingLabelFollowsTheScoreOfMapPointTracks) {
    struct Case {
        const char* name;
        int driverLabel;
        double mapShare;
        bool reachesTracking;
        int keptLabel;  // -1: not checked
    };
    const Case cases[] = {
        {"60 % map points", kLabelTracking, 0.6, true, -1},
        {"40 % map points", kLabelTracking, 0.4, false, -1},
        {"driver initialising", 0, 1.0, false, 0},
        {"driver lost", 3, 1.0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 7);
        const AftRun r = runAft(aftParameters(config), labelledOutputs(c.driverLabel, c.mapShare));
        ASSERT_FALSE(r.run.outputs.empty());
        ASSERT_FALSE(r.record->frames.empty());
        EXPECT_GT(r.record->frames.back().tracks, 20u);
        bool tracking = false;
        for (const sim_tracks::RunOutput& o : r.run.outputs) {
            tracking = tracking || o.label == kLabelTracking;
            if (c.keptLabel >= 0) {
                EXPECT_EQ(o.label, c.keptLabel);
            }
        }
        EXPECT_EQ(tracking, c.reachesTracking);
        // Outputs carry the frame's own pose, stamped with its sample time.
        const sim_tracks::RunOutput& last = r.run.outputs.back();
        EXPECT_NEAR(last.position.x(), 0.01 * last.tag, 1e-12);
    }
}

TEST(AftSession, StatusLineAndTriggersAnsweredFromTheLastOutput) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 7);
    std::vector<std::string> status;
    sim_tracks::RunHooks hooks;
    const auto sequence = sim::createSequence(config);
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        if (i == 0 || i == 500)
            status.push_back(control.statusString());
        if (i == 400)
            control.addTrigger(imu[i].time - 0.01, kTriggerTag);
    };
    const AftRun r = runAft(aftParameters(config), labelledOutputs(kLabelTracking, 0.6), hooks);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], "UNINITIALIZED, frame -1, KPs 0");
    // The quality word (INIT, DEGRADED, LOST or none) is checked on its own:
    // an empty alternative is not portable in these expressions.
    EXPECT_THAT(status[1], testing::MatchesRegex("KFs 2, MPs [0-9]+, t [0-9.]+, quality [A-Z]*, "
                                                 "frame [0-9]+, KPs [0-9]+"));
    const std::string quality = status[1].substr(
        status[1].find("quality ") + 8,
        status[1].find(',', status[1].find("quality ")) - status[1].find("quality ") - 8);
    EXPECT_TRUE(quality.empty() || quality == "INIT" || quality == "DEGRADED" || quality == "LOST")
        << status[1];
    int triggers = 0;
    for (std::size_t i = 1; i < r.run.outputs.size(); ++i) {
        const sim_tracks::RunOutput& o = r.run.outputs[i];
        if (o.tag != kTriggerTag)
            continue;
        ++triggers;
        // The pose of the last processed frame, not an empty INIT record.
        const sim_tracks::RunOutput& previous = r.run.outputs[i - 1];
        EXPECT_EQ(o.position, previous.position);
        EXPECT_EQ(o.label, previous.label);
        EXPECT_GT(o.position.norm(), 0.0);
    }
    EXPECT_EQ(triggers, 1);
}

// An external pose is the first choice of a frame's pose prior, a GNSS fix
// the second; both queues are read up to the frame's time.
TEST(AftSession, PosePriorsComeFromExternalPosesThenGnss) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 7);
    const auto sequence = sim::createSequence(config);
    sim::ExternalPoseConfig poseConfig;
    poseConfig.rate = 5.0;
    sim::GnssConfig gnssConfig;
    gnssConfig.rate = 10.0;
    struct Case {
        const char* name;
        bool poses;
        bool gnss;
    };
    const Case cases[] = {
        {"external poses", true, false},
        {"GNSS", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_tracks::AbsoluteStreams streams;
        if (c.poses)
            streams.poses = sim::simulateExternalPoses(sequence->trajectory(), poseConfig);
        if (c.gnss)
            streams.gnss =
                sim::simulateGnss(sequence->trajectory(), sim::GeodeticFrame(), gnssConfig);
        const AftRun r =
            runAft(aftParameters(config), labelledOutputs(kLabelTracking, 0.6), {}, &streams);
        int fromPoses = 0, fromGnss = 0;
        for (const scripted::DriverRecord::Frame& f : r.record->frames) {
            if (!f.hasPosePrior)
                continue;
            if (f.posePrior.fromGnss) {
                ++fromGnss;
                EXPECT_TRUE(f.posePrior.orientation.isZero());
                EXPECT_GT(f.posePrior.covariance.trace(), 0.0);
            } else {
                ++fromPoses;
                EXPECT_NEAR(f.posePrior.orientation.norm(), 1.0, 1e-9);
            }
        }
        // About 3 s of 5 Hz poses and 10 Hz fixes.
        EXPECT_EQ(fromPoses > 10, c.poses);
        if (c.poses && c.gnss) {
            // Fixes fill only the frames without a new pose.
            EXPECT_GT(fromGnss, 10);
            EXPECT_LT(fromGnss, 30);
        } else {
            EXPECT_EQ(fromGnss > 20, c.gnss);
        }
    }
}

}  // namespace
