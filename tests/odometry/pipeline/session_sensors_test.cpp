// The filter session with absolute sensors from the simulator: external
// poses, GNSS, magnetometer and barometric altitude, through Control.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/odometry/pipeline/pipeline_fixtures.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/absolute_sensors.hpp"

namespace {

using namespace session_test;

// Rotates the device's x axis into the world and takes the angle of its horizontal part,
// counter-clockwise from the world's x axis, in radians from -π to π. Height drops out, so the
// result means little when that axis points nearly straight up or down.
double headingOf(const Eigen::Quaterniond& deviceToWorld) {
    const Eigen::Vector3d forward = deviceToWorld * Eigen::Vector3d::UnitX();
    return std::atan2(forward.y(), forward.x());
}

// The remainder brings the difference into -π to π before the sign is dropped, so headings on both
// sides of the wrap compare as close: 179° and -179° differ by 358°, which becomes -2° and then
// 2°.
double angleBetween(double a, double b) {
    return std::abs(std::remainder(a - b, 2 * M_PI));
}

// A car on the outdoor road loop, 320 x 240 stereo at 20 Hz, consumer IMU.
sim::SequenceConfig roadSequence(double duration, std::uint64_t seed) {
    // Starts from the short sequence and then replaces its duration, scene and landmark count; the
    // one seed goes into both the sequence and the scene.
    sim::SequenceConfig c = shortSequence(true, sim::TrajectoryKind::Road, seed);
    c.trajectory.duration = duration;
    c.scene = sim::sceneConfig(sim::SceneKind::Outdoor, seed);
    c.features.landmarkCount = 4000;
    return c;
}

TEST(SessionSensors, FirstExternalPoseReposesThenPosesUpdate) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 21);
    const auto sequence = sim::createSequence(config);
    sim::ExternalPoseConfig poses;
    // The odometry runs in its own frame for the first second, so the first pose meets a filter
    // that is already going.
    poses.startTime = 1.0;
    // Points are turned by 0.7 rad (about 40°) about the vertical first and shifted afterwards, so
    // the simulated origin lands at (5, -3, 1), nearly 6 m away. A turn about the vertical leaves
    // the direction of gravity as it was.
    poses.frame = Eigen::Translation3d(5, -3, 1) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ());
    sim_tracks::AbsoluteStreams streams;
    streams.poses = sim::simulateExternalPoses(sequence->trajectory(), poses);
    sim_tracks::RunHooks hooks;
    hooks.beforeImu = sim_tracks::absoluteSensorFeeder(*sequence, streams);
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, sessionParameters(config), trackerConfig(config), hooks);
    int checked = 0;
    double worst = 0, worstAngle = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        // Outputs before the first pose are still in the odometry's own frame; the extra 0.2 s
        // leaves time for the change of frame.
        if (o.time < 1.2)
            continue;
        const sim::TrajectorySample truth = sequence->trajectory().evaluate(o.time);
        // The truth is moved into the external frame and compared directly. No alignment is
        // fitted, so an offset that stays constant counts as error too.
        const Eigen::Vector3d expected = poses.frame * truth.position;
        const Eigen::Quaterniond expectedQ =
            Eigen::Quaterniond(poses.frame.rotation()) * truth.orientation;
        worst = std::max(worst, (o.position - expected).norm());
        // The angular distance is the same for q and -q, so the sign of the estimated quaternion
        // does not matter.
        worstAngle = std::max(worstAngle, o.orientation.angularDistance(expectedQ));
        // Counted because the worst errors start at 0: without compared outputs, both limits would
        // be met trivially.
        ++checked;
    }
    std::printf("external poses: worst position error %.3f m, orientation %.2f deg\n", worst,
                worstAngle * 180 / M_PI);
    // Without the poses the odometry's own frame is metres and tens of
    // degrees away from the external one.
    EXPECT_GT(checked, 80);
    // A pose of the last frame set's instant updates that frame's pose, not
    // the current one 45 ms on (which cost 7 cm at walking speed).
    EXPECT_LT(worst, 0.05);
    EXPECT_LT(worstAngle, 2.0 * M_PI / 180);
    // Moving to the external frame is a jump of metres, yet it has to happen within the first back
    // end, without a rebuild.
    EXPECT_EQ(run.sessions, 1);
}

struct GnssRun {
    // Negative means that no global output has been seen; runWithGnss uses this to recognise the
    // first one.
    double firstGlobalTime = -1;
    double travelledAtFirstGlobal = 0;  // horizontal distance from the start, m
    double rmse = 0;                    // horizontal, after the alignment
    double worst = 0;
    int globalOutputs = 0;
    bool enuFrameEverywhere = true;
};

