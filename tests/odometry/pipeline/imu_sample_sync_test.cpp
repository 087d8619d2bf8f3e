/*
 * Checks how ImuSampleSync merges two streams into one: gyroscope samples lead, and each is paired
 * with the accelerometer sample (follower) nearest in time. A leader waits until the followers
 * reach its time, so the result does not depend on how the arrivals interleave. The tests add
 * samples with addLeader and addFollower, drain the merged ones through popAll, and compare time
 * pairs or the warnings on stderr.
 */
#include "odometry/pipeline/imu_sample_sync.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

using odometry::ImuSample;
using odometry::ImuSampleSync;

// (gyroscope time, accelerometer time) of every merged sample.
using Pairs = std::vector<std::pair<double, double>>;

// Drains everything that can be merged at this point; samples still waiting for a partner stay in
// the sync for a later call.
Pairs popAll(ImuSampleSync& sync) {
    Pairs pairs;
    ImuSample sample;
    while (sync.popSample(sample)) {
        // The vectors travel with their times: x holds the time of the sample.
        EXPECT_EQ(sample.angularRate.x(), sample.time);
        EXPECT_EQ(sample.acceleration.x(), sample.accelerometerTime);
        pairs.emplace_back(sample.time, sample.accelerometerTime);
    }
    return pairs;
}

// Puts the time into the vector so that popAll can tell if a value was paired with the wrong time.
Eigen::Vector3d tagged(double time) {
    return Eigen::Vector3d(time, 0, 0);
}

TEST(ImuSampleSync, PairsEachGyroscopeSampleWithTheNearestAccelerometerSample) {
    struct Case {
        const char* name;
        std::vector<double> gyro;
        std::vector<double> acc;
        Pairs expected;
    };
    // In "tie and wait", 2.0 is 0.75 away from both neighbours. In "nearest of several older", 1.0
    // takes 0.9 (0.1 away) over 1.2 (0.2 away), and 2.0 takes 2.5 (0.5 away) over 1.2 (0.8 away).
    // "exact match" shows that a follower at the same time is enough to release a leader.
    const std::vector<Case> cases = {
        // 1.25 and 2.75 are equally far from 2.0: the earlier wins; 3.0 waits.
        {"tie and wait", {1.0, 2.0, 3.0}, {1.25, 2.75}, {{1.0, 1.25}, {2.0, 1.25}}},
        {"one accelerometer sample is not enough", {1.0, 2.0}, {1.5}, {}},
        {"nearest of several older",
         {1.0, 2.0},
         {0.1, 0.2, 0.9, 1.2, 2.5},
         {{1.0, 0.9}, {2.0, 2.5}}},
        {"later is nearer", {1.0}, {0.5, 1.1}, {{1.0, 1.1}}},
        {"exact match", {1.0, 2.0}, {1.0, 2.0}, {{1.0, 1.0}, {2.0, 2.0}}},
    };
    odometry::Parameters parameters;
    for (const Case& c : cases) {
        auto sync = ImuSampleSync::create(parameters);
        for (double t : c.gyro)
            sync->addLeader(t, tagged(t));
        for (double t : c.acc)
            sync->addFollower(t, tagged(t));
        EXPECT_EQ(popAll(*sync), c.expected) << c.name;
    }
}

TEST(ImuSampleSync, InterleavedArrivalGivesTheSameMergedStream) {
    // Streams jittered against each other, each in its own order.
    odometry::Parameters parameters;
    auto sync = ImuSampleSync::create(parameters);
    Pairs merged;
    // Called after each add, so that merging is also tried while one half of a pair has yet to
    // arrive.
    const auto drain = [&] {
        Pairs more = popAll(*sync);
        merged.insert(merged.end(), more.begin(), more.end());
    };
    for (int k = 0; k < 20; ++k) {
        const double g = k * 0.01;
        // The accelerometer is 4 ms late or 3 ms early. Its neighbours are at least 6 ms from the
        // gyroscope sample (−10 + 4 or +10 − 3), so the sample of the same index is the nearest,
        // and the times still rise.
        const double a = g + (k % 3 == 0 ? 0.004 : -0.003);
        if (k % 2 == 0) {
            sync->addLeader(g, tagged(g));
            drain();
            sync->addFollower(a, tagged(a));
        } else {
            sync->addFollower(a, tagged(a));
            drain();
            sync->addLeader(g, tagged(g));
        }
        drain();
    }
    ASSERT_FALSE(merged.empty());
    // Entry i must be sample i, which rules out gaps, repeats and changes of order.
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const int k = static_cast<int>(i);
        EXPECT_DOUBLE_EQ(merged[i].first, k * 0.01);
        // Nearest: the accelerometer sample of the same index (at most 4 ms away).
        EXPECT_DOUBLE_EQ(merged[i].second, k * 0.01 + (k % 3 == 0 ? 0.004 : -0.003)) << i;
    }
    // The last gyroscope sample (190 ms) is newer than the last accelerometer sample (187 ms) and
    // keeps waiting, so not all 20 can come out.
    EXPECT_GE(merged.size(), 18u);
}

