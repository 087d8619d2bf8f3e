/*
 * Checks the front end, which dead-reckons from the latest back-end output through the IMU samples
 * and answers triggers with the state it has at their times. Outputs, samples and triggers are
 * pushed in by hand in a chosen order, and the answers are collected through popOutput. Most cases
 * use a device at rest, so that position, velocity and tag tell which base and which sample served
 * a trigger. The order of the calls is what many tests are about: triggers may come before the
 * base, behind the last answer or while no base can serve them. Where triggers are discarded, the
 * warnings on stderr are compared word for word.
 */
#include "odometry/pipeline/front_end.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tools/sim/imu_simulator.hpp"
#include "tools/sim/trajectory.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::FrontEnd;
using odometry::ImuSample;
using odometry::Output;

// Must equal the gravity the front end removes; otherwise a device at rest would accelerate and
// the exact position checks below would fail.
constexpr double kGravity = 9.819;

// A device at rest in the level orientation reads (0, 0, g): no motion.
ImuSample restSample(double time) {
    ImuSample s;
    s.time = time;
    s.accelerometerTime = time;
    s.acceleration = Eigen::Vector3d(0, 0, kGravity);
    return s;
}

// Level and without rotation, so the velocity given here keeps its direction and rest samples
// leave it unchanged.
Output baseOutput(double time, const Eigen::Vector3d& position, const Eigen::Vector3d& velocity) {
    Output output;
    output.time = time;
    output.setPosition(position);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.setVelocity(velocity);
    output.statusLabel = 2;
    return output;
}

// Empties the queue, so a later call returns only what was answered since.
std::vector<Output> popAll(FrontEnd& frontEnd) {
    std::vector<Output> outputs;
    Output output;
    while (frontEnd.popOutput(output))
        outputs.push_back(output);
    return outputs;
}

// Rest samples every `step` seconds in [from, to].
void addRest(FrontEnd& frontEnd, double from, double to, double step) {
    for (int k = 0;; ++k) {
        // Computed from k rather than summed up, so rounding does not build up; the 1e-12 keeps
        // the sample at `to`. From 0.875 to 1.5 in steps of 0.125 this gives six samples.
        const double t = from + k * step;
        if (t > to + 1e-12)
            break;
        frontEnd.addImu(restSample(t));
    }
}

// Angle (radians) between two w-first unit quaternions.
double angleBetween(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    // The dot product is the cosine of half the angle, hence the factor 2. The absolute value
    // treats q and -q as the one rotation they are, and the minimum keeps rounding above 1 from
    // turning acos into NaN. For a turn of 0.02 against identity the dot product is cos(0.01),
    // which gives 0.02.
    return 2 * std::acos(std::min(1.0, std::abs(a.dot(b))));
}

