/*
 * Pins the values a default-constructed Feature starts with, the status codes that count as
 * tracked, and that copied features share no storage with their source.
 */
#include "tracker/frames/feature.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using tracker::Feature;

TEST(Feature, DefaultsAndTrackedStatuses) {
    const Feature f;
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.cameraIndex[0], -1);
    EXPECT_EQ(f.cameraIndex[1], -1);
    EXPECT_EQ(f.status[0], 0);
    EXPECT_EQ(f.status[1], 0);
    EXPECT_EQ(f.point[1].x, -1.0f);
    EXPECT_EQ(f.point[1].y, -1.0f);
    EXPECT_EQ(f.stereoDistance, -1.0f);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameIndex, -1);
    EXPECT_EQ(f.featureIndex[0], -1);
    EXPECT_EQ(f.featureIndex[1], -1);

    // Of the codes 0 to 10 just 1 and 2 count as tracked; the streamed status names the code that
    // failed.
    for (int status = 0; status <= 10; ++status)
        EXPECT_EQ(Feature::isTracked(status), status == 1 || status == 2) << status;

    // Copies are deep.
    std::vector<Feature> list(2);
    list[1].point[0] = {3.5f, 4.5f};
    list[1].age = 7;
    const std::vector<Feature> copy = list;
    list[1].point[0].x = 0.0f;
    EXPECT_EQ(copy[1].point[0].x, 3.5f);
    EXPECT_EQ(copy[1].age, 7u);
}

}  // namespace
