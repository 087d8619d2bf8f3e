/*
 * Drives the synchroniser with hand-made samples and checks which IMU step each one joins, what is
 * dropped and what is printed. A step runs for an IMU sample once a later one is queued, so the
 * newest IMU sample of a test gets no step. With parameters(false) the input call itself runs the
 * steps through the Recorder's callback, and the recorded copies are compared afterwards. With
 * parameters(true) a worker thread runs them, and the tests hold it in the recorder's hook or wait
 * for a condition before they compare.
 */
#include "odometry/pipeline/sample_sync.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/pipeline/pipeline_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using odometry::SampleSync;
using pipeline_test::frameSet;
using pipeline_test::imu;
using pipeline_test::linesWith;
using pipeline_test::parameters;
using pipeline_test::Recorder;
using pipeline_test::Step;

// Keeps the order in which the steps were recorded, so comparing the result also shows a missing,
// repeated or misplaced step.
std::vector<double> imuTimes(const std::vector<Step>& steps) {
    std::vector<double> times;
    for (const Step& s : steps)
        times.push_back(s.sample.imu.time);
    return times;
}

// IMU time of the step that carries frame `number`; NaN when none does.
double frameStepTime(const std::vector<Step>& steps, int number) {
    // The first match counts. NaN compares unequal to everything, so a frame that reached no step
    // fails a comparison with an expected time.
    for (const Step& s : steps) {
        if (s.frameNumber == number)
            return s.sample.imu.time;
    }
    return std::nan("");
}

TEST(SampleSync, FrameGoesToTheNearestImuSampleAndWaitsOnTies) {
    struct Case {
        const char* name;
        double offset;
        std::vector<double> imu;
        double frame;
        double expectedStep;
    };
    // With samples at 0.0 and 0.25, a frame at 0.125 is equally near to both and goes to 0.25. A
    // frame at 0.3 is 0.05 past 0.25 but 0.2 before 0.5, so it joins 0.25. In the last case the
    // offset is subtracted first: 1.0 - 0.1 = 0.9.
    const std::vector<Case> cases = {
        {"tie goes to the later sample", 0.0, {0.0, 0.25, 0.5, 0.75}, 0.125, 0.25},
        {"nearer earlier sample", 0.0, {0.0, 0.25, 0.5, 0.75}, 0.3, 0.25},
        {"nearer later sample", 0.0, {0.0, 0.25, 0.5, 0.75}, 0.45, 0.5},
        {"time offset shifts the frame", 0.1, {0.8, 0.85, 0.9, 0.95, 1.0, 1.05}, 1.0, 0.9},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        p.odometry.waitForFrames = false;  // every IMU sample gets its step
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        sync->setTimeOffset(c.offset);
        // The frame is queued before any IMU sample, so each step can either take it or leave it
        // for the next one.
        sync->addFrames(frameSet(c.frame, 7));
        for (double t : c.imu)
            sync->addImu(imu(t));
        const auto steps = recorder.taken();
        EXPECT_DOUBLE_EQ(frameStepTime(steps, 7), c.expectedStep) << c.name;
        for (const Step& s : steps) {
            if (s.frameNumber != 7)
                continue;
            // The shifted time is the result of a subtraction and is compared with a tolerance.
            // The input time must come through unchanged, so the next check is exact.
            EXPECT_DOUBLE_EQ(s.frameTime, c.frame - c.offset) << c.name;
            EXPECT_EQ(s.unshiftedFrameTime, c.frame) << c.name;
            // Tags are counted by the synchroniser from 0 and do not depend on the caller's frame
            // number, here 7.
            EXPECT_EQ(s.frameTag, 0) << c.name;
        }
        // One step per IMU sample, in time order, up to the last one (which
        // needs a successor).
        EXPECT_EQ(imuTimes(steps), std::vector<double>(c.imu.begin(), c.imu.end() - 1)) << c.name;
    }
}

