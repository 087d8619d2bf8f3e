/*
 * Runs a recording fake through a reference to the publisher interface, then compares what it kept
 * with what was sent. One test holds the whole scenario, so the expected name and slot lists
 * follow the order of the calls above them, and a call added or moved changes both. The arguments
 * land in a separate list for images, stages, key frames and map points.
 */
#include "slam/debug_publisher.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/recording_debug_publisher.hpp"

namespace {

// The components see only the interface; the fake keeps what reached it, in
// order, with copies of images whose buffers the caller reuses.
TEST(RecordingDebugPublisher, RecordsCallsThroughTheInterface) {
    test_support::RecordingDebugPublisher recorder;
    recorder.enabledChannels = {2};
    slam::DebugPublisher& publisher = recorder;

    EXPECT_FALSE(publisher.isEnabled(0));
    EXPECT_TRUE(publisher.isEnabled(2));
    cv::Mat image(2, 3, CV_8UC1, cv::Scalar(7));
    publisher.publishImage(2, image);
    // A cv::Mat copy shares its pixels with the original, so a fake that kept only the header
    // would read 9 below instead of the 7 that was published.
    image.setTo(cv::Scalar(9));
    publisher.setLoopClosureStage(3);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = 1.5;
    publisher.publishKeyFrame(12, 4.25, pose, 0x4);
    publisher.publishMapPoint(40, Eigen::Vector3d(1, 2, 3), 0x10);

    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"isEnabled", "isEnabled", "publishImage",
                                                        "setLoopClosureStage", "publishKeyFrame",
                                                        "publishMapPoint"}));
    // The slots the operations are declared in.
    EXPECT_EQ(recorder.operations, (std::vector<int>{0, 0, 17, 13, 3, 2}));
    ASSERT_EQ(recorder.images.size(), 1u);
    EXPECT_EQ(recorder.images[0].channel, 2);
    EXPECT_EQ(recorder.images[0].image.at<unsigned char>(1, 2), 7);
    EXPECT_EQ(recorder.stages, std::vector<int>{3});
    ASSERT_EQ(recorder.keyFrames.size(), 1u);
    EXPECT_EQ(recorder.keyFrames[0].id, 12);
    EXPECT_EQ(recorder.keyFrames[0].time, 4.25);
    EXPECT_EQ(recorder.keyFrames[0].pose(0, 3), 1.5);
    EXPECT_EQ(recorder.keyFrames[0].flags, 0x4u);
    ASSERT_EQ(recorder.mapPoints.size(), 1u);
    EXPECT_EQ(recorder.mapPoints[0].position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(recorder.mapPoints[0].flags, 0x10u);

    // Declared const without an initialiser, so the values checked can only come from the struct's
    // own defaults.
    const slam::DebugPublisher::CurrentLoopClosureStats stats;
    EXPECT_FALSE(stats.attempted);
    EXPECT_FALSE(stats.found);
    EXPECT_EQ(stats.pathLength, 0);
}

}  // namespace
