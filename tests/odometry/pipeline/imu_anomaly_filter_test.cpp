/*
 * Feeds short one-axis sequences to ImuAnomalyFilter and checks which samples come out and in what
 * order. A sample that jumps by more than the threshold is held back: if the signal returns, it is
 * dropped as a spike, and if the change outlasts the window, the held samples are released as
 * real. Samples go in through add and come out through pop, which has to be called until it
 * returns false.
 */
#include "odometry/pipeline/imu_anomaly_filter.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using odometry::ImuAnomalyFilter;

// A sample as it left the filter; value is the x component, the one axis that run fills.
struct Released {
    double time;
    double value;
};

// Adds one-axis values at times 0, 1, 2, ... and pops after each add, as
// Control does; returns everything released.
std::vector<Released> run(ImuAnomalyFilter& filter, const std::vector<double>& values) {
    std::vector<Released> released;
    for (std::size_t i = 0; i < values.size(); ++i) {
        filter.add(static_cast<double>(i), Eigen::Vector3d(values[i], 0, 0));
        double t = 0;
        Eigen::Vector3d v;
        // One add can release several samples: with window 2 and values 0, 5, 5, 5 the last one
        // frees the samples of times 1, 2 and 3 together.
        while (filter.pop(t, v))
            released.push_back({t, v.x()});
    }
    return released;
}

TEST(ImuAnomalyFilter, RemovesSpikesAndKeepsRealChanges) {
    struct Case {
        const char* name;
        double threshold;
        int window;
        std::vector<double> values;
        std::vector<Released> expected;
    };
    // The window is the number of deviating samples that may be held; one more confirms the
    // change. With window 1, the 5 at time 1 is dropped when 0 returns, while the 5 at time 4
    // confirms the one at time 3. A step of exactly the threshold passes, and the reference moves
    // with each accepted sample, so 0, 1, 2, 3 passes whole.
    const std::vector<Case> cases = {
        {"short spike removed", 1.0, 2, {0, 0, 5, 0}, {{0, 0}, {1, 0}, {3, 0}}},
        {"long change released in order", 1.0, 2, {0, 5, 5, 5}, {{0, 0}, {1, 5}, {2, 5}, {3, 5}}},
        // The reference follows the change: a later 5 is normal, a 0 now a spike.
        {"reference moves with the change",
         1.0,
         2,
         {0, 5, 5, 5, 5, 0, 5},
         {{0, 0}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {6, 5}}},
        {"first sample always normal", 1.0, 2, {100, 100.5}, {{0, 100}, {1, 100.5}}},
        {"within threshold passes", 1.0, 1, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"window 1 holds one sample", 1.0, 1, {0, 5, 0, 5, 5}, {{0, 0}, {2, 0}, {3, 5}, {4, 5}}},
    };
    for (const Case& c : cases) {
        auto filter = ImuAnomalyFilter::create(c.threshold, c.window);
        const std::vector<Released> released = run(*filter, c.values);
        // Stops the test on a length mismatch, which keeps the indexing below in range.
        ASSERT_EQ(released.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < released.size(); ++i) {
            EXPECT_EQ(released[i].time, c.expected[i].time) << c.name << " #" << i;
            EXPECT_EQ(released[i].value, c.expected[i].value) << c.name << " #" << i;
        }
    }
}

// Unlike run, this does not pop between the adds, so samples 0 and 1 are still inside when the
// spike arrives. They stay there until the next normal sample settles the matter.
TEST(ImuAnomalyFilter, PendingSpikeHoldsBackOlderAcceptedSamples) {
    auto filter = ImuAnomalyFilter::create(1.0, 2);
    filter->add(0, Eigen::Vector3d::Zero());
    filter->add(1, Eigen::Vector3d::Zero());
    filter->add(2, Eigen::Vector3d(5, 0, 0));
    double t = 0;
    Eigen::Vector3d v;
    EXPECT_FALSE(filter->pop(t, v));
    filter->add(3, Eigen::Vector3d::Zero());
    std::vector<double> times;
    while (filter->pop(t, v))
        times.push_back(t);
    EXPECT_EQ(times, (std::vector<double>{0, 1, 3}));
}

TEST(ImuAnomalyFilter, EmptyWindowIsRefused) {
    for (int window : {0, -1}) {
        try {
            ImuAnomalyFilter::create(0.5, window);
            // Reached when create returns instead of throwing; it names the window that was
            // accepted.
            ADD_FAILURE() << window;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tavirel error: An IMU anomaly filter window must be at least 1, got " +
                          std::to_string(window) + ".");
        }
    }
}

}  // namespace
