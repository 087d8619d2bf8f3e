/*
 * Drives the controllers made by the DynamicThreshold factories with chosen measurements and
 * checks the threshold after the updates. A measurement below the target moves the threshold down
 * a geometric step, one at or above it moves it up, and the number of steps is capped in both
 * directions. The table covers short sequences update by update; the code after it runs long
 * sequences into the caps. Each controller carries state between updates, so the order of the
 * measurements matters.
 */
#include "tracker/primitives/dynamic_threshold.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tracker::DynamicThreshold;

TEST(DynamicThreshold, ControllersFollowTheirMeasurements) {
    struct Case {
        std::string name;
        std::unique_ptr<DynamicThreshold> threshold;
        std::vector<float> measurements;
        std::vector<float> expected;  // after each update
    };
    // 480 * 0.0667 = 32.016, the tracker's starting value; the expected values below are powers of
    // 1.3 around it.
    const float spacing = static_cast<float>(480 * 0.0667);
    std::vector<Case> cases;
    // Seven low counts but only five steps: 32.016 / 1.3^5 is about 8.62, and the last two updates
    // must leave it there.
    cases.push_back(
        {"trackerBelowTarget",
         DynamicThreshold::createForTracker(640, 480, 0.0667, 200),
         {150, 150, 150, 150, 150, 150, 150},
         {spacing / 1.3f, spacing / std::pow(1.3f, 2.0f), spacing / std::pow(1.3f, 3.0f),
          spacing / std::pow(1.3f, 4.0f), spacing / std::pow(1.3f, 5.0f),
          spacing / std::pow(1.3f, 5.0f), spacing / std::pow(1.3f, 5.0f)}});
    // At the target counts as at or above: half a step up.
    cases.push_back({"trackerAtTarget",
                     DynamicThreshold::createForTracker(640, 480, 0.0667, 200),
                     {200, 200},
                     {spacing * std::pow(1.3f, 0.5f), spacing * 1.3f}});
    // Here reaching the target is worth a full step: 0.9 lowers the value to 0.001 / 1.1 and 0.95
    // brings it back to 0.001.
    cases.push_back({"opticalFlowShare",
                     DynamicThreshold::createForOpticalFlow(0.001, 0.95f),
                     {0.9f, 0.95f, 1.0f},
                     {0.001f / 1.1f, 0.001f, 0.001f * 1.1f}});
    // The same scheme with a step of 1.02: one step down, then one step up back to the start.
    cases.push_back({"visualUpdate",
                     DynamicThreshold::createForVisualUpdate(2.5),
                     {0.5f, 2.0f},
                     {2.5f / 1.02f, 2.5f}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        float last = 0.0f;
        for (std::size_t i = 0; i < c.measurements.size(); ++i) {
            last = c.threshold->update(c.measurements[i]);
            if (i < c.expected.size()) {
                EXPECT_NEAR(last, c.expected[i], 1e-5f * c.expected[i]) << "update " << i;
            }
            // Exact equality, because value() has to report the very number that update()
            // returned.
            EXPECT_EQ(c.threshold->value(), last);
        }
    }
    // Documented figures: 480 * 0.0667 is 32.0; five low updates give about 8.6.
    auto tracker = DynamicThreshold::createForTracker(640, 480, 0.0667, 200);
    EXPECT_NEAR(tracker->value(), 32.0, 0.05);
    EXPECT_NEAR(tracker->update(150), 24.6, 0.05);
    // Eleven low updates in all, counting the one above, yet the value stays at five steps down.
    for (int i = 0; i < 10; ++i)
        tracker->update(150);
    EXPECT_NEAR(tracker->value(), 8.6, 0.05);
    // The optical-flow range.
    auto flow = DynamicThreshold::createForOpticalFlow(0.001, 0.95f);
    // Thirty low updates stop after 20 steps, at about 0.000149.
    for (int i = 0; i < 30; ++i)
        flow->update(0.0f);
    EXPECT_NEAR(flow->value(), 0.001 * std::pow(1.1, -20), 1e-9);
    // From 20 steps below the start it takes 120 updates to reach the upper cap of 100 steps, so
    // 200 are enough.
    for (int i = 0; i < 200; ++i)
        flow->update(1.0f);
    EXPECT_NEAR(flow->value(), 0.001 * std::pow(1.1, 100), 0.001 * std::pow(1.1, 100) * 1e-4);
    auto fast = DynamicThreshold::createForFast(10, 200, 1.0f);
    // Forty updates above the target stop after 30 steps: 10 * 1.02^30 is about 18.11.
    for (int i = 0; i < 40; ++i)
        fast->update(500.0f);
    EXPECT_NEAR(fast->value(), 10 * std::pow(1.02, 30), 1e-3);
}

}  // namespace
