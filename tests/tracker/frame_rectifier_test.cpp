/*
 * Checks which frames a FrameRectifier adds to a frame set and what the added copies carry. Each
 * test builds a Rig, creates a rectifier from its frames, transforms and parameters, and runs
 * rectify on the set. Copies go behind the inputs, so with two inputs the first copy has index 2,
 * and its sourceIndex leads back to the input. An exactly zero disparityToDepth means that a frame
 * has no stereo matrix.
 */
#include "tracker/stereo/frame_rectifier.hpp"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/stereo_fixtures.hpp"

namespace {

using test_support::colour;
using test_support::depth;
using tracker::FrameRectifier;
using tracker::FrameSet;

// Frames, their cameras and one transform per frame, index for index. The set is filled first,
// because giveCameras works on the frames already in it.
struct Rig {
    FrameSet set;
    std::vector<Eigen::Matrix4d> transforms;

    explicit Rig(const std::vector<test_support::FrameSpec>& specs) {
        test_support::fill(set, specs);
        test_support::giveCameras(set);
        transforms = test_support::rigTransforms(specs.size());
    }
};

TEST(FrameRectifier, MonoColourInputGetsAnUndistortedGreyCopy) {
    Rig rig({colour()});
    rig.set.frames[0]->image = util::Bitmap::createZeros(640, 480, 3, util::DataType::UINT8);
    // Three different values make a swapped channel order visible: the right order gives 59.8 +
    // 58.7 + 5.7 = 124.2, while the reverse order gives about 96.5, far outside the tolerance of
    // 1.
    rig.set.frames[0]->image->getMat().setTo(cv::Scalar(200, 100, 50));
    const odometry::Parameters p = test_support::undistortingParameters();
    const auto rectifier = FrameRectifier::create(rig.set, rig.transforms, p);
    rectifier->rectify(rig.set, rig.transforms);
    ASSERT_EQ(rig.set.frames.size(), 2u);
    const tracker::Frame& copy = *rig.set.frames[1];
    EXPECT_TRUE(copy.rectified);
    EXPECT_TRUE(copy.hasImage);
    EXPECT_EQ(copy.sourceIndex, 0);
    ASSERT_NE(copy.colourImage, nullptr);
    EXPECT_EQ(copy.colourImage->getChannelCount(), 3);
    EXPECT_EQ(copy.image->getChannelCount(), 1);
    // RGB (200, 100, 50) in grey.
    EXPECT_NEAR(copy.image->getMat().at<std::uint8_t>(240, 320),
                0.299 * 200 + 0.587 * 100 + 0.114 * 50, 1.0);
    EXPECT_TRUE(copy.imuToCamera.isApprox(rig.transforms[0]));
    EXPECT_TRUE(copy.disparityToDepth.isZero(0.0));
    EXPECT_NE(copy.camera, rig.set.frames[0]->camera);

    // The next frame set reuses the layout.
    rectifier->rectify(rig.set, rig.transforms);
    // The set still holds the copy from the first call, so a count of 2 shows that the copy is
    // neither treated as a new input nor appended again.
    EXPECT_EQ(rig.set.frames.size(), 2u);
    EXPECT_EQ(rig.set.frames[1]->sourceIndex, 0);
}

TEST(FrameRectifier, StereoPairsGetRectifiedCopiesAndTheMatrix) {
    struct Case {
        bool alreadyRectified;
        std::size_t expectFrames;
    };
    // Two inputs grow to four frames when copies are made. A pair declared rectified stays at two,
    // and the matrix then sits on input frame 0 instead of on a copy.
    for (const Case c : {Case{false, 4}, Case{true, 2}}) {
        Rig rig({colour(), colour()});
        odometry::Parameters p = test_support::undistortingParameters();
        p.tracker.alreadyRectified = c.alreadyRectified;
        const auto rectifier = FrameRectifier::create(rig.set, rig.transforms, p);
        rectifier->rectify(rig.set, rig.transforms);
        ASSERT_EQ(rig.set.frames.size(), c.expectFrames);
        if (c.alreadyRectified) {
            EXPECT_FALSE(rig.set.frames[0]->disparityToDepth.isZero(0.0));
            continue;
        }
        EXPECT_TRUE(rig.set.frames[0]->disparityToDepth.isZero(0.0));
        for (int i = 0; i < 2; ++i) {
            const tracker::Frame& f = *rig.set.frames[2 + i];
            EXPECT_TRUE(f.rectified);
            EXPECT_EQ(f.sourceIndex, i);
            EXPECT_EQ(f.colourImage, nullptr);
            EXPECT_EQ(f.image->getChannelCount(), 1);
        }
        // The matrix belongs to the first copy of the pair alone, so code that needs it must not
        // look at the second.
        EXPECT_FALSE(rig.set.frames[2]->disparityToDepth.isZero(0.0));
        EXPECT_TRUE(rig.set.frames[3]->disparityToDepth.isZero(0.0));
    }
}

// Declared rectified, but calibrated with a relative yaw of half a degree: the
// pair keeps its frames and gets no disparity-to-depth matrix, so no stereo
// depth is made from images whose rows do not correspond.
TEST(FrameRectifier, DeclaredRectifiedPairTheCalibrationContradictsGetsNoMatrix) {
    Rig rig({colour(), colour()});
    // Just the rotation block is replaced, so the translation between the two cameras stays as it
    // was.
    rig.transforms[1].topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.005, Eigen::Vector3d::UnitY()).toRotationMatrix();
    odometry::Parameters p;
    p.tracker.alreadyRectified = true;
    // Capturing has to start before create, since the warning is expected while the rectifier is
    // built and not from rectify.
    testing::internal::CaptureStderr();
    const auto rectifier = FrameRectifier::create(rig.set, rig.transforms, p);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("no stereo depth is computed"), std::string::npos) << warnings;
    rectifier->rectify(rig.set, rig.transforms);
    ASSERT_EQ(rig.set.frames.size(), 2u);
    EXPECT_TRUE(rig.set.frames[0]->disparityToDepth.isZero(0.0));
}

TEST(FrameRectifier, DepthFramesAreNeverRectifiedAndOddImagesAreRefused) {
    Rig rig({depth(), colour()});
    const odometry::Parameters p = test_support::undistortingParameters();
    const auto rectifier = FrameRectifier::create(rig.set, rig.transforms, p);
    rectifier->rectify(rig.set, rig.transforms);
    ASSERT_EQ(rig.set.frames.size(), 3u);
    // The copy's sourceIndex is the position in the whole set, counting the depth frame at 0, and
    // not a position among the colour frames.
    EXPECT_EQ(rig.set.frames[2]->sourceIndex, 1);

    // Missing calibration.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                  [&] { rectifier->rectify(rig.set, {Eigen::Matrix4d::Identity()}); }),
              "invalid vector subscript");

    Rig twoChannels({colour()});
    twoChannels.set.frames[0]->image =
        util::Bitmap::createZeros(640, 480, 2, util::DataType::UINT8);
    // Creation accepts the two-channel image; the channel count is refused when rectify reads the
    // pixels.
    const auto refusing = FrameRectifier::create(twoChannels.set, twoChannels.transforms, p);
    EXPECT_EQ(test_support::messageOf(
                  [&] { refusing->rectify(twoChannels.set, twoChannels.transforms); }),
              "Tavirel error: unsuppored number of channels 2");
}

}  // namespace
