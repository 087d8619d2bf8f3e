/*
 * Checks what StereoRectifier::create makes of a camera pair, its transforms and the parameters:
 * two rectified cameras, and a matrix that turns a pixel and its disparity into a point. Identical
 * parallel cameras come first, because their results can be written down by hand; output size,
 * baseline and calibration are then varied, and a general rig is checked point by point. Refusals
 * arrive as exceptions whose exact text is compared, doubts as warnings captured from stderr.
 */
#include "tracker/stereo/stereo_rectifier.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/stereo_fixtures.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::StereoRectifier;

// Free of distortion, with the principal point in the middle of 640 x 480. It serves as both sides
// of a pair, so that only transforms and parameters make a difference.
const tracker::CameraDefinition kCamera = cameraDefinition(0, 500, 500, 320, 240, {});

// Needs a nonzero w. After the disparity matrix w depends on the disparity, so a point at infinity
// cannot be passed through here.
Eigen::Vector3d dehomogenised(const Eigen::Vector4d& h) {
    return h.head<3>() / h.w();
}

TEST(StereoRectifier, ParallelPairKeepsItsGeometry) {
    const odometry::Parameters p;
    const auto r =
        StereoRectifier::create(640, 480, kCamera, kCamera, test_support::rigTransforms(2), p);
    const auto cameras = r->getRectifiedCameras();
    for (const auto& camera : cameras)
        EXPECT_TRUE(camera->getRotation().isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    const tracker::CameraDefinition d0 = cameras[0]->getParameters();
    const tracker::CameraDefinition d1 = cameras[1]->getParameters();
    // Equal principal points put infinitely far points at disparity 0, which the plain formula z =
    // f * 0.1 / d below relies on.
    EXPECT_DOUBLE_EQ(d0.principalPointX, d1.principalPointX);
    EXPECT_DOUBLE_EQ(d0.principalPointY, d1.principalPointY);
    const Eigen::Matrix4d q = r->getDisparityToDepth();
    for (const double d : {5.0, 20.0, 50.0}) {
        const Eigen::Vector3d point =
            dehomogenised(q * Eigen::Vector4d(d0.principalPointX, d0.principalPointY, d, 1.0));
        // At a focal length of 500 these are depths of 10, 2.5 and 1 m. The pixel is the principal
        // point, so x and y must vanish.
        EXPECT_NEAR(point.z(), d0.focalLengthX * 0.1 / d, 1e-9) << d;
        EXPECT_NEAR(point.head<2>().norm(), 0.0, 1e-9) << d;
    }
}

TEST(StereoRectifier, OutputSizeScaleAndPrincipalPointShift) {
    struct Case {
        int outputWidth;
        float shiftX;
        int expectWidth, expectHeight;
        double focalRatio;
    };
    // Width 0 keeps the input size. Otherwise the height follows the aspect ratio and is rounded:
    // 321 * 480 / 640 = 240.75 gives 241. The focal length scales with the width.
    const Case cases[] = {{0, 0.0f, 640, 480, 1.0},
                          {320, 0.0f, 320, 240, 0.5},
                          {321, 0.0f, 321, 241, 321.0 / 640.0},
                          {0, 0.1f, 640, 480, 1.0}};
    const odometry::Parameters reference;
    const auto base = StereoRectifier::create(640, 480, kCamera, kCamera,
                                              test_support::rigTransforms(2), reference);
    const tracker::CameraDefinition b0 = base->getRectifiedCameras()[0]->getParameters();
    const double q32 = base->getDisparityToDepth()(3, 2);
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.tracker.rectifiedImageWidth = c.outputWidth;
        p.tracker.rectifiedPrincipalPointShiftX = c.shiftX;
        const auto r =
            StereoRectifier::create(640, 480, kCamera, kCamera, test_support::rigTransforms(2), p);
        const auto cameras = r->getRectifiedCameras();
        int w = 0, h = 0;
        cameras[0]->getImageSize(w, h);
        EXPECT_EQ(w, c.expectWidth);
        EXPECT_EQ(h, c.expectHeight);
        const tracker::CameraDefinition d0 = cameras[0]->getParameters();
        const tracker::CameraDefinition d1 = cameras[1]->getParameters();
        EXPECT_NEAR(d0.focalLengthX, b0.focalLengthX * c.focalRatio, 1e-3) << c.outputWidth;
        // The shift is given in focal lengths of the rectified camera and moves the two principal
        // points apart: 0.1 at a focal length of 500 is +50 pixels in the first and −50 in the
        // second.
        const double shift = c.shiftX * d0.focalLengthX;
        EXPECT_NEAR(d0.principalPointX, b0.principalPointX * c.focalRatio + shift, 1e-3);
        EXPECT_NEAR(d1.principalPointX, b0.principalPointX * c.focalRatio - shift, 1e-3);
        // Far points then have disparity 2 * shift, 100 pixels in that example. The fourth
        // component, q32 * d + q33, must be zero there, which gives q33 = −2 * shift * q32.
        EXPECT_NEAR(r->getDisparityToDepth()(3, 3), 2.0 * shift * -q32, 1e-9);
    }
}