// Sample kinds that match by time window. Each case pushes samples at the
// given times, frames and IMU samples, and expects the listed pairs of (IMU
// time of the step, attached sample time).
TEST(SampleSync, WindowedSamplesAttachToTheirStepAndNewerOnesWait) {
    using Pairs = std::vector<std::pair<double, double>>;
    // The attached function writes a time even if the step carries no sample of this kind, so the
    // caller may use it only when the result is true. The value checks inside it run for such
    // steps too: there the default value has to agree with the default time.
    struct Kind {
        const char* name;
        std::function<void(SampleSync&, double)> push;
        std::function<bool(const Step&, double&)> attached;
    };
    // The altitude repeats the time, so a value paired with the wrong timestamp shows up. The cast
    // is needed in the comparison as well, because 10.6 as a float differs from 10.6 as a double.
    const Kind altitude{"altitude",
                        [](SampleSync& s, double t) { s.addAltitude(t, static_cast<float>(t)); },
                        [](const Step& s, double& t) {
                            t = s.sample.altitude.time;
                            EXPECT_EQ(s.sample.altitude.altitude, static_cast<float>(t));
                            return s.sample.hasAltitude;
                        }};
    const Kind speed{"speed", [](SampleSync& s, double t) { s.addSpeed(t, 2 * t, 0.5); },
                     [](const Step& s, double& t) {
                         t = s.sample.speed.time;
                         EXPECT_EQ(s.sample.speed.speed, 2 * t);
                         return s.sample.hasSpeed;
                     }};
    const Kind velocity{"velocity",
                        [](SampleSync& s, double t) {
                            s.addVelocity(t, Eigen::Vector3d(t, 0, 0), Eigen::Matrix3d::Identity());
                        },
                        [](const Step& s, double& t) {
                            t = s.sample.velocity.time;
                            return s.sample.hasVelocity;
                        }};
    const Kind gnss{"gnss",
                    [](SampleSync& s, double t) {
                        s.addGnss(t, Eigen::Vector3d(60, 24, t), Eigen::Matrix3d::Identity());
                    },
                    [](const Step& s, double& t) {
                        t = s.sample.gnss.time;
                        return s.sample.hasGnss;
                    }};
    // VPS reports its time minus the offset, which is 0 in these cases.
    const Kind vps{"vps",
                   [](SampleSync& s, double t) {
                       s.addVps(t, {{Eigen::Vector3d::UnitZ(), Eigen::Vector3d(1, 2, 3)}}, {}, 1);
                   },
                   [](const Step& s, double& t) {
                       t = s.sample.vps.time;
                       return s.sample.hasVps;
                   }};
    // The expected pairs are in step order. A step that is not listed must carry no sample of the
    // kind.
    struct Case {
        const char* name;
        const Kind* kind;
        std::vector<double> samples;  // in arrival order
        std::vector<double> frames;
        std::vector<double> imu;
        Pairs expected;
    };
    // Reaches past 11.5 to 11.75, because the step at 11.5 needs a successor before it runs.
    const std::vector<double> imuGrid = {9.75, 10.0, 10.25, 10.5, 10.75, 11.0, 11.25, 11.5, 11.75};
    // In the first case the step at 10.5 takes 10.0 and leaves the newer 10.6 for 10.75. In the
    // second, 10.2 and 10.1 both fit the step at 10.5, and 10.1 wins because it arrived last,
    // although it is older. The windows show in the misses: altitude 8.0 is 2.5 s before the first
    // step, velocity 5.0 is 5.5 s before the frame at 10.5 while 6.0 is 4.5 s before it, and GNSS
    // 9.0 is 1.5 s before it.
    const std::vector<Case> cases = {
        {"altitude: newer sample waits",
         &altitude,
         {10.0, 10.6},
         {},
         {10.5, 10.75, 11.0},
         {{10.5, 10.0}, {10.75, 10.6}}},
        {"altitude: last match in arrival order",
         &altitude,
         {10.2, 10.1, 10.7},
         {},
         {10.5, 10.75, 11.0},
         {{10.5, 10.1}, {10.75, 10.7}}},
        {"altitude: too old never matches", &altitude, {8.0}, {}, {10.5, 10.75, 11.0}, {}},
        {"speed: newer sample waits",
         &speed,
         {10.0, 10.6},
         {},
         {10.5, 10.75, 11.0},
         {{10.5, 10.0}, {10.75, 10.6}}},
        // Frame-step kinds match against the frame time (frames at 10.5 and 11.5).
        {"velocity: last of two before the frame",
         &velocity,
         {10.2, 10.4},
         {10.5, 11.5},
         imuGrid,
         {{10.5, 10.4}}},
        {"velocity: newer one waits for the next frame",
         &velocity,
         {10.2, 10.6},
         {10.5, 11.5},
         imuGrid,
         {{10.5, 10.2}, {11.5, 10.6}}},
        {"velocity: 5 s window", &velocity, {5.0, 6.0}, {10.5, 11.5}, imuGrid, {{10.5, 6.0}}},
        {"gnss: 1 s window",
         &gnss,
         {9.0, 10.25, 10.75},
         {10.5, 11.5},
         imuGrid,
         {{10.5, 10.25}, {11.5, 10.75}}},
        {"gnss: older than 1 s is not attached", &gnss, {9.0}, {10.5, 11.5}, imuGrid, {}},
        {"vps: newer one waits",
         &vps,
         {10.0, 10.7},
         {10.5, 11.5},
         imuGrid,
         {{10.5, 10.0}, {11.5, 10.7}}},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        // Cases without frames must not wait for them: the IMU samples would stay queued and no
        // step would run.
        p.odometry.waitForFrames = !c.frames.empty();
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        // The samples are all queued before the first step runs, so a newer one is present and has
        // to be held back by its time, not by its late arrival.
        for (double t : c.samples)
            c.kind->push(*sync, t);
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            sync->addFrames(frameSet(c.frames[i], static_cast<int>(i)));
        for (double t : c.imu)
            sync->addImu(imu(t));
        Pairs attached;
        for (const Step& s : recorder.taken()) {
            double t = 0;
            if (c.kind->attached(s, t))
                attached.emplace_back(s.sample.imu.time, t);
        }
        EXPECT_EQ(attached, c.expected) << c.name;
    }
}