TEST(ImuSampleSync, GyroscopeSamplesNotNewerThanTheLastMergedOneAreDiscarded) {
    odometry::Parameters parameters;
    auto sync = ImuSampleSync::create(parameters);
    for (double t : {1.0, 2.0, 3.0})
        sync->addFollower(t, tagged(t));
    sync->addLeader(2.0, tagged(2.0));
    EXPECT_EQ(popAll(*sync), (Pairs{{2.0, 2.0}}));

    testing::internal::CaptureStderr();
    sync->addLeader(1.0, tagged(1.0));  // older
    sync->addLeader(2.0, tagged(2.0));  // equal
    sync->addLeader(3.0, tagged(3.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Duplicate or unordered IMU timestamps, discarded sample count 1\n");
    EXPECT_EQ(popAll(*sync), (Pairs{{3.0, 3.0}}));
}

// Long queues are reported at a falling rate, each stream on its own; a
// stream whose partner never comes is capped at 20 times the long length
// (502 with a minimum leader queue of 1), keeping its newest samples.
TEST(ImuSampleSync, LongQueuesAreReportedAtAFallingRateAndCapped) {
    odometry::Parameters parameters;
    parameters.odometry.imuMergerMinLeaderQueue = 1;
    auto sync = ImuSampleSync::create(parameters);
    testing::internal::CaptureStderr();
    // Nothing is popped, so the queue grows by one per add. The first length over 502 is 503, and
    // the tenth such add makes it 512; the 513th is silent.
    for (int i = 0; i < 513; ++i)
        sync->addLeader(i, tagged(i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Long sample sync leader queue 503\n"
              "Tavirel WARN: Long sample sync leader queue 512 (10 times so far)\n");
    testing::internal::CaptureStderr();
    // The leader warnings before this must not delay the follower's first one, which shows that
    // the streams count separately.
    for (int i = 0; i < 503; ++i)
        sync->addFollower(i, tagged(i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Long sample sync follower queue 503\n");

    auto gyroscopeOnly = ImuSampleSync::create(parameters);
    const int cap = 20 * 502;
    testing::internal::CaptureStderr();
    for (int i = 0; i < cap + 100; ++i)
        gyroscopeOnly->addLeader(i, tagged(i));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // 10140 adds exceed the length of 502 in 9638 cases, so the reports come at the 1st, 10th,
    // 100th and 1000th.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 4);
    // The accelerometer arrives at last: the oldest gyroscope samples kept
    // are the newest ones of the cap.
    gyroscopeOnly->addFollower(cap + 200, tagged(cap + 200));
    // One follower is not enough for a merge, so a second is needed before the first pop. Of the
    // leaders 0 to 10139 the newest 10040 are kept, which start at 100.
    gyroscopeOnly->addFollower(cap + 201, tagged(cap + 201));
    ImuSample first;
    ASSERT_TRUE(gyroscopeOnly->popSample(first));
    EXPECT_EQ(first.time, 100.0);
}

// The followers already cover all leader times, so the minimum leader queue is the one thing that
// holds merging back.
TEST(ImuSampleSync, MinimumLeaderQueueLengthDelaysMerging) {
    odometry::Parameters parameters;
    parameters.odometry.imuMergerMinLeaderQueue = 3;
    auto sync = ImuSampleSync::create(parameters);
    for (double t : {0.0, 1.0, 2.0, 3.0})
        sync->addFollower(t, tagged(t));
    sync->addLeader(0.0, tagged(0.0));
    sync->addLeader(1.0, tagged(1.0));
    EXPECT_TRUE(popAll(*sync).empty());
    sync->addLeader(2.0, tagged(2.0));
    // Three leaders release just one sample, because two remain afterwards and that is below the
    // minimum again.
    EXPECT_EQ(popAll(*sync), (Pairs{{0.0, 0.0}}));

    parameters.odometry.imuMergerMinLeaderQueue = 0;
    try {
        ImuSampleSync::create(parameters);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tavirel error: imuMergerMinLeaderQueue must be at least 1.");
    }
}

}  // namespace