// Starts from the true state at 3.0 s and compares the answers with the simulated path. Noise is
// off and the path has no standstill, so what remains is the error of the integration itself.
TEST(FrontEnd, DeadReckoningFollowsTheTrajectory) {
    sim::TrajectoryConfig trajectoryConfig;
    trajectoryConfig.kind = sim::TrajectoryKind::FigureEight;
    trajectoryConfig.duration = 6;
    trajectoryConfig.stationaryPeriods = {};
    const auto trajectory = sim::createTrajectory(trajectoryConfig);
    sim::ImuConfig imuConfig;
    imuConfig.noise = false;
    imuConfig.rate = 500;
    const std::vector<sim::ImuSample> samples = sim::simulateImu(*trajectory, imuConfig, 4.0);

    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    const double baseTime = 3.0;
    const sim::TrajectorySample truth0 = trajectory->evaluate(baseTime);
    Output base;
    base.time = baseTime;
    base.setPosition(truth0.position);
    base.setOrientation(sim::engineQuaternion(truth0));
    base.setVelocity(truth0.velocity);
    frontEnd->addOutput(base, true);
    const std::vector<double> triggers = {3.1, 3.25, 3.5};
    // The triggers wait until the samples pass them. The same truncating expression makes the
    // expected tag further down, so rounding in t * 100 cannot cause a mismatch.
    for (double t : triggers)
        frontEnd->addTrigger(t, static_cast<int>(t * 100));
    for (const sim::ImuSample& s : samples) {
        ImuSample sample;
        sample.time = s.time;
        sample.accelerometerTime = s.time;
        sample.angularRate = s.gyroscope;
        sample.acceleration = s.accelerometer;
        frontEnd->addImu(sample);
    }
    const std::vector<Output> outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), triggers.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        EXPECT_EQ(o.time, triggers[i]);
        EXPECT_EQ(o.tag, static_cast<int>(triggers[i] * 100));
        // The state is that of the last IMU sample at or before the trigger.
        const double stateTime = std::floor(triggers[i] * 500 + 1e-9) / 500;
        const sim::TrajectorySample truth = trajectory->evaluate(stateTime);
        // The bounds below scale with this time: after 0.5 s they allow 1 mm, 5 mm/s and 1.5 mrad,
        // after 0.1 s a fifth of that.
        const double horizon = stateTime - baseTime;
        // First-order integration at 2 ms steps: the errors grow with the
        // horizon (measured: 0.3 mm, 2.5 mm/s and 0.7 mrad after 0.5 s of
        // figure-eight motion); the world-frame rates inherit the rotation error.
        EXPECT_LT((o.getPosition() - truth.position).norm(), 2e-3 * horizon) << o.time;
        EXPECT_LT((o.getVelocity() - truth.velocity).norm(), 1e-2 * horizon) << o.time;
        EXPECT_LT(angleBetween(o.getOrientation(), sim::engineQuaternion(truth)), 3e-3 * horizon)
            << o.time;
        // The front end reports rates in world axes while the simulator gives them in IMU axes, so
        // the truth is rotated before the comparison.
        const Eigen::Vector3d worldAngularVelocity =
            truth.orientation * truth.angularVelocity;  // IMU to world
        EXPECT_LT((o.angularVelocity.cast<double>() - worldAngularVelocity).norm(), 2e-3 * horizon)
            << o.time;
        EXPECT_LT((o.acceleration.cast<double>() - truth.acceleration).norm(), 2.5e-2 * horizon)
            << o.time;
    }
}

TEST(FrontEnd, BackEndOutputBecomesTheBaseOnceALaterImuSampleArrives) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    frontEnd->addOutput(baseOutput(10.0, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero()), true);
    // A sample at exactly the base time is not enough to take the base over, so the trigger at
    // 10.0 stays unanswered.
    frontEnd->addImu(restSample(10.0));
    frontEnd->addTrigger(10.0, 5);
    EXPECT_TRUE(popAll(*frontEnd).empty());
    // One 64th of a second later, a step that binary floating point holds exactly. The velocity is
    // zero, so the position can be compared without a tolerance.
    frontEnd->addImu(restSample(10.015625));
    const auto outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].getPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(outputs[0].tag, 5);
}