TEST(StereoRectifier, RefusesPairsWithoutBaseline) {
    const odometry::Parameters p;
    EXPECT_EQ(test_support::messageOf([&] {
                  StereoRectifier::create(
                      640, 480, kCamera, kCamera,
                      {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, p);
              }),
              "Tavirel error: Stereo rectifier requires non-zero translation between cameras.");
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
                  StereoRectifier::create(640, 480, kCamera, kCamera, {Eigen::Matrix4d::Identity()},
                                          p);
              }),
              "invalid vector subscript");

    // One camera's transform pasted for the other: T1 · T0⁻¹ leaves rounding
    // noise, not a baseline; nor is a picometre one.
    Eigen::Matrix4d t0 = Eigen::Matrix4d::Identity();
    t0.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    t0.topRightCorner<3, 1>() = Eigen::Vector3d(0.031, -0.0172, 0.0093);
    Eigen::Matrix4d picometre = t0;
    picometre(0, 3) += 1e-12;
    for (const Eigen::Matrix4d& t1 : {t0, picometre}) {
        const Eigen::Matrix4d relative = t1 * t0.inverse();
        const double baseline = relative.block(0, 3, 3, 1).norm();
        // Guards the premise: both pairs must leave less than a nanometre, or the refusal would be
        // tested on a real baseline.
        ASSERT_LT(baseline, 1e-9);
        EXPECT_EQ(test_support::messageOf([&] {
                      StereoRectifier::create(640, 480, kCamera, kCamera, {t0, t1}, p);
                  }),
                  "Tavirel error: Stereo rectifier requires non-zero translation between cameras.");
    }
}

TEST(StereoRectifier, WarnsOfABaselineAlongTheOpticalAxis) {
    const odometry::Parameters p;
    Eigen::Matrix4d forward = Eigen::Matrix4d::Identity();
    // The second camera sits 10 cm ahead of the first, since z in its coordinates is 0.1 smaller.
    forward(2, 3) = -0.1;
    for (const bool alongAxis : {true, false}) {
        Eigen::Matrix4d t1 = alongAxis ? forward : test_support::rigTransforms(2)[1];
        testing::internal::CaptureStderr();
        const std::string error = test_support::messageOf([&] {
            StereoRectifier::create(640, 480, kCamera, kCamera, {Eigen::Matrix4d::Identity(), t1},
                                    p);
        });
        // Ends the capture before the next round starts one, as googletest allows a single stderr
        // capture at a time. Only the warning is asserted; the error text is merely printed on
        // failure.
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("lies mostly along the optical axis") != std::string::npos,
                  alongAxis)
            << warnings << error;
    }
}

