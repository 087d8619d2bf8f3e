/*
 * Creates calibrations from one or two made-up cameras and checks what comes out of the getters,
 * the error messages and the parameters. `api::Calibration::create` takes the parameters by
 * reference and writes results back into them, such as the merged time shift and the output frame,
 * so each case starts from a fresh set. Scales and image rotation codes are given per camera and
 * matched by position, and the expected values follow from the numbers in the `camera` helper.
 */
#include "api/calibration.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"

namespace {

using test_support::messageOf;

// The offset tells the cameras apart: 0 gives a roll time of 0.01 without left-to-right roll, 1
// gives 0.02 with it, and it is also the x translation.
api::CameraCalibration camera(double offset) {
    api::CameraCalibration c;
    c.imuToCamera = Eigen::Matrix4d::Identity();
    // Not a real rotation. Nine different entries make any swapped or negated row show up in an
    // exact comparison.
    c.imuToCamera.topLeftCorner<3, 3>() << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    c.imuToCamera.topRightCorner<3, 1>() << offset, 0.5, 0.25;
    c.intrinsics.focalLengthX = 400;
    c.intrinsics.focalLengthY = 410;
    c.intrinsics.principalPointX = 320;
    c.intrinsics.principalPointY = 240;
    c.imageWidth = 640;
    c.shutterRollTimeSeconds = 0.01 * (offset + 1);
    c.rollingShutterLeftToRight = offset > 0;
    return c;
}

// Two non-zero shifts are averaged, (0.01 + 0.03) / 2 = 0.02. A shift for the second camera alone
// is averaged with zero, giving 0.005 and a warning, while one for the first camera alone stays
// whole at 0.04.
TEST(Calibration, CameraTimeShifts) {
    struct Case {
        double first;
        double second;
        double result;
        std::string warning;
    };
    const Case cases[] = {
        {0.0, 0.01, 0.005, "Tavirel WARN: Time shift provided only for second camera.\n"},
        {0.01, 0.03, 0.02, ""},
        {0.04, 0.0, 0.04, ""},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTimeShift = c.first;
        parameters.odometry.secondCameraTimeShift = c.second;
        // The capture must start before the calibration is created, and reading it ends it, so
        // each case needs its own pair of calls.
        testing::internal::CaptureStderr();
        api::Calibration::create({camera(0)}, {1.0}, parameters);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_DOUBLE_EQ(parameters.odometry.cameraTimeShift, c.result);
    }
}

TEST(Calibration, ScalingRotationAndAccess) {
    odometry::Parameters parameters;
    parameters.tracker.cameraImageRotations = {0, 2};
    const std::vector<api::CameraCalibration> input = {camera(0), camera(1)};
    // Only camera 0 is scaled, by 0.5, so its focal lengths 400 and 410 become 200 and 205, and
    // camera 1 keeps its values.
    const auto calibration = api::Calibration::create(input, {0.5, 1.0}, parameters);

    const api::CameraCalibration scaled = calibration->getCamera(0);
    EXPECT_EQ(scaled.intrinsics.focalLengthX, 200);
    EXPECT_EQ(scaled.intrinsics.focalLengthY, 205);
    EXPECT_EQ(scaled.intrinsics.principalPointX, 160);
    EXPECT_EQ(scaled.intrinsics.principalPointY, 120);
    // The scale applies to the intrinsics and leaves the image width alone.
    EXPECT_EQ(scaled.imageWidth, 640);
    EXPECT_EQ(calibration->getCamera(1).intrinsics.focalLengthX, 400);

    // Code 2 for camera 1 negates the first two rows of its extrinsics; code 0
    // leaves camera 0 alone.
    EXPECT_EQ(calibration->getExtrinsics(0), input[0].imuToCamera);
    Eigen::Matrix4d rotated = input[1].imuToCamera;
    // Whole rows are negated, translation included: (1, 0.5, 0.25) becomes (−1, −0.5, 0.25), a
    // half turn about the camera's z axis.
    rotated.topRows<2>() *= -1;
    EXPECT_EQ(calibration->getExtrinsics(1), rotated);
    EXPECT_EQ(calibration->getCamera(1).imuToCamera, rotated);
    ASSERT_EQ(calibration->getAllExtrinsics().size(), 2u);
    EXPECT_EQ(calibration->getAllExtrinsics()[1], rotated);

    const auto& shutters = calibration->getRollingShutterSettings();
    ASSERT_EQ(shutters.size(), 2u);
    EXPECT_EQ(shutters[1].rollTime, 0.02);
    EXPECT_TRUE(shutters[1].leftToRight);
    EXPECT_FALSE(shutters[0].leftToRight);
    // Without outputFirstCameraPose the output frame is left alone.
    EXPECT_EQ(parameters.imuToOutput, Eigen::Matrix4d::Identity());

    // Index 2 is the first one past the end, and each getter names itself in its message.
    EXPECT_EQ(messageOf([&] { calibration->getCamera(2); }),
              "Tavirel error: Cannot get camera 2, calibration only has 2 cameras.");
    EXPECT_EQ(messageOf([&] { calibration->getExtrinsics(2); }),
              "Tavirel error: Cannot get extrinsics 2, calibration only has 2 cameras.");
}

// Codes 1 and 3 are opposite quarter turns. Codes outside the known range, here 5 and −1, leave
// the camera unrotated when they stand in the second place.
TEST(Calibration, QuarterTurnsAndFirstCameraOutput) {
    struct Case {
        int code;
        Eigen::Matrix2d block;
    };
    Eigen::Matrix2d identity = Eigen::Matrix2d::Identity(), one, three;
    one << 0, -1, 1, 0;
    three << 0, 1, -1, 0;
    const Case cases[] = {{1, one}, {3, three}, {5, identity}, {-1, identity}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        odometry::Parameters parameters;
        parameters.odometry.outputFirstCameraPose = true;
        parameters.tracker.cameraImageRotations = {0, c.code};
        const std::vector<api::CameraCalibration> input = {camera(0), camera(1)};
        const auto calibration = api::Calibration::create(input, {1.0, 1.0}, parameters);
        // The turn is applied from the left, so it acts on the camera's axes and moves the
        // translation too. With code 1 the new first row is the old second row negated, and the
        // new second row is the old first.
        Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
        rotation.topLeftCorner<2, 2>() = c.block;
        EXPECT_EQ(calibration->getExtrinsics(1), rotation * input[1].imuToCamera);
        // The output frame becomes the extrinsics of camera 0, whose code 0 leaves them unrotated.
        EXPECT_EQ(parameters.imuToOutput, input[0].imuToCamera);
    }
    // A first entry of −1 switches rotation off for every camera.
    odometry::Parameters parameters;
    // Without the −1 in front, code 2 would negate the first two rows of camera 1, as in the
    // scaling test.
    parameters.tracker.cameraImageRotations = {-1, 2};
    const std::vector<api::CameraCalibration> input = {camera(0), camera(1)};
    EXPECT_EQ(api::Calibration::create(input, {1.0, 1.0}, parameters)->getExtrinsics(1),
              input[1].imuToCamera);
}

// The check sees the intrinsics after scaling: a scale of 0 turns a valid 400 into 0. That spoils
// all four values at once, and the focal length in x is the one reported.
TEST(Calibration, RefusesBadIntrinsicsAndMissingScales) {
    struct Case {
        void (*spoil)(api::CameraCalibration&);
        double scale;
        std::string error;
    };
    const Case cases[] = {
        {[](api::CameraCalibration& c) { c.intrinsics.principalPointY = 0; }, 1.0,
         "Tavirel error: Camera 1 has invalid principalPointY (0.000000)"},
        {[](api::CameraCalibration& c) { c.intrinsics.focalLengthX = -1; }, 1.0,
         "Tavirel error: Camera 1 has invalid focalLengthX (-1.000000)"},
        {[](api::CameraCalibration& c) { c.intrinsics.focalLengthY = std::nan(""); }, 1.0,
         "Tavirel error: Camera 1 has invalid focalLengthY (nan)"},
        {[](api::CameraCalibration&) {}, 0.0,
         "Tavirel error: Camera 1 has invalid focalLengthX (0.000000)"},
    };
    for (const Case& c : cases) {
        std::vector<api::CameraCalibration> input = {camera(0), camera(1)};
        // Camera 0 stays valid, so the message has to carry the index of the camera at fault.
        c.spoil(input[1]);
        odometry::Parameters parameters;
        EXPECT_EQ(messageOf([&] {
                      api::Calibration::create(input, {1.0, c.scale}, parameters);
                  }),
                  c.error);
    }
    odometry::Parameters parameters;
    // Each camera needs its own scale. Two cameras with one scale end in an exception rather than
    // a default of 1.
    EXPECT_EQ(messageOf([&] {
                  api::Calibration::create({camera(0), camera(1)}, {1.0}, parameters);
              }),
              "invalid vector subscript");
}

}  // namespace
