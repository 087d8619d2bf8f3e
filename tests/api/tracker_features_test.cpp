/*
 * Checks the conversion of the public monocular and stereo features into tracker::Feature records.
 * Ids and points must be carried over, while each field the input says nothing about gets a fixed
 * "unknown" value. The output list is overwritten in place, so its storage can be reused from one
 * call to the next.
 */
#include "api/tracker_features.hpp"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every field other than the id and the points holds the value of a record
// about which nothing is known.
void expectUnknownRest(const tracker::Feature& f) {
    EXPECT_EQ(f.cameraIndex[0], -1);
    EXPECT_EQ(f.cameraIndex[1], -1);
    EXPECT_EQ(f.status[0], 0);
    EXPECT_EQ(f.status[1], 0);
    EXPECT_EQ(f.stereoDistance, -1.0f);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameIndex, -1);
    EXPECT_EQ(f.featureIndex[0], -1);
    EXPECT_EQ(f.featureIndex[1], -1);
}

TEST(TrackerFeatures, Mono) {
    const tavirel::MonocularFeature input[] = {{7, 10.5f, 20.25f}, {9, 1.0f, 2.0f}};
    // Starts with more elements than the input has, to show that the result replaces the old
    // content: 5 records become 2.
    std::vector<tracker::Feature> out(5);
    api::toTrackerFeatures(input, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 7);
    EXPECT_EQ(out[0].point[0].x, 10.5f);
    EXPECT_EQ(out[0].point[0].y, 20.25f);
    // Monocular input has no second point, and (-1, -1) marks it as absent.
    EXPECT_EQ(out[0].point[1].x, -1.0f);
    EXPECT_EQ(out[0].point[1].y, -1.0f);
    expectUnknownRest(out[0]);
    EXPECT_EQ(out[1].id, 9);
}

TEST(TrackerFeatures, Stereo) {
    const tavirel::StereoFeature input[] = {{3, {1.5f, 2.5f}, {0.5f, 2.25f}}};
    std::vector<tracker::Feature> out;
    api::toTrackerStereoFeatures(input, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 3);
    EXPECT_EQ(out[0].point[0].x, 1.5f);
    EXPECT_EQ(out[0].point[0].y, 2.5f);
    EXPECT_EQ(out[0].point[1].x, 0.5f);
    EXPECT_EQ(out[0].point[1].y, 2.25f);
    expectUnknownRest(out[0]);
}

TEST(TrackerFeatures, ReusesTheList) {
    std::vector<tavirel::MonocularFeature> input(50, {1, 2.0f, 3.0f});
    std::vector<tracker::Feature> out;
    api::toTrackerFeatures(input.data(), input.size(), out);
    EXPECT_EQ(out.capacity(), 50u);
    const tracker::Feature* storage = out.data();
    // Twenty records fit the existing capacity of 50, so the vector must neither reallocate nor
    // shrink.
    api::toTrackerFeatures(input.data(), 20, out);
    EXPECT_EQ(out.size(), 20u);
    EXPECT_EQ(out.data(), storage);
    api::toTrackerFeatures(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.capacity(), 50u);
    // The count exceeds what a vector can hold, so the call must throw before it reads beyond the
    // 50 input elements.
    EXPECT_THROW(api::toTrackerFeatures(input.data(), std::numeric_limits<std::size_t>::max(), out),
                 std::length_error);
}

}  // namespace