TEST(SampleSync, VpsUsesTheUnshiftedFrameTimeAndTheDefaultCameraIndex) {
    auto p = parameters(false);
    p.odometry.vpsDefaultCameraIndex = 3;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->setTimeOffset(0.25);
    // Shifted frame time 0.75: the VPS sample at 0.875 matches the unshifted
    // 1.0, the velocity sample at 0.875 does not match 0.75.
    sync->addVps(0.875, {{Eigen::Vector3d::UnitX(), Eigen::Vector3d(1, 2, 3)}},
                 {{Eigen::Vector3d::UnitY(), Eigen::Vector3d(60, 24, 5)}}, -1);
    // A control with the same time as the VPS sample. If both kinds used the shifted frame time,
    // neither would match; if both used the unshifted one, both would.
    sync->addVelocity(0.875, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    sync->addFrames(frameSet(1.0, 0));
    for (double t : {0.5, 0.625, 0.75, 0.875, 1.0})
        sync->addImu(imu(t));
    const auto steps = recorder.taken();
    const Step* step = Recorder::at(steps, 0.75);
    ASSERT_TRUE(step && step->hasFrames());
    ASSERT_TRUE(step->sample.hasVps);
    EXPECT_FALSE(step->sample.hasVelocity);
    // The reported VPS time is shifted too, 0.875 - 0.25 = 0.625, which puts it on the same clock
    // as the step's IMU time of 0.75.
    EXPECT_EQ(step->sample.vps.time, 0.875 - 0.25);
    ASSERT_EQ(step->sample.vps.points.size(), 1u);
    ASSERT_EQ(step->sample.vps.wgsPoints.size(), 1u);
    // The -1 given at input is replaced by the parameter, in both point lists.
    EXPECT_EQ(step->sample.vps.points[0].cameraIndex, 3);
    EXPECT_EQ(step->sample.vps.wgsPoints[0].cameraIndex, 3);
    EXPECT_EQ(step->sample.vps.wgsPoints[0].point, Eigen::Vector3d(60, 24, 5));
}

TEST(SampleSync, MagnetometerGoesToTheNearestImuSample) {
    using Pairs = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        std::vector<double> magnetometer;
        Pairs expected;
    };
    // A tie goes to the earlier step here, the opposite of frames: 0.125 joins 0.0. Of 0.3 and
    // 0.4, the second is 0.1 from 0.5 but 0.15 from 0.25 and so waits for 0.5. Both 0.1875 and
    // 0.3125 are 0.0625 from 0.25, and the later one wins. The sample at 3.0 is still 2.25 s ahead
    // of the last step, 0.75.
    const std::vector<Case> cases = {
        {"tie goes to the current sample", {0.125}, {{0.0, 0.125}}},
        {"nearer later sample", {0.2}, {{0.25, 0.2}}},
        {"two between samples", {0.3, 0.4}, {{0.25, 0.3}, {0.5, 0.4}}},
        {"an equally near later one wins", {0.1875, 0.3125}, {{0.25, 0.3125}}},
        {"farther than 1 s from every sample", {3.0}, {}},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        p.odometry.waitForFrames = false;
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        // Set before the readings are added; each attached reading is expected to carry this field
        // along.
        sync->setWorldMagneticField(Eigen::Vector3d(0, 20, -40));
        // The x component repeats the time, which lets the check below tell whether a field and
        // its timestamp belong together.
        for (double t : c.magnetometer)
            sync->addMagnetometer(t, Eigen::Vector3d(t, 0, 0));
        for (double t : {0.0, 0.25, 0.5, 0.75, 1.0})
            sync->addImu(imu(t));
        Pairs attached;
        for (const Step& s : recorder.taken()) {
            if (!s.sample.hasMagnetometer)
                continue;
            attached.emplace_back(s.sample.imu.time, s.sample.magnetometer.time);
            EXPECT_EQ(s.sample.magnetometer.field.x(), s.sample.magnetometer.time);
            EXPECT_EQ(s.sample.magnetometer.worldField, Eigen::Vector3d(0, 20, -40));
        }
        EXPECT_EQ(attached, c.expected) << c.name;
    }
}

TEST(SampleSync, LaggingMagnetometerSamplesAreDiscardedWithARateLimitedWarning) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    for (int i = 0; i < 12; ++i)
        sync->addMagnetometer(i * 0.01, Eigen::Vector3d::Zero());
    testing::internal::CaptureStderr();
    sync->addImu(imu(5.0));
    // This sample lets the only step, the one at 5.0, run. The twelfth reading, at 0.11, is not
    // counted as discarded, but it lies 4.89 s from the step and is not attached.
    sync->addImu(imu(5.25));
    // Eleven discarded: printed at counts 1 and 10; the last one is too far.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging "
              "over 1.00s behind IMU.\n"
              "Tavirel WARN: Discarded magnetometer sample count is 10. Magnetometer is lagging "
              "over 1.00s behind IMU.\n");
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_FALSE(recorder.taken()[0].sample.hasMagnetometer);
}

TEST(SampleSync, LidarSamplesJoinFrameStepsWithinThreeSeconds) {
    auto p = parameters(false);
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    // The frame at 10.0 takes 8.0, which is 2 s old, while 6.0 is 4 s old and is discarded. The
    // samples at 10.25 and 10.75 are newer and wait for the frame at 11.0, which takes both: lidar
    // samples are handed over as a list and not reduced to the last one.
    for (double t : {6.0, 8.0, 10.25, 10.75}) {
        auto lidar = std::make_shared<util::LidarSample>();
        lidar->time = t;
        sync->addLidar(lidar);
    }
    sync->addFrames(frameSet(10.0, 0));
    sync->addFrames(frameSet(11.0, 1));
    testing::internal::CaptureStderr();
    for (double t : {9.75, 10.0, 10.25, 10.5, 10.75, 11.0, 11.25})
        sync->addImu(imu(t));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: discarding lidar sample at 6.000000\n");
    const auto steps = recorder.taken();
    const auto lidarTimes = [&](double stepTime) {
        std::vector<double> times;
        const Step* step = Recorder::at(steps, stepTime);
        // Not fatal, because the ASSERT_ macros return without a value and cannot be used in a
        // lambda that returns one. The null check below therefore has to guard the loop when the
        // step is missing.
        EXPECT_TRUE(step && step->hasFrames()) << stepTime;
        if (step) {
            for (const auto& lidar : step->sample.lidar)
                times.push_back(lidar->time);
        }
        return times;
    };
    EXPECT_EQ(lidarTimes(10.0), (std::vector<double>{8.0}));
    EXPECT_EQ(lidarTimes(11.0), (std::vector<double>{10.25, 10.75}));
}

TEST(SampleSync, ExternalPosesWaitForAFrameAtOrAfterThem) {
    auto p = parameters(false);
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->setTimeOffset(0.125);
    // Pushed out of time order, so that the later pose at the front must not hold back the one at
    // 0.5. The shifted frame time decides: 0.9375 is before frame 0's input time of 1.0 but after
    // its shifted 0.875, so it leaves with frame 1.
    for (double t : {0.9375, 0.5}) {
        slam::ExternalPoseSample pose;
        pose.time = t;
        pose.hasLocalPosition = true;
        sync->addPose(pose);
    }
    sync->addFrames(frameSet(1.0, 0));   // paired at 0.875
    sync->addFrames(frameSet(1.25, 1));  // paired at 1.125
    // IMU times run from 0.5 to 1.25 in steps of 1/16 and hit the two shifted frame times exactly,
    // 0.875 at k = 6 and 1.125 at k = 10.
    for (int k = 0; k <= 12; ++k)
        sync->addImu(imu(0.5 + k * 0.0625));
    std::vector<std::pair<int, double>> released;
    for (const Step& s : recorder.taken()) {
        for (const auto& pose : s.poses) {
            EXPECT_TRUE(s.hasFrames());
            released.emplace_back(s.frameNumber, pose.time);
        }
    }
    EXPECT_EQ(released, (std::vector<std::pair<int, double>>{{0, 0.5}, {1, 0.9375}}));
}

