/*
 * These tests pin down how an Output is built, cleared, copied and filled from a filter, and how
 * tracking labels map to statuses. The filling tests feed setFromEkf a fake filter with easily
 * told-apart values and a camera trail with known times and frame numbers, then read the result
 * back through the getters. The pose trail is held by shared pointer, so several tests separate
 * what belongs to one Output from what its copies share. Most checks are exact, because the values
 * are meant to be copied and not computed; the angular velocity is the main exception.
 */
#include "odometry/output.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/camera_trail.hpp"
#include "odometry/ekf_output_source.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/trail_fixtures.hpp"

namespace {

using odometry::Output;

// A filter with fixed values and `trailPoses` trail poses: trail pose k is at
// (100 + k, 0, 0) with orientation (1, k, 0, 0); it remembers the trail poses read.
class FakeFilter : public odometry::EkfOutputSource {
public:
    // The count leaves out the current pose. FakeFilter(4) accepts trail indices up to 3 and
    // reports a pose count of 5, which matches a camera trail of five frames.
    explicit FakeFilter(int trailPoses) : trailPoses(trailPoses) {}

    // The getters return values that differ from one another, so a result copied from the wrong
    // getter, such as velocity into position, fails a comparison.
    Eigen::Vector3d getPosition() const override { return {1, 2, 3}; }
    Eigen::Vector3d getVelocity() const override { return {4, 5, 6}; }
    Eigen::Vector4d getOrientation() const override { return orientation; }
    Eigen::Matrix3d getPositionCovariance() const override {
        return 2 * Eigen::Matrix3d::Identity();
    }
    Eigen::Matrix3d getVelocityCovariance() const override {
        return 3 * Eigen::Matrix3d::Identity();
    }
    Eigen::Vector3d getGyroscopeBias() const override { return {0.1, 0, 0}; }
    Eigen::Vector3d getAccelerometerBias() const override { return {0, 0.2, 0}; }
    Eigen::Vector3d getAccelerometerTransform() const override { return {1, 1, 1.5}; }
    Eigen::Vector3d getGyroscopeBiasVariance() const override { return {1e-4, 0, 0}; }
    Eigen::Vector3d getAccelerometerBiasVariance() const override { return {0, 2e-4, 0}; }
    Eigen::Vector3d getAccelerometerTransformVariance() const override { return {0, 0, 3e-4}; }
    // One more than the trail poses, since the current pose counts too. With no trail poses the
    // count is 1, not 0.
    int getPoseCount() const override { return trailPoses + 1; }
    Eigen::Vector3d getCamPosePosition(int k) const override {
        read(k);
        // The offset of 100 keeps trail positions apart from the current position (1, 2, 3), and x
        // gives away the index that was read: 103 can only come from k = 3.
        return {100.0 + k, 0, 0};
    }
    Eigen::Vector4d getCamPoseOrientation(int k) const override {
        read(k);
        // For k of 1 and above this is not a unit quaternion; k = 3 has length √10. The trail
        // tests compare it exactly, so the orientation has to be passed on without normalizing.
        // Pose 0 is separate because the angular velocity is measured from it.
        return k == 0 ? trailPose0Orientation : Eigen::Vector4d(1, k, 0, 0);
    }