// Images declared rectified are block-matched as they come: the matrix is
// only given when the calibration agrees that they are a rectified pair. A
// pair seen through its raw calibration (a small relative yaw, lens
// distortion) matched as if rectified gets every depth wrong; a focal length
// that differs between the axes only scales the depths by a per mille.
TEST(StereoRectifier, DeclaredRectifiedInputMustAgreeWithTheCalibration) {
    using test_support::cameraDefinition;
    const std::vector<double> lens = {-0.04, 0.008, 0.0};
    struct Case {
        const char* name;
        bool declared;
        double yaw;  // of the second camera, rad
        tracker::CameraDefinition primary, secondary;
        bool keepsMatrix;
    };
    const tracker::CameraDefinition plain = cameraDefinition(0, 500, 500, 320, 240, {});
    // At a focal length of 500 a small yaw moves the image by about 500 times its angle: 0.0002
    // rad is 0.1 pixel and is accepted, 0.005 rad is 2.5 pixels and is not. The last two cases
    // have such a yaw or distortion undeclared, and keep the matrix.
    const Case cases[] = {
        {"parallel pair", true, 0.0, plain, plain, true},
        {"a tenth of a pixel of yaw", true, 0.0002, plain, plain, true},
        {"unequal focal lengths of both", true, 0.0, cameraDefinition(0, 500, 503, 320, 240, {}),
         cameraDefinition(0, 500, 503, 320, 240, {}), true},
        {"two and a half pixels of yaw", true, 0.005, plain, plain, false},
        {"lens distortion", true, 0.0, cameraDefinition(0, 500, 500, 320, 240, lens),
         cameraDefinition(0, 500, 500, 320, 240, lens), false},
        {"rows three pixels apart", true, 0.0, plain, cameraDefinition(0, 500, 500, 320, 243, {}),
         false},
        {"yaw, undistorted copies", false, 0.005, plain, plain, true},
        {"distortion, undistorted copies", false, 0.0,
         cameraDefinition(0, 500, 500, 320, 240, lens),
         cameraDefinition(0, 500, 500, 320, 240, lens), true},
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.tracker.alreadyRectified = c.declared;
        // Images not declared rectified are to be undistorted instead, so exactly one of the two
        // switches is on in each case.
        p.tracker.undistort = !c.declared;
        std::vector<Eigen::Matrix4d> transforms = test_support::rigTransforms(2);
        // Replaces the rotation alone; the translation column, and with it the baseline length,
        // stays. Yaw 0 gives the identity.
        transforms[1].topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(c.yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
        testing::internal::CaptureStderr();
        const auto r = StereoRectifier::create(640, 480, c.primary, c.secondary, transforms, p);
        const std::string warnings = testing::internal::GetCapturedStderr();
        // A withheld matrix is all zeros. The tolerance of 0.0 makes isZero exact, so a matrix of
        // small entries is not mistaken for one. The warning must appear in just the cases where
        // the matrix is withheld.
        EXPECT_EQ(!r->getDisparityToDepth().isZero(0.0), c.keepsMatrix) << c.name;
        EXPECT_EQ(warnings.find("declared rectified (alreadyRectified)") == std::string::npos,
                  c.keepsMatrix)
            << c.name << ": " << warnings;
    }
}

TEST(StereoRectifier, CylindricalCamerasCarryTheRectifyingRotation) {
    odometry::Parameters p;
    const test_support::StereoRig rig;
    const auto pinhole =
        StereoRectifier::create(640, 480, rig.primary, rig.secondary, rig.imuToCameras, p);
    p.tracker.cylindricalRectification = true;
    const auto cylindrical =
        StereoRectifier::create(640, 480, rig.primary, rig.secondary, rig.imuToCameras, p);
    for (int i = 0; i < 2; ++i) {
        const auto camera = cylindrical->getRectifiedCameras()[i];
        EXPECT_EQ(camera->getParameters().model, tracker::kCylindricalCameraModel);
        EXPECT_TRUE(camera->getRotation().isApprox(pinhole->getRectifiedCameras()[i]->getRotation(),
                                                   1e-12));
        // Were the rotation the identity, the comparison above would also pass for cameras that
        // carry none; the general rig rules that out.
        EXPECT_FALSE(camera->getRotation().isApprox(Eigen::Matrix3d::Identity(), 1e-3));
    }
}

// Scene points seen by a general rig land on the same row of both rectified
// images, and their disparity gives the point back through the matrix.
TEST(StereoRectifier, GeneralRigRectifiesToRowAlignedEpipolarLines) {
    const odometry::Parameters p;
    const test_support::StereoRig rig;
    const auto r =
        StereoRectifier::create(640, 480, rig.primary, rig.secondary, rig.imuToCameras, p);
    const auto rectified = r->getRectifiedCameras();
    const auto camera0 = tracker::buildCamera(rig.primary, 640, 480);
    const auto camera1 = tracker::buildCamera(rig.secondary, 640, 480);
    const Eigen::Matrix4d relative = rig.relative();
    const Eigen::Matrix4d q = r->getDisparityToDepth();
    double worstRow = 0, worstPoint = 0;
    for (const Eigen::Vector3d& point : test_support::scenePoints(200, 7)) {
        // Through the input images, as an undistorter resamples them.
        Eigen::Vector2d input0, input1, pixel0, pixel1;
        ASSERT_TRUE(camera0->rayToPixel(point, input0));
        ASSERT_TRUE(camera1->rayToPixel(dehomogenised(relative * point.homogeneous()), input1));
        Eigen::Vector3d ray0, ray1;
        ASSERT_TRUE(camera0->pixelToRay(input0, ray0));
        ASSERT_TRUE(camera1->pixelToRay(input1, ray1));
        // The rays are still in the coordinates of the input cameras, so rayToPixel of a rectified
        // camera must apply the rectifying rotation itself.
        ASSERT_TRUE(rectified[0]->rayToPixel(ray0, pixel0));
        ASSERT_TRUE(rectified[1]->rayToPixel(ray1, pixel1));
        worstRow = std::max(worstRow, std::abs(pixel0.y() - pixel1.y()));
        // Disparity is the first column minus the second, positive when the second camera is to
        // the right. The result is compared with the point in unrotated primary coordinates, so
        // the matrix must also undo the rectifying rotation.
        const Eigen::Vector3d back =
            dehomogenised(q * Eigen::Vector4d(pixel0.x(), pixel0.y(), pixel0.x() - pixel1.x(), 1));
        worstPoint = std::max(worstPoint, (back - point).norm() / point.norm());
    }
    EXPECT_LT(worstRow, 0.5);
    // No image is resampled here, so only rounding separates the rows and this tight bound can
    // hold.
    EXPECT_LT(worstRow, 1e-6);
    EXPECT_LT(worstPoint, 1e-6);
}

}  // namespace