TEST(SampleSync, TriggersWaitForTheStartAndLeaveInTimeOrder) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    // While the callback returns false, due triggers stay queued: the steps at 1.0 and 1.25 are
    // past both 0.25 and 0.5 and still release nothing.
    recorder.startedResult = false;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addTrigger(0.5, 2);
    sync->addTrigger(0.25, 1);
    sync->addTrigger(3.0, 3);
    for (double t : {1.0, 1.25, 1.5})
        sync->addImu(imu(t));
    // The callback turns true at the step of 1.5; triggers leave from the next step on.
    recorder.startedResult = true;
    for (double t : {1.75, 2.0, 2.25})
        sync->addImu(imu(t));
    // The trigger at 0.25 was added second but leaves first, and both leave in the same step. The
    // one at 3.0 is later than the last step, 2.0, and stays queued.
    std::vector<std::pair<double, int>> released;
    for (const Step& s : recorder.taken()) {
        for (const auto& trigger : s.triggers) {
            EXPECT_EQ(trigger.requestedTime, trigger.time);
            released.emplace_back(s.sample.imu.time, trigger.tag);
        }
    }
    EXPECT_EQ(released, (std::vector<std::pair<double, int>>{{1.75, 1}, {1.75, 2}}));
}

TEST(SampleSync, OverfullQueuesDropTheOldestWithAWarningEveryLimitDrops) {
    struct Case {
        const char* name;
        std::function<void(SampleSync&, double)> push;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"magnetometer",
         [](SampleSync& s, double t) { s.addMagnetometer(t, Eigen::Vector3d::Zero()); },
         "dropping magnetometerSamples"},
        {"gnss",
         [](SampleSync& s, double t) {
             s.addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
         },
         "dropping gnssSamples"},
        {"lidar",
         [](SampleSync& s, double t) {
             auto lidar = std::make_shared<util::LidarSample>();
             lidar->time = t;
             s.addLidar(lidar);
         },
         "dropping lidarSamples"},
        {"altitude", [](SampleSync& s, double t) { s.addAltitude(t, 1); },
         "dropping altitudeSamples"},
        {"vps", [](SampleSync& s, double t) { s.addVps(t, {}, {}, 0); }, "dropping vpsSamples"},
        {"trigger", [](SampleSync& s, double t) { s.addTrigger(t, 0); }, "dropping triggers"},
        {"pose",
         [](SampleSync& s, double t) {
             slam::ExternalPoseSample pose;
             pose.time = t;
             s.addPose(pose);
         },
         "dropping poseSamples"},
        {"velocity",
         [](SampleSync& s, double t) {
             s.addVelocity(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
         },
         "dropping velocitySamples"},
        {"speed", [](SampleSync& s, double t) { s.addSpeed(t, 1, 1); }, "dropping speedSamples"},
    };
    for (const Case& c : cases) {
        // Without IMU samples no step drains the queues, so ten pushes into room for three make
        // seven drops. All four limits get the same value, so the table need not say which of them
        // governs a kind.
        auto p = parameters(false);
        p.odometry.imuQueueLimit = 3;
        p.odometry.lidarQueueLimit = 3;
        p.odometry.triggerQueueLimit = 3;
        p.odometry.sampleQueueLimit = 3;
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        testing::internal::CaptureStderr();
        // Drops at the 4th to 10th sample: printed at drop counts 0, 3 and 6.
        for (int i = 0; i < 10; ++i)
            c.push(*sync, i);
        const std::string line = std::string("Tavirel WARN: ") + c.message + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line) << c.name;
    }
}

TEST(SampleSync, FullTriggerHeapLosesItsEarliestTrigger) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    p.odometry.triggerQueueLimit = 3;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    testing::internal::CaptureStderr();
    // The tags are 4, 1, 3 and 2. The fourth trigger finds the heap full, and the one with the
    // earliest time goes, 0.125 with tag 1, not the one that was added first.
    for (double t : {0.5, 0.125, 0.375, 0.25})
        sync->addTrigger(t, static_cast<int>(t * 8));
    testing::internal::GetCapturedStderr();
    // The steps at 0.0 and 0.0625 come before all the triggers, and the callback already returns
    // true in them. The step at 1.0 can therefore release the three that are left, in time order;
    // 2.0 is only its successor.
    for (double t : {0.0, 0.0625, 1.0, 2.0})
        sync->addImu(imu(t));
    std::vector<int> tags;
    for (const Step& s : recorder.taken()) {
        for (const auto& trigger : s.triggers)
            tags.push_back(trigger.tag);
    }
    EXPECT_EQ(tags, (std::vector<int>{2, 3, 4}));
}

