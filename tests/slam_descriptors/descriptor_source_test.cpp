/*
 * Tests the containers that carry key points and their descriptors, first for one camera and then
 * for a whole key frame. A camera container is filled in order: a key point is added, and the
 * descriptors that follow belong to it. Reads return references into the container's bytes, so the
 * tests compare contents as well as addresses. The key frame part checks how its mode changes with
 * the kind of data requested.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/descriptor_source.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using test_support::errorOf;

slam::DescriptorKeyPoint at(float x, float y) {
    slam::DescriptorKeyPoint k;
    k.x = x;
    k.y = y;
    return k;
}

// Copies the referenced bytes into a vector, so that two descriptors compare by content and not by
// pointer.
std::vector<std::uint8_t> bytesOf(const slam::DescriptorRef& d) {
    return std::vector<std::uint8_t>(d.data, d.data + d.size);
}

// Key point 0: two descriptors; 1: none; 2: one.
slam::SingleCameraDescriptorSource threePoints() {
    // The order of calls decides ownership: a descriptor goes to the key point added last. Key
    // point 1 stays empty because key point 2 follows it at once. The levels 0 to 2 and angle
    // values 11 to 13 all differ, so a mixed-up tag shows.
    slam::SingleCameraDescriptorSource s;
    const std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {9, 9, 9, 9};
    s.addKeyPoint(at(1, 2));
    s.addDescriptor(a, 4, 0, 11);
    s.addDescriptor(b, 4, 1, 12);
    s.addKeyPoint(at(3, 4));
    s.addKeyPoint(at(5, 6));
    s.addDescriptor(c, 4, 2, 13);
    return s;
}

TEST(SingleCameraDescriptorSource, AppendKeyPointFromAnotherContainer) {
    const slam::SingleCameraDescriptorSource from = threePoints();
    slam::SingleCameraDescriptorSource to;
    // Taken in reverse, so a source index differs from its destination index at both ends: key
    // point 2 lands at 0 and key point 0 at 2.
    to.appendKeyPointFrom(from, 2);
    to.appendKeyPointFrom(from, 1);
    to.appendKeyPointFrom(from, 0);
    ASSERT_EQ(to.size(), 3u);
    // The empty destination takes over the descriptor size, 4 bytes, from what is appended.
    EXPECT_EQ(to.getDescriptorSize(), 4u);
    EXPECT_EQ(to.keyPoint(0).x, 5.0f);
    EXPECT_EQ(to.keyPoint(2).y, 2.0f);
    ASSERT_EQ(to.get(0).size(), 1u);
    EXPECT_EQ(to.get(0)[0].level, 2);
    EXPECT_EQ(to.get(0)[0].angleBits, 13);
    EXPECT_TRUE(to.get(1).empty());
    const std::vector<slam::DescriptorRef> two = to.get(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(bytesOf(two[0]), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(bytesOf(two[1]), (std::vector<std::uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(two[1].level, 1);
    EXPECT_EQ(two[1].angleBits, 12);

    // The source has key points 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { to.appendKeyPointFrom(from, 3); }),
              "invalid vector subscript");
    EXPECT_EQ(to.size(), 3u);  // nothing appended by the failed call
}

TEST(SingleCameraDescriptorSource, AppendKeyPointFromItself) {
    slam::SingleCameraDescriptorSource s = threePoints();
    // Enough appends that the lists must grow while their own bytes are read.
    for (int i = 0; i < 40; ++i)
        s.appendKeyPointFrom(s, 0);
    // The 3 original key points plus 40 appended ones.
    ASSERT_EQ(s.size(), 43u);
    for (std::size_t i = 3; i < s.size(); ++i) {
        const std::vector<slam::DescriptorRef> d = s.get(i);
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(bytesOf(d[0]), (std::vector<std::uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(bytesOf(d[1]), (std::vector<std::uint8_t>{5, 6, 7, 8}));
        EXPECT_EQ(s.keyPoint(i).x, 1.0f);
    }
}

TEST(SingleCameraDescriptorSource, CopyAndClear) {
    const slam::SingleCameraDescriptorSource from = threePoints();
    slam::SingleCameraDescriptorSource copy;
    // Assigns to an existing object, so this runs the assignment operator and not the copy
    // constructor.
    copy = from;
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.descriptorTotal(), 3u);
    EXPECT_EQ(bytesOf(copy.get(2)[0]), (std::vector<std::uint8_t>{9, 9, 9, 9}));
    EXPECT_NE(copy.get(2)[0].data, from.get(2)[0].data);  // its own bytes
    copy.clear();
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.getDescriptorSize(), 0u);
    // The next first descriptor fixes a new size.
    const std::uint8_t wide[8] = {};
    copy.addKeyPoint(at(0, 0));
    // Level and angle are left out here and must read back as 0.
    copy.addDescriptor(wide, 8);
    EXPECT_EQ(copy.getDescriptorSize(), 8u);
    EXPECT_EQ(copy.get(0)[0].level, 0);
    EXPECT_EQ(copy.get(0)[0].angleBits, 0);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { copy.get(1); }), "invalid vector subscript");
}

TEST(KeyFrameDescriptors, Modes) {
    slam::KeyFrameDescriptors descriptors;
    EXPECT_EQ(descriptors.mode, 0);
    EXPECT_TRUE(descriptors.trackerFeatures.empty());
    // Adding a camera moves the mode from 0 to 1 and returns the container itself, so the key
    // point added through the result is still there at the next call.
    descriptors.addCamera(1).addKeyPoint(at(1, 1));
    EXPECT_EQ(descriptors.mode, 1);
    EXPECT_EQ(descriptors.addCamera(1).size(), 1u);  // the existing container
    // Looking up a camera that was not added throws and does not create an empty one, unlike
    // addCamera.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { descriptors.getCamera(0); }),
              "invalid map<K, T> key");

    // Asking for the tracker list switches the mode to 2. The result refers to the member itself,
    // so what is pushed through it appears in trackerFeatures.
    std::vector<slam::TrackerFeatureRef>& refs = descriptors.useTrackerFeatures();
    EXPECT_EQ(descriptors.mode, 2);
    refs.push_back({1, 7, 42});
    EXPECT_EQ(&refs, &descriptors.trackerFeatures);
    EXPECT_EQ(descriptors.trackerFeatures[0].descriptorIndex, 7);
    EXPECT_EQ(descriptors.trackerFeatures[0].mapPointId, 42);
}

}  // namespace