// The base moves at 1 m/s along x from 9.98, so x in the answer reveals the time of the state
// used. A state of 10.01 gives 0.03, and one of 9.985 gives 0.005.
TEST(FrontEnd, TriggerIsAnsweredWithTheStateOfTheLastImuSampleBeforeIt) {
    struct Case {
        const char* name;
        double offset;
        bool withOffset;
        double trigger;
        std::vector<double> imu;
        std::size_t answeredAfter;  // IMU samples added when the answer appears
        double stateTime;
    };
    // In the offset case the trigger at 10.0 becomes 9.99 on the IMU clock: 9.985 is the last
    // sample before it and 9.995 releases the answer. Without the offset the state would be that
    // of 9.995, released by the third sample. A sample exactly at the trigger time is itself used
    // and releases the answer at once.
    const std::vector<Case> cases = {
        {"between two samples", 0.0, false, 10.02, {10.01, 10.03}, 2, 10.01},
        {"frame trigger with time offset", 0.01, true, 10.0, {9.985, 9.995, 10.005}, 2, 9.985},
        {"exactly at a sample", 0.0, false, 10.02, {10.01, 10.02, 10.03}, 2, 10.02},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        auto frontEnd = FrontEnd::create(parameters);
        frontEnd->setTimeOffset(c.offset);
        const Eigen::Vector3d velocity(1, 0, 0);
        frontEnd->addOutput(baseOutput(9.98, Eigen::Vector3d::Zero(), velocity), true);
        frontEnd->addImu(restSample(9.98));
        // A sample later than the base makes the front end adopt it before the trigger is added.
        frontEnd->addImu(restSample(9.981));
        if (c.withOffset)
            frontEnd->addTriggerWithOffset(c.trigger, 77);
        else
            frontEnd->addTrigger(c.trigger, 77);
        std::vector<Output> outputs;
        for (std::size_t i = 0; i < c.imu.size(); ++i) {
            frontEnd->addImu(restSample(c.imu[i]));
            const auto more = popAll(*frontEnd);
            if (!more.empty()) {
                // Reached only when an answer appears; one that never comes is caught by the size
                // check after the loop.
                EXPECT_EQ(i + 1, c.answeredAfter) << c.name;
            }
            outputs.insert(outputs.end(), more.begin(), more.end());
        }
        ASSERT_EQ(outputs.size(), 1u) << c.name;
        // The answer carries the time that was asked for, not the time of the sample behind it,
        // also when an offset applies.
        EXPECT_EQ(outputs[0].time, c.trigger) << c.name;
        EXPECT_EQ(outputs[0].tag, 77) << c.name;
        EXPECT_NEAR(outputs[0].getPosition().x(), c.stateTime - 9.98, 1e-12) << c.name;
        EXPECT_EQ(outputs[0].getVelocity(), velocity) << c.name;
    }
}

TEST(FrontEnd, TriggersBeforeTheFirstBaseAreDroppedSilently) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    frontEnd->addTrigger(0.5, 1);
    frontEnd->addTrigger(1.5, 2);
    addRest(*frontEnd, 0.0, 2.0, 0.125);
    testing::internal::CaptureStderr();
    // No sample follows: adding the base replays the stored ones and serves the trigger at 1.5 by
    // itself. The one at 0.5 lies before the base and goes without a warning, since nothing could
    // have served it.
    frontEnd->addOutput(baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].tag, 2);
}

TEST(FrontEnd, TriggersThatCannotBeServedAreDiscardedAtTheNextBase) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    Output noPose = baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    // An all-zero quaternion marks an output without a pose. It is accepted as an output but
    // cannot serve triggers.
    noPose.setOrientation(Eigen::Vector4d::Zero());
    frontEnd->addOutput(noPose, true);
    addRest(*frontEnd, 0.875, 1.5, 0.125);
    frontEnd->addTrigger(1.25, 1);
    EXPECT_TRUE(popAll(*frontEnd).empty());
    testing::internal::CaptureStderr();
    // The waiting trigger at 1.25 now lies before the new base at 1.375, so it can no longer be
    // served. Unlike triggers older than the very first base, it is reported.
    frontEnd->addOutput(baseOutput(1.375, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: discarding trigger 1.250000\n");
    EXPECT_TRUE(popAll(*frontEnd).empty());
}

// Deliveries stop after one answer once an output arrives with the flag false, and resume with the
// next good one. Hence 1625 is delivered, 1750 and 1875 are not, and 2125 is again.
TEST(FrontEnd, OneOutputIsDeliveredAfterTheBaseTurnsBad) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    struct Phase {
        double baseTime;
        bool good;
        std::vector<double> triggers;
    };
    const std::vector<Phase> phases = {
        {1.0, true, {1.125, 1.25}},
        {1.5, false, {1.625, 1.75, 1.875}},
        {2.0, true, {2.125}},
    };
    std::vector<int> delivered;
    // Carries on across the phases, so no sample is sent twice. Each phase runs 0.4375 s past its
    // base, beyond its last trigger, so a missing answer is due to the flag and not to missing
    // samples. The times are binary fractions and stay exact.
    double imuTime = 0.875;
    for (const Phase& phase : phases) {
        frontEnd->addOutput(
            baseOutput(phase.baseTime, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()),
            phase.good);
        for (double t : phase.triggers)
            frontEnd->addTrigger(t, static_cast<int>(t * 1000));
        for (; imuTime <= phase.baseTime + 0.4375; imuTime += 0.0625)
            frontEnd->addImu(restSample(imuTime));
        for (const Output& o : popAll(*frontEnd))
            delivered.push_back(o.tag);
    }
    EXPECT_EQ(delivered, (std::vector<int>{1125, 1250, 1625, 2125}));
}