// Global positions of the outputs, through their own ENU frame and WGS-84,
// against the true IMU position.
GnssRun runWithGnss(const sim::SequenceConfig& config, const sim::GeodeticFrame& frame,
                    const sim::GnssConfig& gnss) {
    const auto sequence = sim::createSequence(config);
    sim_tracks::AbsoluteStreams streams;
    streams.gnss = sim::simulateGnss(sequence->trajectory(), frame, gnss);
    sim_tracks::RunHooks hooks;
    hooks.beforeImu = sim_tracks::absoluteSensorFeeder(*sequence, streams);
    odometry::Parameters p = sessionParameters(config);
    // The filter gets the same antenna offset that the simulator used, so the lever arm does not
    // show up as a position error.
    p.imuToGnss = gnss.antenna;
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    GnssRun r;
    const Eigen::Vector3d start = sequence->trajectory().evaluate(0).position;
    double sum = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        // Before the first fix there is nothing to place an origin with, so these outputs are left
        // out. Reading the first fix requires a stream that is not empty.
        if (o.time < streams.gnss.front().time)
            continue;
        // Tested before outputs without a global pose are skipped: the origin has to be there from
        // the first fix on, while the global pose comes only after the heading is aligned.
        r.enuFrameEverywhere = r.enuFrameEverywhere && o.hasEnuFrame;
        if (!o.hasGlobalPose)
            continue;
        const sim::TrajectorySample truth = sequence->trajectory().evaluate(o.time);
        if (r.firstGlobalTime < 0) {
            r.firstGlobalTime = o.time;
            // This is the straight-line distance from the start, not the length of the path
            // driven.
            r.travelledAtFirstGlobal = (truth.position - start).head<2>().norm();
        }
        // The session's East-North-Up frame has its own origin, so its positions cannot be
        // compared with the simulator's directly. Going through WGS-84 into the simulator's frame
        // removes the difference between the origins.
        const Eigen::Vector3d estimate = frame.wgsToEnu(o.enuFrame.enuToWgs(o.globalPose.position));
        const double e = (estimate - frame.worldToEnu(truth.position)).head<2>().norm();
        sum += e * e;
        r.worst = std::max(r.worst, e);
        ++r.globalOutputs;
    }
    // Without global outputs the error stays 0 instead of becoming NaN from 0 / 0.
    if (r.globalOutputs > 0)
        r.rmse = std::sqrt(sum / r.globalOutputs);
    return r;
}

TEST(SessionSensors, GnssAlignsAfterThirtyMetresDespiteAHeadingError) {
    const sim::SequenceConfig config = roadSequence(16.0, 22);
    sim::GeodeticFrame frame;
    // With this offset left uncorrected, a position 30 m from the start would be about 42 m off
    // (30 · √2), far beyond the limit on the worst error.
    frame.headingOffsetDegrees = 90.0;
    sim::GnssConfig gnss;
    gnss.antenna = Eigen::Vector3d(0.2, 0.0, 0.4);
    gnss.startTime = 0.5;
    gnss.seed = 22;
    const GnssRun r = runWithGnss(config, frame, gnss);
    std::printf(
        "GNSS, 16 s road, 90 deg heading error: first global output at %.2f s after %.1f m, "
        "horizontal error RMS %.2f m, worst %.2f m (fixes: %.1f m per axis)\n",
        r.firstGlobalTime, r.travelledAtFirstGlobal, r.rmse, r.worst, gnss.horizontalStd);
    EXPECT_TRUE(r.enuFrameEverywhere);
    // Stops the test here when there are too few global outputs, as a worst error of 0 from an
    // empty run would satisfy the last limit.
    ASSERT_GT(r.globalOutputs, 50);
    EXPECT_GT(r.travelledAtFirstGlobal, 25.0);  // 30 m between noisy fixes
    // Against a 90° heading error, tens of metres away from the start.
    EXPECT_LT(r.worst, 4 * gnss.horizontalStd);
}

TEST(SessionSensors, GnssOnAMinuteOfRoadStaysWithinTheFixAccuracy) {
    TAVIREL_SKIP_UNLESS_HEAVY();
    for (std::uint64_t seed : {31, 32, 33}) {
        const sim::SequenceConfig config = roadSequence(60.0, seed);
        sim::GeodeticFrame frame;
        frame.headingOffsetDegrees = 90.0;
        sim::GnssConfig gnss;
        gnss.antenna = Eigen::Vector3d(0.2, 0.0, 0.4);
        gnss.startTime = 0.5;
        // The seed varies the fix noise together with the road sequence, so each pass is a
        // different drive with different errors.
        gnss.seed = seed;
        const GnssRun r = runWithGnss(config, frame, gnss);
        std::printf(
            "GNSS, 60 s road, seed %d: aligned at %.2f s after %.1f m, horizontal error RMS "
            "%.2f m, worst %.2f m (fixes: %.1f m per axis)\n",
            static_cast<int>(seed), r.firstGlobalTime, r.travelledAtFirstGlobal, r.rmse, r.worst,
            gnss.horizontalStd);
        // Within the fixes' stated horizontal accuracy (√2 σ per axis).
        EXPECT_LT(r.rmse, std::sqrt(2.0) * gnss.horizontalStd) << seed;
    }
}

struct DeclinationCase {
    const char* name;
    bool worldField;
    double parameter;
};