    // Scalar part first, so this is the identity rotation. It is public so that the angular
    // velocity test can turn the current pose away from trail pose 0.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector4d trailPose0Orientation = Eigen::Vector4d(1, 0, 0, 0);
    mutable int highestRead = -2;

private:
    // Accepts -1 up to trailPoses - 1. With 4 trail poses, 3 passes and 4 fails. The expectations
    // are not fatal: a bad index marks the test as failed, but the getter still returns its value
    // and the test runs on.
    void read(int k) const {
        EXPECT_GE(k, -1);
        EXPECT_LT(k, trailPoses) << "read past the filter trail";
        highestRead = std::max(highestRead, k);
    }
    int trailPoses;
};

// A camera trail of `frames` frames, frame i numbered 50 − i at time 10 − i / 10.
std::unique_ptr<odometry::CameraTrail> cameraTrail(const odometry::Parameters& parameters,
                                                   int frames) {
    auto trail = std::make_unique<odometry::CameraTrail>(parameters);
    // The frames have to be in place before the loop below, which overwrites their number and time
    // through getFrame.
    trail_test::fill(*trail, frames, -1);
    for (int i = 0; i < frames; ++i) {
        trail->getFrame(i)->frameNumber = 50 - i;
        // Time falls as the index grows, so frame 0 is the newest at 10 s and frame 4 is at 9.6 s.
        // The numbers fall with it, from 50 to 46. Neighbouring frames are 0.1 s apart, which the
        // angular velocity test relies on.
        trail->getFrame(i)->time = 10 - 0.1 * i;
    }
    return trail;
}

// Builds a trail entry on the x axis with identity orientation, so that time, frame number and x
// are enough to recognize it.
Output::PoseTrailPose entry(double time, int frameNumber, double x) {
    return {time, frameNumber, Eigen::Vector3d(x, 0, 0), Eigen::Vector4d(1, 0, 0, 0)};
}

// Checks the defaults against literal values, then that clear returns per-step members to them.
// Unset time, frame number and focal length are -1, while an unset orientation is all zeros and
// not the identity.
TEST(Output, ConstructionAndClear) {
    Output output;
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.getFrameNumber(), -1);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.tag, 0);
    EXPECT_EQ(output.getOrientation(), Eigen::Vector4d::Zero());
    // The size getter answers 0 for an Output that was given no trail, so callers can loop over
    // the size without checking the pointer first.
    EXPECT_EQ(output.getPoseTrailSize(), 0);
    EXPECT_EQ(output.pointCloud, nullptr);

    output.time = 5;
    output.tag = 7;
    output.focalLength = 400;
    output.statusLabel = 2;
    output.trackingQuality = 0.5f;
    output.hasGlobalPose = true;
    output.globalPose.position = Eigen::Vector3d(1, 2, 3);
    output.hasEnuFrame = true;
    output.enuFrame = util::makeEnuFrameAtSeaLevel(60, 25);
    output.initialized = true;
    output.initializedThisStep = true;
    output.angularVelocity = Eigen::Vector3f(1, 1, 1);
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(2);
    output.poseTrail = std::make_shared<Output::PoseTrail>(3);
    output.pose = entry(5, 9, 1);
    output.setVelocity(Eigen::Vector3d(1, 0, 0));
    output.setGyroscopeBias(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.clear();

    // The Output's own time goes back to 0, unlike pose.time, which goes back to -1.
    EXPECT_EQ(output.time, 0.0);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.statusLabel, 0);
    EXPECT_EQ(output.trackingQuality, 0.0f);
    // The flag is reset although the global pose values stay, so after clear the flag alone tells
    // whether they apply to the current step.
    EXPECT_FALSE(output.hasGlobalPose);
    EXPECT_FALSE(output.initializedThisStep);
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.getFrameNumber(), -1);
    EXPECT_EQ(output.getPosition(), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.getVelocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.getGyroscopeBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.getGyroscopeBiasVariance(), Eigen::Vector3d::Zero());
    // Kept: tag, global pose, ENU frame, initialized and the shared members.
    EXPECT_EQ(output.tag, 7);
    EXPECT_EQ(output.globalPose.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(output.hasEnuFrame);
    EXPECT_TRUE(output.enuFrame.origin.isApprox(util::makeEnuFrameAtSeaLevel(60, 25).origin));
    EXPECT_TRUE(output.initialized);
    // The sizes show that clear leaves the shared vectors' contents alone. Emptying them in place
    // would also change every copy that holds the same pointer.
    EXPECT_EQ(output.pointCloud->size(), 2u);
    EXPECT_EQ(output.getPoseTrailSize(), 3);
}