TEST(SampleSync, FullFrameQueueIsThinnedToEveryOtherFrameWithTheLikelyCause) {
    struct Case {
        const char* name;
        std::vector<double> imu;  // pushed first; a single sample runs no step
        double imuDelay;
        std::string reason;
    };
    const std::string slow =
        "VIO may be running too slow, data is being input too fast, or IMU samples are missing / "
        "time-offset from frames. (buffer size 5)";
    // The reason depends on how far the frame at 11 is from the only IMU sample: 11 - 0 = 11 s one
    // way and 100 - 11 = 89 s the other. A difference of 0.03125 s is too small to name a side, so
    // the general text is expected, as it is without any IMU sample.
    const std::vector<Case> cases = {
        {"no IMU yet", {}, 0.0, slow},
        {"frames ahead", {0.0}, 0.0, "Likely cause: Frames are ahead of IMU by 11.0000s"},
        {"IMU ahead", {100.0}, 0.0, "Likely cause: IMU is ahead of frames by 89.0000s"},
        {"about level", {11.03125}, 0.0, slow},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        for (double t : c.imu)
            sync->addImu(imu(t));
        testing::internal::CaptureStderr();
        for (int i = 1; i <= 11; ++i)
            sync->addFrames(frameSet(i, i));
        // (The too-fast warning follows; it has its own test.)
        EXPECT_EQ(linesWith(testing::internal::GetCapturedStderr(), "Dropping"),
                  std::vector<std::string>{"Tavirel WARN: Dropping 5 frames! " + c.reason})
            << c.name;
    }

    // The kept frame sets, in order, with the tags they were accepted with.
    auto p = parameters(false);
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 11; ++i)
        sync->addFrames(frameSet(i, i));
    testing::internal::GetCapturedStderr();
    // Quarter-second samples up to 12 give each kept frame an IMU sample at its own time, and the
    // last frame, at 11, a successor.
    for (int k = 0; k <= 12 * 4; ++k)
        sync->addImu(imu(k * 0.25));
    std::vector<std::pair<int, int>> frames;
    for (const Step& s : recorder.taken()) {
        if (s.hasFrames())
            frames.emplace_back(s.frameNumber, s.frameTag);
    }
    // Frames 2, 4, 6, 8 and 10 are gone. Tags are given on acceptance, before the thinning, so
    // frame i keeps tag i - 1 and the gaps in the tags show where frames were dropped.
    EXPECT_EQ(frames,
              (std::vector<std::pair<int, int>>{{1, 0}, {3, 2}, {5, 4}, {7, 6}, {9, 8}, {11, 10}}));
}

TEST(SampleSync, UnorderedFramesAreDiscardedWithARateLimitedWarning) {
    auto p = parameters(false);
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addFrames(frameSet(1.0, 0));
    testing::internal::CaptureStderr();
    // Alternates between a time equal to the accepted 1.0 and one before it, so both kinds share
    // one count. The warning comes at discards 1, 10 and 100, each threshold ten times the one
    // before.
    for (int i = 0; i < 100; ++i)
        sync->addFrames(frameSet(i % 2 == 0 ? 1.0 : 0.5, i + 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n"
              "Tavirel WARN: Duplicate or unordered frame timestamps, discarded frame count 10\n"
              "Tavirel WARN: Duplicate or unordered frame timestamps, discarded frame count 100\n");
    for (double t : {0.75, 1.0, 1.25})
        sync->addImu(imu(t));
    // A step with frames can come only from the first frame set. A discarded one must not reach a
    // step, even where its time equals the accepted one.
    int frameSteps = 0;
    for (const Step& s : recorder.taken())
        frameSteps += s.hasFrames() ? 1 : 0;
    EXPECT_EQ(frameSteps, 1);
}

TEST(SampleSync, DuplicateImuTimesAreWarnedAboutAndKept) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addImu(imu(1.0));
    testing::internal::CaptureStderr();
    // The thresholds grow by a factor of 50 here: 1, 50 and 2500. Duplicates stay in the queue,
    // unlike discarded samples, so 2501 samples in all give 2500 steps.
    for (int i = 0; i < 2500; ++i)
        sync->addImu(imu(1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Duplicate IMU timestamps, count 1\n"
              "Tavirel WARN: Duplicate IMU timestamps, count 50\n"
              "Tavirel WARN: Duplicate IMU timestamps, count 2500\n");
    // Every sample but the newest was processed.
    EXPECT_EQ(recorder.taken().size(), 2500u);
}

TEST(SampleSync, ImuSamplesOlderThanTheLastProcessedOneAreDiscarded) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    for (double t : {1.0, 2.0, 3.0})
        sync->addImu(imu(t));  // 1 and 2 processed
    testing::internal::CaptureStderr();
    sync->addImu(imu(1.5));  // older than 2: discarded
    sync->addImu(imu(2.5));  // still queued time 3 is newer: kept, processed in order
    // The second discard, which prints nothing. The sample at 2.5 needed no further input to run,
    // as the queued 3.0 already was its successor; 4.0 then does the same for 3.0.
    sync->addImu(imu(0.5));
    sync->addImu(imu(4.0));
    // Printed at the 1st discard; the 2nd is below the next threshold.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Unordered IMU timestamps, discarded sample count 1\n");
    EXPECT_EQ(imuTimes(recorder.taken()), (std::vector<double>{1.0, 2.0, 2.5, 3.0}));
}

TEST(SampleSync, ImuSamplesBeforeTheFirstFrameAreTrimmed) {
    struct Case {
        int limit;
        double firstProcessed;
    };
    // 40 samples at 1/32 s before a frame; then the frame and more samples.
    const std::vector<Case> cases = {{15, 25 / 32.0}, {3, 37 / 32.0}, {0, 39 / 32.0}, {-1, 0.0}};
    for (const Case& c : cases) {
        auto p = parameters(false);
        p.odometry.imuSamplesBeforeFirstFrame = c.limit;
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        for (int k = 0; k < 40; ++k)
            sync->addImu(imu(k / 32.0));
        // Without a frame no step runs, so the samples that are missing later were trimmed from
        // the queue and not processed.
        EXPECT_TRUE(recorder.taken().empty()) << c.limit;
        sync->addFrames(frameSet(40 / 32.0, 0));
        for (int k = 40; k < 44; ++k)
            sync->addImu(imu(k / 32.0));
        const auto steps = recorder.taken();
        ASSERT_FALSE(steps.empty()) << c.limit;
        EXPECT_EQ(steps.front().sample.imu.time, c.firstProcessed) << c.limit;
    }
}

