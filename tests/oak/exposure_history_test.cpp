/*
 * Tests the two halves of auto exposure: turning a brightness decision into an exposure time and
 * gain, and finding the settings an image was taken with. ExposureHistory stores entries by
 * timestamp, and take() hands one out; exposureCommand scales such an entry towards the wanted
 * brightness within the limits of the decision.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "wrappers/oak/src/plugin/exposure_history.hpp"

namespace {

using tavirel::AutoExposureOutput;
using tavirel::daiPlugin::ExposureCommand;
using tavirel::daiPlugin::exposureCommand;
using tavirel::daiPlugin::ExposureEntry;
using tavirel::daiPlugin::ExposureHistory;

TEST(ExposureCommand, Cases) {
    struct Case {
        const char* name;
        int change;
        int minExposure, maxExposure;
        int expectedExposure, expectedGain;
    };
    // The wanted brightness scales exposure times gain. For "brighter", 1000 × 800 × 128 / 100 =
    // 1024000, and 638 × 1598 = 1019524 comes just below it. With exposure capped at 300, even
    // gain 1600 gives just 480000, so both sit at their maximum.
    const Case cases[] = {
        {"brighter", 28, 20, 33000, 638, 1598},
        {"darker", -50, 20, 33000, 249, 1599},
        {"limits crossed: the longest", 28, 500, 400, 400, 1600},
        {"no exposure is short enough for the gain: the longest", 28, 20, 300, 300, 1600},
        {"no change: the shortest exposure within the gain limit", 0, 20, 33000, 498, 1599},
    };
    const ExposureEntry entry{1000, 800, 1.5};
    for (const auto& row : cases) {
        AutoExposureOutput decision;
        decision.brightness = 100;
        decision.brightnessChange = row.change;
        decision.minExposureTime = row.minExposure;
        decision.maxExposureTime = row.maxExposure;
        decision.minGain = 100;
        decision.maxGain = 1600;
        const ExposureCommand command = exposureCommand(entry, decision);
        EXPECT_EQ(command.exposureTime, row.expectedExposure) << row.name;
        EXPECT_EQ(command.gain, row.expectedGain) << row.name;
    }
}

// The target is brightness plus change: 10 − 11 = −1 is refused with a logged error and an
// exception.
TEST(ExposureCommand, NegativeTargetIsRefused) {
    AutoExposureOutput decision;
    decision.brightness = 10;
    decision.brightnessChange = -11;
    decision.minExposureTime = 20;
    decision.maxExposureTime = 33000;
    decision.maxGain = 1600;
    testing::internal::CaptureStderr();
    EXPECT_THROW(exposureCommand(ExposureEntry{1000, 800, 0}, decision), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Tavirel ERROR: auto exposure: target brightness -1"),
              std::string::npos);
    decision.brightnessChange = -10;  // a target of 0 is still a target
    EXPECT_NO_THROW(exposureCommand(ExposureEntry{1000, 800, 0}, decision));
}

TEST(ExposureHistory, KeepsTheLastTenAndTakesExactTimes) {
    // Eleven pushes with times 0 to 10 exceed the capacity by one, so the entry for time 0 is
    // gone.
    ExposureHistory history;
    for (int i = 0; i < 11; ++i)
        history.push(100 + i, 200 + i, i);
    ExposureEntry entry;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(history.take(0, entry));    // pushed out
    EXPECT_FALSE(history.take(2.5, entry));  // between two: drops 1 and 2
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Could not get exposure time and gain for image with "
              "timestamp=0.000000\n"
              "Tavirel WARN: Could not get exposure time and gain for image with "
              "timestamp=2.500000\n");
    ASSERT_TRUE(history.take(3, entry));
    EXPECT_EQ(entry.exposureTime, 103u);
    EXPECT_EQ(entry.gain, 203u);
    // Keeps the expected warning of the repeated take out of the test output; its text was checked
    // above.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(history.take(3, entry));  // once only
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(history.take(10, entry));  // the later ones stayed
    EXPECT_EQ(entry.exposureTime, 110u);
}

}  // namespace
