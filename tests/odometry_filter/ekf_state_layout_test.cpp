/*
 * Pins down where each block of the filter state starts and how long the whole state is. The tests
 * build a layout from parameters, then compare its offsets with hand-counted numbers. Optional
 * blocks shift everything behind them, so an offset mistake here would make filter code read or
 * write the wrong state entries.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/odometry_filter/ekf_test_support.hpp"

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;

TEST(EkfStateLayout, DefaultLayout) {
    const odometry::Parameters parameters;
    const EkfStateLayout layout(parameters);
    EXPECT_EQ(layout.pos, 0);
    EXPECT_EQ(layout.vel, 3);
    EXPECT_EQ(layout.ori, 6);
    EXPECT_EQ(layout.bga, 10);
    EXPECT_EQ(layout.baa, 13);
    EXPECT_EQ(layout.bat, -1);
    EXPECT_EQ(layout.sft, 16);
    EXPECT_EQ(layout.cam, 17);
    EXPECT_EQ(layout.camPoseCount, 20);
    EXPECT_EQ(layout.statePointCount, 0);
    // 17 inertial entries plus 20 trail poses of 7 entries each give 17 + 140 = 157.
    EXPECT_EQ(layout.stateDim(), 157);
}

TEST(EkfStateLayout, FourInertialLayouts) {
    struct Offsets {
        int bat, sft, cam;
    };
    // The rows follow the order of inertialLayouts(), because k walks both lists together. A block
    // that is switched off has offset -1 and takes no space.
    const Offsets expected[] = {{-1, -1, 16}, {-1, 16, 17}, {16, -1, 19}, {16, 19, 20}};
    int k = 0;
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        SCOPED_TRACE(layoutCase.name);
        const odometry::Parameters parameters = ekf_test::layoutParameters(layoutCase);
        const EkfStateLayout layout(parameters);
        EXPECT_EQ(layout.index(EkfVariable::BAT), expected[k].bat);
        EXPECT_EQ(layout.index(EkfVariable::SFT), expected[k].sft);
        EXPECT_EQ(layout.index(EkfVariable::CAM), expected[k].cam);
        EXPECT_EQ(layout.cam, layoutCase.inertialSize);
        EXPECT_EQ(layout.index(EkfVariable::POS), 0);
        EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
        EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
        EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
        EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
        EXPECT_EQ(layout.stateDim(), layoutCase.inertialSize + 7 * 20);
        // Index -1 means the current pose, which lives in the inertial part and not in the trail.
        EXPECT_EQ(layout.camPositionIndex(-1), 0);
        EXPECT_EQ(layout.camOrientationIndex(-1), 6);
        EXPECT_EQ(layout.camPositionIndex(0), layout.cam);
        EXPECT_EQ(layout.camOrientationIndex(0), layout.cam + 3);
        // Pose 5 starts 5 * 7 = 35 entries into the trail, and its orientation follows the three
        // position entries at 38.
        EXPECT_EQ(layout.camPositionIndex(5), layout.cam + 35);
        EXPECT_EQ(layout.camOrientationIndex(5), layout.cam + 38);
        ++k;
    }
}

TEST(EkfStateLayout, TrailAndPointSizes) {
    struct Case {
        int trailLength;
        int points;
        std::int64_t dimension;
    };
    // State points add three entries each behind the trail, so three poses and five points give 17
    // + 21 + 15 = 53. A trail length of zero is valid and leaves the inertial part alone.
    const Case cases[] = {{1, 0, 17 + 7}, {0, 0, 17}, {20, 2, 157 + 6}, {3, 5, 17 + 21 + 15}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = c.trailLength;
        parameters.odometry.statePointCount = c.points;
        const EkfStateLayout layout(parameters);
        EXPECT_EQ(layout.stateDim(), c.dimension) << c.trailLength << " " << c.points;
        EXPECT_EQ(layout.camPoseCount, c.trailLength);
        EXPECT_EQ(layout.statePointCount, c.points);
    }
}

TEST(EkfStateLayout, NanTransformDeviationGivesNoTransformBlock) {
    odometry::Parameters parameters;
    // NaN must count as no transform block; otherwise the trail would start at 20 instead of 17.
    parameters.odometry.accelerometerTransformStd = std::numeric_limits<double>::quiet_NaN();
    const EkfStateLayout layout(parameters);
    EXPECT_EQ(layout.bat, -1);
    EXPECT_EQ(layout.cam, 17);
}

TEST(EkfStateLayout, InvalidVariablePrintsErrorAndGivesMinusOne) {
    const odometry::Parameters parameters;
    const EkfStateLayout layout(parameters);
    for (const int value : {8, -1, 100}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(layout.index(static_cast<EkfVariable>(value)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Tavirel ERROR: Invalid EkfVariable for index()\n");
    }
    // A valid variable whose block is absent also gives -1, but silently, so only the error output
    // tells the two situations apart.
    testing::internal::CaptureStderr();
    EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EkfStateLayout, VariableNames) {
    const char* expected[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
    for (int k = 0; k < odometry::kEkfVariableCount; ++k) {
        EXPECT_STREQ(odometry::ekfVariableNames[k], expected[k]);
    }
}

}  // namespace