TEST(SampleSync, FullImuBufferStopsWaitingForFrames) {
    auto p = parameters(false);
    p.odometry.imuQueueLimit = 5;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addFrames(frameSet(0.0, 0));
    for (int k = 0; k < 3; ++k)
        sync->addImu(imu(k / 16.0));
    ASSERT_EQ(recorder.taken().size(), 1u);  // the frame went with the first sample
    testing::internal::CaptureStderr();
    // Samples 1 and 2 are still queued here. Sample 5 brings the queue to the limit of five, and
    // from there to sample 19 each arrival runs one step. These 15 steps and the first one make
    // the 16 expected below.
    for (int k = 3; k < 20; ++k)
        sync->addImu(imu(k / 16.0));
    // From 5 queued samples on, each sample lets one step run.
    const std::string line =
        "Tavirel WARN: IMU buffer max size exceeded, not waiting for more frames\n";
    // Fifteen steps run because of the full buffer but only three lines appear, so this warning is
    // rate-limited as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
    EXPECT_EQ(recorder.taken().size(), 16u);
}

TEST(SampleSync, ImuGapsAreReportedOnceFramesFlow) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    // Low enough to report the gap of 0.25 s and to pass over the one of 0.0625 s. The value of
    // 100 that the helper sets would hide both.
    p.odometry.imuGapWarningThreshold = 0.1;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    testing::internal::CaptureStderr();
    sync->addImu(imu(0.0));
    sync->addImu(imu(0.5));  // no frame accepted yet: no warning
    sync->addFrames(frameSet(0.5, 0));
    sync->addImu(imu(0.75));
    sync->addImu(imu(0.8125));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Large time gap between IMU samples: 0.2500s\n"
              "Tavirel WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

TEST(SampleSync, FastInputWithDropsIsReportedOnce) {
    auto p = parameters(false);
    p.odometry.frameQueueSize = 2;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    testing::internal::CaptureStderr();
    // The frame times span 29 s but are handed in without a pause, and the queue of two, which no
    // IMU sample drains, overflows on the way. Drops go on until the end, yet each of the two
    // lines must appear only once.
    for (int i = 1; i <= 30; ++i)
        sync->addFrames(frameSet(i, i));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto first = linesWith(err, "too fast to VIO");
    const auto second = linesWith(err, "playing back");
    ASSERT_EQ(first.size(), 1u) << err;
    ASSERT_EQ(second.size(), 1u) << err;
    // Searching backwards from position 0 can match only at the start of the line. The ratio that
    // follows is left out of the comparison, so the test does not depend on its value.
    EXPECT_EQ(first[0].rfind("Tavirel WARN: Data is likely being input too fast to VIO (ratio ", 0),
              0u);
    EXPECT_EQ(second[0],
              "Tavirel WARN:   If you are playing back data from the disk, please add delay "
              "between inputs, or set the parameter `blockingReplay: True` or `vioThread: False` "
              "to make VIO API calls blocking.");
}

TEST(SampleSync, FrameRateLimiterDropsFramesWhenProcessingFallsBehind) {
    // The same input also runs with the limiter off, to show that the warning belongs to the
    // limiter. The captured text is filtered because the full frame queue can print warnings of
    // its own.
    for (bool enabled : {false, true}) {
        auto p = parameters(false);
        p.odometry.frameRateLimiter = enabled;
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        testing::internal::CaptureStderr();
        // Processed at 8 frames per second of IMU time ...
        int number = 0;
        for (int k = 0; k < 64; ++k) {
            if (k % 4 == 0)
                sync->addFrames(frameSet(k / 32.0, number++));
            sync->addImu(imu(k / 32.0));
        }
        // ... then input at 32 frames per second with no IMU to process them.
        for (int k = 64; k < 96; ++k)
            sync->addFrames(frameSet(k / 32.0, number++));
        const auto lines = linesWith(testing::internal::GetCapturedStderr(), "frame rate limiter");
        if (!enabled) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        // Only the first line is compared; how many follow is left open.
        EXPECT_EQ(lines[0],
                  "Tavirel WARN: Dropping frames! VIO is running too slow or data is being input "
                  "too fast. (warning from frame rate limiter)");
    }
}

TEST(SampleSync, TasksRunOnTheProcessingThreadAtTheNextStep) {
    for (bool threaded : {false, true}) {
        auto p = parameters(threaded);
        Recorder recorder;
        auto sync = SampleSync::create(p, recorder.callback());
        std::thread::id ranOn;
        int runs = 0;
        // The call waits for the task, so plain variables can be captured by reference and read
        // right after it. No IMU sample has been added, which shows that a waited-for task does
        // not depend on a sensor step becoming ready.
        sync->enqueueTask(
            [&] {
                ranOn = std::this_thread::get_id();
                ++runs;
            },
            true);
        EXPECT_EQ(runs, 1) << threaded;
        // One expression covers both modes: inline the thread ids must be equal, with a worker
        // they must differ.
        EXPECT_EQ(ranOn == std::this_thread::get_id(), !threaded);

        std::atomic<int> later{0};
        // This task is not waited for, but the waited-for one behind it returns only after both
        // have run. That also keeps the captured counter alive long enough. The sum 1 + 10 falls
        // short if either has not run.
        sync->enqueueTask([&] { ++later; }, false);
        // A second task waits until the first has run.
        sync->enqueueTask([&] { later += 10; }, true);
        EXPECT_EQ(later.load(), 11) << threaded;
    }
}