// Every member set away from its default: clear restores each per-step
// member to a fresh output's value and keeps the others exactly.
TEST(Output, ClearResetsEveryStepMemberAndKeepsTheRest) {
    Output filled;
    filled.time = 5;
    filled.tag = 7;
    filled.focalLength = 400;
    filled.stationaryVisual = true;
    filled.stationaryImu = true;
    filled.statusLabel = 2;
    filled.trackingQuality = 0.5f;
    filled.zeroVerticalVelocityApplied = true;
    filled.hasGlobalPose = true;
    filled.globalPose.position = Eigen::Vector3d(1, 2, 3);
    filled.globalPose.orientation = Eigen::Vector4d(0, 1, 0, 0);
    filled.globalPose.velocity = Eigen::Vector3d(4, 5, 6);
    filled.globalPose.angularVelocity = Eigen::Vector3d(7, 8, 9);
    filled.globalPose.positionCovariance = 2 * Eigen::Matrix3d::Identity();
    filled.globalPose.velocityCovariance = 3 * Eigen::Matrix3d::Identity();
    filled.hasEnuFrame = true;
    filled.enuFrame = util::makeEnuFrameAtSeaLevel(60, 25);
    filled.angularVelocity = Eigen::Vector3f(1, 2, 3);
    filled.acceleration = Eigen::Vector3f(4, 5, 6);
    filled.initializedThisStep = true;
    filled.initialized = true;
    filled.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(2);
    filled.slamShared = std::make_shared<int>(3);
    filled.poseTrail = std::make_shared<Output::PoseTrail>(3);
    filled.pose = entry(5, 9, 1);
    filled.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    filled.velocity = Eigen::Vector3d(1, 0, 0);
    filled.positionCovariance = 4 * Eigen::Matrix3d::Identity();
    filled.velocityCovariance = 5 * Eigen::Matrix3d::Identity();
    filled.setGyroscopeBias(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    filled.setAccelerometerBias(Eigen::Vector3d(7, 8, 9), Eigen::Vector3d(1, 1, 2));
    filled.setAccelerometerTransform(Eigen::Vector3d(1, 1, 1.5), Eigen::Vector3d(3, 3, 4));

    // The copy has its own plain members but points to the same cloud, SLAM object and trail as
    // `filled`. That leaves `filled` as the reference for what must be kept.
    Output cleared = filled;
    cleared.clear();
    // Comparing with a new object instead of literals ties clear to the constructor: a default
    // changed in one place but not the other fails here. A new per-step member needs a non-default
    // value above and a check below.
    const Output fresh;
    // Reset.
    EXPECT_EQ(cleared.time, fresh.time);
    EXPECT_EQ(cleared.focalLength, fresh.focalLength);
    EXPECT_EQ(cleared.stationaryVisual, fresh.stationaryVisual);
    EXPECT_EQ(cleared.stationaryImu, fresh.stationaryImu);
    EXPECT_EQ(cleared.statusLabel, fresh.statusLabel);
    EXPECT_EQ(cleared.trackingQuality, fresh.trackingQuality);
    EXPECT_EQ(cleared.zeroVerticalVelocityApplied, fresh.zeroVerticalVelocityApplied);
    EXPECT_EQ(cleared.hasGlobalPose, fresh.hasGlobalPose);
    EXPECT_EQ(cleared.angularVelocity, fresh.angularVelocity);
    EXPECT_EQ(cleared.acceleration, fresh.acceleration);
    EXPECT_EQ(cleared.initializedThisStep, fresh.initializedThisStep);
    EXPECT_EQ(cleared.pose.time, fresh.pose.time);
    EXPECT_EQ(cleared.pose.frameNumber, fresh.pose.frameNumber);
    EXPECT_EQ(cleared.pose.position, fresh.pose.position);
    EXPECT_EQ(cleared.pose.orientation, fresh.pose.orientation);
    EXPECT_EQ(cleared.velocity, fresh.velocity);
    EXPECT_EQ(cleared.positionCovariance, fresh.positionCovariance);
    EXPECT_EQ(cleared.velocityCovariance, fresh.velocityCovariance);
    EXPECT_EQ(cleared.gyroscopeBiasMean, fresh.gyroscopeBiasMean);
    EXPECT_EQ(cleared.accelerometerBiasMean, fresh.accelerometerBiasMean);
    EXPECT_EQ(cleared.accelerometerTransformMean, fresh.accelerometerTransformMean);
    EXPECT_EQ(cleared.gyroscopeBiasVariance, fresh.gyroscopeBiasVariance);
    EXPECT_EQ(cleared.accelerometerBiasVariance, fresh.accelerometerBiasVariance);
    EXPECT_EQ(cleared.accelerometerTransformVariance, fresh.accelerometerTransformVariance);
    // Kept.
    EXPECT_EQ(cleared.tag, filled.tag);
    EXPECT_EQ(cleared.globalPose.position, filled.globalPose.position);
    EXPECT_EQ(cleared.globalPose.orientation, filled.globalPose.orientation);
    EXPECT_EQ(cleared.globalPose.velocity, filled.globalPose.velocity);
    EXPECT_EQ(cleared.globalPose.angularVelocity, filled.globalPose.angularVelocity);
    EXPECT_EQ(cleared.globalPose.positionCovariance, filled.globalPose.positionCovariance);
    EXPECT_EQ(cleared.globalPose.velocityCovariance, filled.globalPose.velocityCovariance);
    EXPECT_EQ(cleared.hasEnuFrame, filled.hasEnuFrame);
    EXPECT_EQ(cleared.enuFrame.origin, filled.enuFrame.origin);
    EXPECT_EQ(cleared.enuFrame.rotation, filled.enuFrame.rotation);
    EXPECT_EQ(cleared.enuFrame.inverseRotation, filled.enuFrame.inverseRotation);
    EXPECT_EQ(cleared.initialized, filled.initialized);
    // These three compare pointers, not contents: clear must keep the very same objects, not equal
    // replacements.
    EXPECT_EQ(cleared.pointCloud, filled.pointCloud);
    EXPECT_EQ(cleared.slamShared, filled.slamShared);
    EXPECT_EQ(cleared.poseTrail, filled.poseTrail);
}

// Copying an Output copies the pointer to the trail, so an entry written through the copy shows up
// in the original. The current pose is a plain member, so the copy's position does not reach the
// original.
TEST(Output, CopiesShareTheTrail) {
    Output output;
    output.poseTrail = std::make_shared<Output::PoseTrail>(1);
    Output copy = output;
    copy.setPoseTrailPose(0, 3, Eigen::Vector3d(1, 1, 1), Eigen::Vector4d(1, 0, 0, 0));
    copy.setPosition(Eigen::Vector3d(5, 5, 5));
    EXPECT_EQ(output.getPoseTrailTime(0), 3.0);
    EXPECT_EQ(output.getPosition(), Eigen::Vector3d::Zero());
}

TEST(Output, TrailAccessorsCheckTheIndex) {
    Output output;
    // Without any trail even index 0 is out of range. The loop catches by hand instead of using
    // EXPECT_THROW because the exact message is checked too.
    for (int i : {-1, 0, 1}) {
        try {
            output.getPoseTrailTime(i);
            ADD_FAILURE() << i;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    output.poseTrail = std::make_shared<Output::PoseTrail>(Output::PoseTrail{entry(1, 5, 10)});
    EXPECT_EQ(output.getPoseTrailTime(0), 1.0);
    EXPECT_EQ(output.getPoseTrailFrameNumber(0), 5);
    EXPECT_EQ(output.getPoseTrailPosition(0), Eigen::Vector3d(10, 0, 0));
    EXPECT_EQ(output.getPoseTrailOrientation(0), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_THROW(output.getPoseTrailFrameNumber(1), std::out_of_range);
    EXPECT_THROW(output.getPoseTrailPosition(1), std::out_of_range);
    EXPECT_THROW(output.getPoseTrailOrientation(-1), std::out_of_range);
}

// The two writers differ past the end of the trail: set grows the trail up to the index, while
// update leaves it alone. For example, setting index 4 in a trail of 2 gives 5 entries, with 2 and
// 3 as blank fillers, whereas updating index 3 in a trail of 3 changes nothing.
TEST(Output, SetAndUpdatePoseTrailPose) {
    struct Case {
        int trailSize;
        int index;
        bool update;  // updatePoseTrailPose instead of setPoseTrailPose
        int sizeAfter;
        int written;  // entry that holds time 99, −1 for none
    };
    const Case cases[] = {
        {3, 0, false, 3, 0}, {3, 2, false, 3, 2}, {0, 0, false, 1, 0}, {2, 4, false, 5, 4},
        {3, 1, true, 3, 1},  {3, 3, true, 3, -1}, {0, 0, true, 0, -1},
    };
    for (const Case& c : cases) {
        Output output;
        output.poseTrail = std::make_shared<Output::PoseTrail>();
        // Entry i starts with time i and frame number 10 + i. Both differ from the written time
        // 99, so untouched, overwritten and newly grown entries can be told apart.
        for (int i = 0; i < c.trailSize; ++i)
            output.poseTrail->push_back(entry(i, 10 + i, i));
        const Eigen::Vector3d position(7, 8, 9);
        const Eigen::Vector4d orientation(0, 1, 0, 0);
        if (c.update)
            output.updatePoseTrailPose(c.index, 99, position, orientation);
        else
            output.setPoseTrailPose(c.index, 99, position, orientation);
        // Fatal on purpose: the loop below indexes up to sizeAfter, and the accessors throw for an
        // index past the real size.
        ASSERT_EQ(output.getPoseTrailSize(), c.sizeAfter) << c.trailSize << " " << c.index;
        for (int i = 0; i < c.sizeAfter; ++i) {
            if (i == c.written) {
                EXPECT_EQ(output.getPoseTrailTime(i), 99.0);
                EXPECT_EQ(output.getPoseTrailPosition(i), position);
                EXPECT_EQ(output.getPoseTrailOrientation(i), orientation);
                // The frame number stays (zero for a grown entry).
                EXPECT_EQ(output.getPoseTrailFrameNumber(i), i < c.trailSize ? 10 + i : 0);
            } else if (i < c.trailSize) {
                EXPECT_EQ(output.getPoseTrailTime(i), static_cast<double>(i));
            } else {
                // Entries added to fill the gap are all zeros, so their orientation is not a valid
                // rotation until they are written.
                EXPECT_EQ(output.getPoseTrailTime(i), 0.0);
                EXPECT_EQ(output.getPoseTrailOrientation(i), Eigen::Vector4d::Zero());
            }
        }
    }
    // Without a trail vector both writers do nothing. In particular, set does not create a vector,
    // although it would grow an empty one.
    Output bare;
    bare.setPoseTrailPose(0, 1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    bare.updatePoseTrailPose(0, 1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    EXPECT_EQ(bare.getPoseTrailSize(), 0);
}

// The number of entries is min(trailPoses, frames - 1) - 1, but not below 0. Six trail poses with
// five frames give min(6, 4) - 1 = 3, and no trail poses with one frame give 0.
TEST(Output, SetFromEkfFillsStateAndPoseTrail) {
    struct Case {
        int trailPoses;  // of the filter
        int frames;      // of the camera trail
        int entries;
    };
    // Filter trail pose k belongs to camera-trail frame k + 1; pose 0 (a copy of
    // the current pose) is not listed.
    const Case cases[] = {
        {4, 5, 3},  // the same length: every trail pose but the first
        {2, 5, 1},  // a shorter filter trail
        {6, 5, 3},  // a shorter camera trail: never read past it
        {0, 1, 0}, {1, 2, 0}, {20, 21, 19},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        const auto trail = cameraTrail(parameters, c.frames);
        FakeFilter filter(c.trailPoses);
        Output output;
        output.pose.time = 12;
        output.pose.frameNumber = 77;
        // The vector arrives with four old entries, so the cases make it both shrink (to 1) and
        // grow (to 19). The value -5 appears in no expected result, so a leftover entry is
        // noticed.
        auto poseTrail = std::make_shared<Output::PoseTrail>(4, entry(-5, -5, -5));
        output.setFromEkf(filter, *trail, poseTrail);

        EXPECT_EQ(output.poseTrail, poseTrail);
        ASSERT_EQ(output.getPoseTrailSize(), c.entries) << c.trailPoses << " " << c.frames;
        for (int i = 0; i < c.entries; ++i) {
            // Two shifts meet here: entry i is trail pose i + 1, which belongs to camera frame i +
            // 2. Entry 0 therefore has x = 101, frame number 48 and time 9.8.
            const int k = i + 1;  // filter trail pose
            EXPECT_EQ(output.getPoseTrailTime(i), trail->getTime(k + 1));
            EXPECT_EQ(output.getPoseTrailFrameNumber(i), trail->getFrameNumber(k + 1));
            EXPECT_EQ(output.getPoseTrailPosition(i), Eigen::Vector3d(100.0 + k, 0, 0));
            EXPECT_EQ(output.getPoseTrailOrientation(i), Eigen::Vector4d(1, k, 0, 0));
        }
        EXPECT_EQ(output.getPosition(), Eigen::Vector3d(1, 2, 3));
        EXPECT_EQ(output.getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
        // setFromEkf leaves the time and frame number of the current pose as the caller set them,
        // while it replaces position and orientation.
        EXPECT_EQ(output.pose.time, 12.0);
        EXPECT_EQ(output.getFrameNumber(), 77);
        EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(4, 5, 6));
        EXPECT_EQ(output.getPositionCovariance(), 2 * Eigen::Matrix3d::Identity());
        EXPECT_EQ(output.getVelocityCovariance(), 3 * Eigen::Matrix3d::Identity());
        EXPECT_EQ(output.getGyroscopeBias(), Eigen::Vector3d(0.1, 0, 0));
        EXPECT_EQ(output.getAccelerometerBias(), Eigen::Vector3d(0, 0.2, 0));
        EXPECT_EQ(output.getAccelerometerTransform(), Eigen::Vector3d(1, 1, 1.5));
        EXPECT_EQ(output.getGyroscopeBiasVariance(), Eigen::Vector3d(1e-4, 0, 0));
        EXPECT_EQ(output.getAccelerometerBiasVariance(), Eigen::Vector3d(0, 2e-4, 0));
        EXPECT_EQ(output.getAccelerometerTransformVariance(), Eigen::Vector3d(0, 0, 3e-4));
    }
}

// A null trail vector replaces the one already held, so no old trail survives, and the rest of the
// state is still filled from the filter.
TEST(Output, SetFromEkfWithoutTrailVector) {
    odometry::Parameters parameters;
    const auto trail = cameraTrail(parameters, 5);
    FakeFilter filter(4);
    Output output;
    output.poseTrail = std::make_shared<Output::PoseTrail>(2);
    output.setFromEkf(filter, *trail, nullptr);
    EXPECT_EQ(output.poseTrail, nullptr);
    EXPECT_EQ(output.getPoseTrailSize(), 0);
    EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(4, 5, 6));
}

// The rate comes from the turn between trail pose 0 and the current pose, divided by the time
// between the two newest frames: 0.01 rad / 0.1 s = 0.1 rad/s, with the sign flipped as explained
// below.
TEST(Output, SetFromEkfAngularVelocity) {
    struct Case {
        int frames;
        int trailPoses;
        double angle;  // rotation about z from trail pose 0 to the current pose
        float expectedZ;
    };
    // Frames 0.1 s apart. The orientations are world-to-device: turning them by
    // +angle about z turns the device by -angle, a rate of -0.1 rad/s in world axes.
    const Case cases[] = {
        {5, 4, 0.01, -0.1f},
        {1, 0, 0.01, 0.0f},  // one frame: zero
        {3, 0, 0.01, 0.0f},  // no filter trail pose to turn from: zero
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        const auto trail = cameraTrail(parameters, c.frames);
        // With no trail poses the fake rejects a read of index 0, so the third case also checks
        // that the pose count is looked at before pose 0 is read.
        FakeFilter filter(c.trailPoses);
        // A quaternion holds half the angle, hence angle / 2. Trail pose 0 stays at the identity,
        // so this is the whole turn between the two poses.
        filter.orientation = Eigen::Vector4d(std::cos(c.angle / 2), 0, 0, std::sin(c.angle / 2));
        Output output;
        output.setFromEkf(filter, *trail, std::make_shared<Output::PoseTrail>());
        // 1e-4 rad/s: the float result and the rounding of the 0.1 s step.
        EXPECT_NEAR(output.angularVelocity.z(), c.expectedZ, 1e-4f) << c.frames;
        EXPECT_EQ(output.angularVelocity.x(), 0.0f);
    }
}

// Labels 0 and 1 both map to INIT, so a status cannot be turned back into a unique label.
TEST(Output, TrackingStatus) {
    struct Case {
        int label;
        tavirel::TrackingStatus status;
    };
    const Case cases[] = {
        {0, tavirel::TrackingStatus::INIT},
        {1, tavirel::TrackingStatus::INIT},
        {2, tavirel::TrackingStatus::TRACKING},
        {3, tavirel::TrackingStatus::LOST_TRACKING},
    };
    for (const Case& c : cases)
        EXPECT_EQ(odometry::toTrackingStatus(c.label), c.status) << c.label;
    // The nearest values on either side of the valid range 0 to 3. They must throw with this exact
    // message and not fall back to some status.
    for (int label : {-1, 4}) {
        try {
            odometry::toTrackingStatus(label);
            ADD_FAILURE() << label;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tavirel error: invalid label");
        }
    }
}

}  // namespace