// The simulated world is 90° off ENU in heading; the magnetometer turns the
// filter onto ENU, with the declination from the world field or the
// parameter.
TEST(SessionSensors, MagnetometerTurnsTheHeadingOntoEnu) {
    // Each case supplies the 8° by one route only: the first leaves the parameter at 0, the second
    // withholds the world field. A filter that ignored its source would end about 8° off, above
    // the 5° limit.
    const std::vector<DeclinationCase> cases = {{"world field", true, 0.0},
                                                {"declination parameter", false, 8.0}};
    for (const DeclinationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 23);
        const auto sequence = sim::createSequence(config);
        sim::GeodeticFrame frame;
        frame.headingOffsetDegrees = 90.0;
        sim::MagnetometerConfig magnetometer;
        magnetometer.declinationDegrees = 8.0;
        sim_tracks::AbsoluteStreams streams;
        streams.magnetometer =
            sim::simulateMagnetometer(sequence->trajectory(), frame, magnetometer);
        streams.giveWorldField = c.worldField;
        // Filled in for both cases; the flag above carries the choice between them.
        streams.worldField = magnetometer.worldField();
        sim_tracks::RunHooks hooks;
        hooks.beforeImu = sim_tracks::absoluteSensorFeeder(*sequence, streams);
        odometry::Parameters p = sessionParameters(config);
        p.odometry.useMagnetometer = true;
        p.odometry.magneticDeclinationDegrees = c.parameter;
        // The capture has to start before the run and ends when the text is fetched, so it holds
        // what the whole session printed.
        testing::internal::CaptureStderr();
        const sim_tracks::RunResult run =
            sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Assuming zero declination"), std::string::npos);
        ASSERT_FALSE(run.outputs.empty());
        // Only the last output is judged, which gives the filter the whole sequence to turn its
        // heading.
        const sim_tracks::RunOutput& last = run.outputs.back();
        const sim::TrajectorySample truth = sequence->trajectory().evaluate(last.time);
        const Eigen::Quaterniond enuTruth =
            Eigen::Quaterniond(frame.worldToEnuRotation()) * truth.orientation;
        const double error = angleBetween(headingOf(last.orientation), headingOf(enuTruth));
        std::printf("magnetometer (%s): heading error at the end %.2f deg\n", c.name,
                    error * 180 / M_PI);
        // A steep field (73° inclination) turns tilt errors into heading errors.
        EXPECT_LT(error, 5.0 * M_PI / 180);
    }
}

// Samples with values that are not finite never reach the filter; the
// warning about them is rate-limited.
TEST(SessionSensors, NonFiniteSamplesAreDroppedWithAWarning) {
    const sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 24);
    const auto sequence = sim::createSequence(config);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<sim::ImuSample>& imu = sequence->imuSamples();
    int sent = 0;
    sim_tracks::RunHooks hooks;
    hooks.beforeImu = [&](odometry::Control& control, std::size_t i) {
        // Sends one bad sample every 20 IMU samples from 3 s on, when the filter is already
        // running, and stops after 12.
        if (imu[i].time < 3.0 || sent >= 12 || i % 20 != 0)
            return;
        const double t = imu[i].time;
        // The counter is read before it is incremented, so the kinds take turns starting with
        // GNSS, and 12 samples make three of each.
        switch (sent++ % 4) {
            case 0:
                // One NaN among finite values, with a valid covariance, has to be enough to drop
                // the whole fix.
                control.addGnss(t, Eigen::Vector3d(60.0, nan, 10.0), Eigen::Matrix3d::Identity());
                break;
            case 1:
                control.addMagnetometer(t, Eigen::Vector3d(nan, 1, 1));
                break;
            case 2:
                // The conversion to float keeps the NaN.
                control.addAltitude(t, static_cast<float>(nan));
                break;
            default: {
                slam::ExternalPoseSample pose;
                pose.time = t;
                pose.hasLocalPosition = true;
                pose.localPosition = Eigen::Vector3d(1, nan, 0);
                pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
                control.addExternalPose(pose);
            }
        }
    };
    odometry::Parameters p = sessionParameters(config);
    // Both sensors are switched on so that their samples are not simply passed over as unused.
    p.odometry.useMagnetometer = true;
    p.odometry.useAltitude = true;
    p.odometry.magneticDeclinationDegrees = 1.0;
    testing::internal::CaptureStderr();
    const sim_tracks::RunResult run =
        sim_tracks::runSequence(*sequence, p, trackerConfig(config), hooks);
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning count below relies on this number: 12 drops reach the 10th but not a third
    // message.
    EXPECT_EQ(sent, 12);
    // Printed at the 1st and the 10th dropped sample.
    EXPECT_EQ(pipeline_test::linesWith(err, "not finite").size(), 2u) << err;
    const Errors e = evaluate(run, *sequence);
    EXPECT_TRUE(e.finite);
    EXPECT_EQ(run.sessions, 1);
    EXPECT_EQ(run.outputs.back().label, kLabelTracking);
    for (const sim_tracks::RunOutput& o : run.outputs)
        EXPECT_FALSE(o.hasEnuFrame);  // the bad GNSS fix fixed no origin
}

}  // namespace