TEST(SampleSync, TaskPostedFromTheCallbackRunsAtTheNextStep) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    // Declared before the hook, which captures it by reference, and filled in afterwards. This
    // works because no step, and so no hook, runs before the second IMU sample.
    std::unique_ptr<SampleSync> sync;
    std::vector<double> ranBefore;
    // The hook runs before its step is recorded, so taken() is still empty at this point. The task
    // calls back() on that list and therefore relies on running after the callback has finished;
    // run on the spot, it would read from an empty vector.
    recorder.hook = [&](const odometry::SyncedSample& sample) {
        if (sample.imu.time == 1.0)
            sync->enqueueTask([&] { ranBefore.push_back(recorder.taken().back().sample.imu.time); },
                              false);
    };
    sync = SampleSync::create(p, recorder.callback());
    for (double t : {1.0, 2.0, 3.0, 4.0})
        sync->addImu(imu(t));
    // Posted during the step of 1.0 (not yet recorded), run before that of 2.0.
    EXPECT_EQ(ranBefore, (std::vector<double>{1.0}));
    EXPECT_EQ(imuTimes(recorder.taken()), (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(SampleSync, TasksPostedFromTheCallbackWaitTheirTurnInPostingOrder) {
    for (bool threaded : {false, true}) {
        auto p = parameters(threaded);
        p.odometry.waitForFrames = false;
        Recorder recorder;
        std::unique_ptr<SampleSync> sync;
        std::mutex ranMutex;
        std::vector<std::string> ran;
        // Notes how many steps were recorded when a task ran, which places the task between two
        // steps. The lock is needed in threaded mode, where the worker appends to the list that
        // the test thread reads.
        const auto record = [&](std::string text) {
            std::lock_guard<std::mutex> lock(ranMutex);
            ran.push_back(std::move(text) + " before " + std::to_string(recorder.taken().size()) +
                          " steps");
        };
        recorder.hook = [&](const odometry::SyncedSample& sample) {
            // Without this limit the steps at 2.0 and 3.0 would post tasks too, and the fixed
            // positions checked below would no longer hold.
            if (sample.imu.time != 1.0)
                return;
            // A second task posted while the first is still pending.
            sync->enqueueTask([&] { record("first"); }, false);
            sync->enqueueTask([&] { record("second"); }, false);
            // Waiting here would wait for this very thread.
            EXPECT_EQ(
                test_support::errorOf<std::runtime_error>([&] { sync->enqueueTask([] {}, true); }),
                "Tavirel error: x:" + std::to_string(util::kCheckTaskWaitOnProcessingThread));
        };
        sync = SampleSync::create(p, recorder.callback());
        for (double t : {1.0, 2.0, 3.0, 4.0})
            sync->addImu(imu(t));
        // Once three steps are recorded, the tasks posted during the first one are done, so the
        // third task is certain to come after them in threaded mode too.
        ASSERT_TRUE(recorder.waitForSteps(3)) << threaded;
        // A waited-for task from outside runs after them.
        sync->enqueueTask([&] { record("third"); }, true);
        std::lock_guard<std::mutex> lock(ranMutex);
        ASSERT_GE(ran.size(), 3u) << threaded;
        // A count of 1 means after the step at 1.0 was recorded and before the one at 2.0. Both
        // tasks have to fit into that gap, in the order they were posted.
        EXPECT_EQ(ran[0], "first before 1 steps") << threaded;
        EXPECT_EQ(ran[1], "second before 1 steps") << threaded;
        // Only the word is compared; the step count behind it is left open.
        EXPECT_EQ(ran[2].substr(0, 5), "third") << threaded;
    }
}

TEST(SampleSync, NullLidarSampleIsRefusedAtInput) {
    auto p = parameters(false);
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());
    // The refusal has to come before the sample is queued. The frame step that follows must run
    // normally with an empty lidar list instead of meeting a null pointer.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { sync->addLidar(nullptr); }),
              "Tavirel error: A lidar input needs a lidar sample.");
    sync->addFrames(frameSet(1.0, 0));
    for (double t : {0.75, 1.0, 1.25})
        sync->addImu(imu(t));
    const std::vector<Step> steps = recorder.taken();
    const Step* step = Recorder::at(steps, 1.0);
    ASSERT_TRUE(step && step->hasFrames());
    EXPECT_TRUE(step->sample.lidar.empty());
}