// The back end's jump from the state dead-reckoned so far (zero pose, level,
// at rest) to its new output fades out in position, velocity and rotation
// alike, linearly over the smoothing time; a jump beyond the limit, or the
// first output of a new reference (initialised this step), applies at once.
TEST(FrontEnd, SmallCorrectionsFadeOutAndLargeOnesApplyAtOnce) {
    struct Case {
        std::string name;
        double correction;  // metres, along x
        double velocity;    // m/s, along y, of the new output
        double angle;       // radians about z, of the new output
        bool newReference;  // the output is the first after an initialisation
        bool smoothed;
    };
    // A power of two keeps the sample and trigger times exact, as the 1e-9 tolerances need.
    const double step = 1.0 / 128;
    // The last two cases carry the same velocity and rotation as the second; only the size of the
    // jump or the new reference stops the fade.
    const std::vector<Case> cases = {
        {"small", 0.05, 0, 0, false, true},
        {"smallWithVelocityAndRotation", 0.05, 0.02, 0.02, false, true},
        {"large", 0.3, 0.02, 0.02, false, false},
        {"newReference", 0.05, 0.02, 0.02, true, false},
    };
    // Smoothing time (1.125 - 1.0) / 0.125 = 1 s from the state at 1.125; the
    // last trigger comes after its end.
    const std::vector<double> triggers = {1.125 + 0.125, 1.625, 2.25};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.smoothCorrections = true;
        parameters.odometry.correctionSmoothingDivisor = 0.125f;
        auto frontEnd = FrontEnd::create(parameters);
        frontEnd->addOutput(baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()),
                            true);
        frontEnd->addTrigger(1.0625, 0);  // smoothing needs a served trigger
        // Ends exactly at the time of the next output, so the state held there is the one the jump
        // is measured from.
        addRest(*frontEnd, 0.9375, 1.125, step);
        ASSERT_EQ(popAll(*frontEnd).size(), 1u);
        Output next = baseOutput(1.125, Eigen::Vector3d(c.correction, 0, 0),
                                 Eigen::Vector3d(0, c.velocity, 0));
        // A turn about the vertical leaves the rest readings at rest.
        const Eigen::Vector4d rotation(std::cos(c.angle / 2), 0, 0, std::sin(c.angle / 2));
        next.setOrientation(rotation);
        next.initializedThisStep = c.newReference;
        frontEnd->addOutput(next, true);
        for (double t : triggers)
            frontEnd->addTrigger(t, 1);
        // Starts one step later because the sample at 1.125 has already been sent.
        addRest(*frontEnd, 1.125 + step, 2.5, step);
        const auto outputs = popAll(*frontEnd);
        ASSERT_EQ(outputs.size(), triggers.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const double t = triggers[i];
            EXPECT_EQ(outputs[i].time, t);
            // Share of the jump still withheld.
            const double k = c.smoothed ? std::max(0.0, 1 - (t - 1.125)) : 0.0;
            const Output& o = outputs[i];
            EXPECT_NEAR(o.getPosition().x(), (1 - k) * c.correction, 1e-9) << t;
            // There is no jump along y, so the position follows the full new velocity from 1.125
            // on while the reported velocity is still fading in. At 1.625 that means 0.01 m, but
            // 0.0125 m/s instead of 0.02.
            EXPECT_NEAR(o.getPosition().y(), c.velocity * (t - 1.125), 1e-9) << t;
            EXPECT_NEAR(o.getVelocity().y(), (1 - k) * c.velocity, 1e-9) << t;
            EXPECT_NEAR(angleBetween(o.getOrientation(), Eigen::Vector4d(1, 0, 0, 0)),
                        (1 - k) * c.angle, 1e-9)
                << t;
            // The rotation stays about the vertical.
            EXPECT_NEAR(o.getOrientation()(1), 0, 1e-12);
            EXPECT_NEAR(o.getOrientation()(2), 0, 1e-12);
        }
    }
}

