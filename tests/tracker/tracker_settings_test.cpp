/*
 * Checks how the tracker's parameter record is turned into settings for its components. An
 * untouched record has to reproduce the optical flow's own defaults, and a record with changed
 * values has to show them in the settings built from it.
 */
#include "tracker/tracker_settings.hpp"

#include <gtest/gtest.h>

namespace {

// Default records give the components' own defaults, and every setting follows
// its parameter.
TEST(TrackerSettings, FollowTheTrackerParameters) {
    const odometry::Parameters defaults;
    const auto flow = tracker::opticalFlowSettings(defaults.tracker);
    const tracker::OpticalFlow::Settings flowDefaults;
    EXPECT_EQ(flow.windowSize, flowDefaults.windowSize);
    EXPECT_EQ(flow.maxLevel, flowDefaults.maxLevel);
    EXPECT_EQ(flow.maxIterations, flowDefaults.maxIterations);
    EXPECT_DOUBLE_EQ(flow.minEigThreshold, flowDefaults.minEigThreshold);

    odometry::ParametersTracker p = defaults.tracker;
    p.pyramidLevels = 5;
    p.opticalFlowWindowSize = 21;
    p.featureDetector = "GFTT";
    p.gfttHarrisK = 0.06;
    p.subPixelMaxIterations = 4;
    p.cameraOverlapMode = odometry::ParametersTracker::CameraOverlapMode::SPLIT_WIDTH;
    p.readFreakDescriptors = true;
    // Pyramid and optical flow both take their level count from pyramidLevels, so the one changed
    // value has to show in both.
    EXPECT_EQ(tracker::pyramidSettings(p).maxLevel, 5);
    EXPECT_EQ(tracker::pyramidSettings(p).windowSize, 21);
    EXPECT_EQ(tracker::opticalFlowSettings(p).maxLevel, 5);
    EXPECT_EQ(tracker::featureDetectorSettings(p).kind, "GFTT");
    EXPECT_DOUBLE_EQ(tracker::featureDetectorSettings(p).gfttK, 0.06);
    EXPECT_EQ(tracker::subPixelSettings(p).maxIterations, 4);
    const auto config = tracker::frameSetConfigSettings(p);
    // The settings carry the overlap mode as a number, and SPLIT_WIDTH has to arrive as 3.
    EXPECT_EQ(config.overlapMode, 3);
    EXPECT_FALSE(config.orbDescriptors);
    EXPECT_TRUE(config.freakDescriptorsAlternative);
}

}  // namespace