TEST(SampleSync, BlockingReplayWaitsForRoomAndDropsWhenNothingCanRun) {
    auto p = parameters(true);
    p.odometry.blockingReplay = true;
    p.odometry.frameQueueSize = 2;
    Recorder recorder;
    auto sync = SampleSync::create(p, recorder.callback());

    // No IMU: the step cannot run, so the oldest frame goes instead of a hang.
    testing::internal::CaptureStderr();
    // Frames at 1.0, 2.0 and 3.0 meet a queue of two. The third pushes out the one at 1.0, which
    // leaves 2.0 and 3.0 for the second half of the test.
    for (int i = 0; i < 3; ++i)
        sync->addFrames(frameSet(1.0 + i, i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: dropping frame instead of blocking to avoid deadlock\n");

    // With a step ready but the processing held up, frame input waits.
    std::promise<void> release;
    // Shared because std::function needs a callable that can be copied, and a plain future cannot
    // be. After the release, later steps pass straight through the wait.
    std::shared_future<void> released = release.get_future().share();
    // Set while the worker has no step to run, as no IMU sample has been added yet. Replacing the
    // hook during a step would be a data race.
    recorder.hook = [released](const odometry::SyncedSample&) { released.wait(); };
    sync->addImu(imu(2.0));
    sync->addImu(imu(2.5));
    // Returns once the worker has taken frame 2: it is then held in its callback.
    sync->addFrames(frameSet(4.0, 4));
    sync->addImu(imu(3.0));
    // Gives the step at 3.0 its successor. The queue, full with the frames at 3.0 and 4.0, can now
    // be drained once the worker goes on, so the next frame has to wait and nothing may be
    // dropped.
    sync->addImu(imu(3.5));
    // Runs on its own thread so that the test can watch it block and then release the worker.
    // Called directly, it would never return.
    auto blocked = std::async(std::launch::async, [&] { sync->addFrames(frameSet(5.0, 5)); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(blocked.wait_for(pipeline_test::kWaitTimeout), std::future_status::ready);
    // Rethrows an error from the blocked call, which would otherwise go unnoticed.
    blocked.get();
}

// At the end of its data a caller waits until every ready step ran, so that
// destroying the synchroniser loses no queued frame; a frame that no IMU
// sample follows stays queued without holding the caller.
TEST(SampleSync, ProcessQueuedReturnsOnceEveryReadyStepRan) {
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "worker" : "caller's thread");
        auto p = parameters(threaded);
        Recorder recorder;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Inline, the steps run within addImu on the test's own thread, so a held hook would keep
        // the test from ever reaching the release.
        if (threaded)
            recorder.hook = [released](const odometry::SyncedSample&) { released.wait(); };
        auto sync = SampleSync::create(p, recorder.callback());
        for (int i = 0; i < 4; ++i)
            sync->addFrames(frameSet(1.0 + i, i));
        // Runs from 0.75 to 4.75, so each of the frames at 1.0 to 4.0 has an IMU sample at its own
        // time and a later one after it.
        for (int k = 0; k <= 16; ++k)
            sync->addImu(imu(0.75 + 0.25 * k));
        // No IMU sample after this one.
        sync->addFrames(frameSet(9.0, 4));
        auto done = std::async(std::launch::async, [&] { sync->processQueued(); });
        if (threaded) {
            // Shows that the call really waits while the worker is held in a step. Inline there is
            // nothing to hold, as the ready steps already ran during addImu.
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            release.set_value();
        }
        ASSERT_EQ(done.wait_for(pipeline_test::kWaitTimeout), std::future_status::ready);
        done.get();
        const std::vector<Step> steps = recorder.taken();
        for (int i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(frameStepTime(steps, i), 1.0 + i) << i;
        // The frame at 9.0 reached no step, and processQueued returned all the same.
        EXPECT_TRUE(std::isnan(frameStepTime(steps, 4)));
    }
    // A failed step reaches the waiter.
    auto p = parameters(true);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    recorder.hook = [](const odometry::SyncedSample&) { throw std::runtime_error("failed"); };
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addImu(imu(1.0));
    // Gives the step at 1.0 its successor and so sets off the failure on the worker. The error
    // then has to come out of processQueued with its text intact.
    sync->addImu(imu(2.0));
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { sync->processQueued(); }), "failed");
}

TEST(SampleSync, ErrorOnTheWorkerStopsProcessingAndReachesTheNextInputCall) {
    auto p = parameters(true);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    // The hook throws before its step is recorded, so the failing step leaves no entry in the
    // recorder.
    recorder.hook = [](const odometry::SyncedSample& sample) {
        if (sample.imu.time == 2.0)
            throw std::runtime_error("back end failed");
    };
    auto sync = SampleSync::create(p, recorder.callback());
    for (double t : {1.0, 2.0, 3.0, 4.0})
        sync->addImu(imu(t));
    // Tells whether the worker's error has surfaced. It is polled, because the failure happens on
    // another thread at a moment the test cannot know.
    const auto failed = [&] {
        try {
            sync->throwIfFailed();
            return false;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "back end failed");
            return true;
        }
    };
    ASSERT_TRUE(pipeline_test::waitUntil(failed));
    // The calls are made one after the other and each must throw, so reporting the error does not
    // clear it. The waited-for task must throw as well, where waiting for a worker that has
    // stopped would never end.
    const std::vector<std::function<void()>> inputs = {
        [&] { sync->addImu(imu(5.0)); },         [&] { sync->addFrames(frameSet(5.0, 0)); },
        [&] { sync->addAltitude(5.0, 1); },      [&] { sync->addTrigger(5.0, 1); },
        [&] { sync->enqueueTask([] {}, true); },
    };
    for (const auto& input : inputs)
        EXPECT_THROW(input(), std::runtime_error);
    // Processing stopped at the failing step.
    EXPECT_EQ(imuTimes(recorder.taken()), (std::vector<double>{1.0}));
}

TEST(SampleSync, ErrorInlineReachesTheCallerAndProcessingGoesOn) {
    auto p = parameters(false);
    p.odometry.waitForFrames = false;
    Recorder recorder;
    recorder.hook = [](const odometry::SyncedSample& sample) {
        if (sample.imu.time == 2.0)
            throw std::runtime_error("back end failed");
    };
    auto sync = SampleSync::create(p, recorder.callback());
    sync->addImu(imu(1.0));
    sync->addImu(imu(2.0));
    // Here 3.0 becomes the successor of 2.0, so this call runs the failing step and is the one
    // that throws. The sample at 3.0 is queued all the same: the next call runs its step, and the
    // step at 2.0 is not tried again.
    EXPECT_THROW(sync->addImu(imu(3.0)), std::runtime_error);
    sync->addImu(imu(4.0));
    EXPECT_EQ(imuTimes(recorder.taken()), (std::vector<double>{1.0, 3.0}));
}

TEST(SampleSync, QueueParametersThatWouldHangAreRefused) {
    struct Case {
        const char* name;
        std::function<void(odometry::Parameters&)> set;
        std::string message;
    };
    // In the CPU list the first entry is a number and the second is not, so one good entry must
    // not get the whole list accepted.
    const std::vector<Case> cases = {
        {"frame queue capacity 0", [](odometry::Parameters& p) { p.odometry.frameQueueSize = 0; },
         "Tavirel error: frameQueueSize must be at least 1."},
        {"bad CPU list", [](odometry::Parameters& p) { p.odometry.slamCpuCores = "0,x"; },
         "invalid stoi argument"},
    };
    for (const Case& c : cases) {
        auto p = parameters(true);
        c.set(p);
        Recorder recorder;
        // Both values have to fail in create, before anything can be queued. The catch takes
        // std::exception because only the text is compared, not the type.
        try {
            SampleSync::create(p, recorder.callback());
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

}  // namespace