// A trigger between the base and the last served time that the base could
// not answer (it had no orientation) is out of order once the next base
// comes: it is discarded with a warning, and later triggers are still served.
// Without a base nothing is served: the waiting triggers are bounded, the
// earliest going first, and the drops are reported at a falling rate.
TEST(FrontEnd, WaitingTriggersAreBounded) {
    odometry::Parameters parameters;
    parameters.odometry.triggerQueueLimit = 4;
    auto frontEnd = FrontEnd::create(parameters);
    testing::internal::CaptureStderr();
    // Fifteen triggers against a limit of four make eleven drops, of which only the first and the
    // tenth are reported. Tags 11 to 14 are left, at 1.11 to 1.14 s.
    for (int i = 0; i < 15; ++i)
        frontEnd->addTrigger(1.0 + 0.01 * i, i);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: dropping triggers, count 1\n"
              "Tavirel WARN: dropping triggers, count 10\n");
    // Earlier than all the triggers, so the four that survived can still be served.
    frontEnd->addOutput(baseOutput(0.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    addRest(*frontEnd, 0.5, 1.25, 0.0625);
    std::vector<int> tags;
    for (const Output& output : popAll(*frontEnd))
        tags.push_back(output.tag);
    EXPECT_EQ(tags, (std::vector<int>{11, 12, 13, 14}));
}

// A trigger before the last served output would go back in time.
TEST(FrontEnd, TriggersOlderThanTheLastServedOutputAreDiscarded) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    const double step = 1.0 / 64;
    frontEnd->addOutput(baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    addRest(*frontEnd, 0.875, 1.5, step);
    // The samples already reach 1.5, so this trigger is served inside the call and 1.40625 becomes
    // the last served time before the next one is added.
    frontEnd->addTrigger(1.40625, 1);
    testing::internal::CaptureStderr();
    frontEnd->addTrigger(1.25, 2);
    // Shows that the discarded trigger does not hold up the ones after it.
    frontEnd->addTrigger(1.4375, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Discarding trigger 1.250000 older than the last output, count 1\n");
    std::vector<int> tags;
    for (const Output& output : popAll(*frontEnd))
        tags.push_back(output.tag);
    EXPECT_EQ(tags, (std::vector<int>{1, 3}));
}

// Builds a trigger that can neither be served nor refused when it is added, and checks that the
// next usable base clears it without losing the one after it.
TEST(FrontEnd, TriggerBehindTheLastServedOneIsDiscardedAsUnexpected) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    const double step = 1.0 / 64;
    frontEnd->addOutput(baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    addRest(*frontEnd, 0.875, 1.4375, step);
    frontEnd->addTrigger(1.40625, 1);
    ASSERT_EQ(popAll(*frontEnd).size(), 1u);
    // A base without orientation: nothing can be served from it.
    Output noPose = baseOutput(1.25, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    noPose.setOrientation(Eigen::Vector4d::Zero());
    frontEnd->addOutput(noPose, true);
    // Later than the base at 1.25 but earlier than the 1.40625 already served. It waits here
    // because this base has no orientation.
    frontEnd->addTrigger(1.3125, 2);
    EXPECT_TRUE(popAll(*frontEnd).empty());
    testing::internal::CaptureStderr();
    frontEnd->addOutput(baseOutput(1.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    frontEnd->addTrigger(1.5625, 3);
    addRest(*frontEnd, 1.4375 + step, 1.625, step);
    // One warning for the whole stretch. It differs from the one for a trigger merely overtaken by
    // a base, where nothing had been served before.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: unexpected trigger time, discarding\n");
    const auto outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].tag, 3);
}

TEST(FrontEnd, ServedOutputsWithdrawPixelsAndRewriteTheNewestTrailPoseOnCopies) {
    odometry::Parameters parameters;
    parameters.odometry.imuRateOutputs = true;
    auto frontEnd = FrontEnd::create(parameters);
    frontEnd->setTimeOffset(0.25);
    Output base = baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0));
    base.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(2);
    (*base.pointCloud)[0].pixel = Eigen::Vector2f(5, 6);
    (*base.pointCloud)[1].pixel = Eigen::Vector2f(7, 8);
    base.poseTrail = std::make_shared<Output::PoseTrail>(2);
    (*base.poseTrail)[0].time = 1.0;
    (*base.poseTrail)[1].time = 0.5;
    // These share the data handed to the front end, so a change made in place rather than on a
    // copy would show up in them.
    const auto baseFeatures = base.pointCloud;
    const auto baseTrail = base.poseTrail;
    frontEnd->addOutput(base, true);
    frontEnd->addTrigger(1.5, 3);
    // The sample at exactly 1.5 releases the answer. There is one output for the one trigger,
    // although imuRateOutputs is on.
    addRest(*frontEnd, 1.0, 1.5, 0.125);
    const auto outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    const Output& o = outputs[0];
    ASSERT_TRUE(o.pointCloud);
    for (const auto& feature : *o.pointCloud)
        EXPECT_EQ(feature.pixel, Eigen::Vector2f(-1, -1));
    // Trail entry 0 gets the requested time plus the offset and the pose.
    ASSERT_EQ(o.getPoseTrailSize(), 2);
    // 1.5 requested plus the offset of 0.25. Only entry 0 is rewritten; the older one keeps its
    // time.
    EXPECT_EQ(o.getPoseTrailTime(0), 1.75);
    EXPECT_EQ(o.getPoseTrailPosition(0), o.getPosition());
    EXPECT_EQ(o.getPoseTrailTime(1), 0.5);
    // What the back end handed over stays as it was.
    EXPECT_EQ((*baseFeatures)[0].pixel, Eigen::Vector2f(5, 6));
    EXPECT_EQ((*baseTrail)[0].time, 1.0);
    EXPECT_EQ((*baseTrail)[0].position, Eigen::Vector3d::Zero());
}

TEST(FrontEnd, LateImuSamplesNeverMoveTheStateBackInTime) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    frontEnd->addOutput(baseOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0)), true);
    // The samples at 1.375 and the second 1.5 must be ignored. Stepping back to 1.375 and
    // integrating up to 1.5 again would count 0.125 s twice and give 0.875 instead of 0.75.
    for (double t : {1.0, 1.25, 1.5, 1.375, 1.5, 1.75})
        frontEnd->addImu(restSample(t));
    frontEnd->addTrigger(1.75, 0);
    frontEnd->addImu(restSample(2.0));
    const auto outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    // 0.75 s at 1 m/s, each interval once.
    EXPECT_EQ(outputs[0].getPosition().x(), 0.75);
}

// The smoothing time is the interval between outputs divided by this value, so zero is refused at
// creation, but only while smoothing is on.
TEST(FrontEnd, SmoothingDivisorZeroIsRefused) {
    odometry::Parameters parameters;
    parameters.odometry.smoothCorrections = true;
    parameters.odometry.correctionSmoothingDivisor = 0;
    try {
        FrontEnd::create(parameters);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Tavirel error: correctionSmoothingDivisor must not be 0 with smoothCorrections.");
    }
    parameters.odometry.smoothCorrections = false;
    EXPECT_NO_THROW(FrontEnd::create(parameters));
}

}  // namespace
