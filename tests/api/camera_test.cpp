/*
 * Checks the public camera classes against values worked out by hand: conversion between pixels,
 * rays and world points, the refusal of bad intrinsics, the OpenGL projection matrix and cameras
 * serving resized images. Some tests go through the public pinhole builder, others wrap an
 * internal model in `CameraImpl` or `ScaledCamera` directly. A conversion returns whether it
 * succeeded and writes its result to an output argument, so tests assert success before reading
 * it.
 */
#include "api/types/camera_impl.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "api/internal_api.hpp"
#include "parameters/json_helpers.hpp"
#include "tavirel/camera.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using api::InternalAPI;

// Gives tests the internal model itself, so that a full-size and a scaled camera can share one.
std::shared_ptr<const tracker::Camera> pinholeModel(double fx, double fy, double cx, double cy,
                                                    int width, int height) {
    tracker::CameraDefinition definition;
    definition.focalLengthX = fx;
    definition.focalLengthY = fy;
    definition.principalPointX = cx;
    definition.principalPointY = cy;
    return tracker::buildCamera(definition, width, height);
}

std::shared_ptr<const tracker::Camera> fisheyeModel() {
    tracker::CameraDefinition definition;
    definition.focalLengthX = 300;
    definition.focalLengthY = 300;
    definition.principalPointX = 320;
    definition.principalPointY = 240;
    definition.model = tracker::kKannalaBrandtCameraModel;
    // Non-zero distortion makes the way from pixel to ray non-linear, so the round trip really
    // tests that projection and its inverse agree.
    definition.distortionCoefficients = {0.01, -0.002, 0.0005, -0.0001};
    return tracker::buildCamera(definition, 640, 480);
}

// The rotation axis is normalised because Eigen's angle-axis form needs a unit vector to yield a
// unit quaternion.
tavirel::Pose somePose() {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized()));
    return {4.25, {1.5, -2.0, 0.75}, api::fromEigenQuaternion(q)};
}

TEST(PublicCameraPose, MatricesRaysAndPixelsRoundTrip) {
    tavirel::CameraPose cameraPose;
    cameraPose.pose = somePose();
    cameraPose.camera = std::make_shared<InternalAPI::CameraImpl>(fisheyeModel());
    const Eigen::Matrix4d product = api::fromArray4x4(cameraPose.getWorldToCameraMatrix()) *
                                    api::fromArray4x4(cameraPose.getCameraToWorldMatrix());
    EXPECT_NEAR((product - Eigen::Matrix4d::Identity()).norm(), 0, 1e-12);
    // The pose places the camera in the world, so its position comes back as given, and world rays
    // start there.
    EXPECT_EQ(cameraPose.getPosition().y, -2.0);

    // A pixel's world ray, 3 m along it, projects back onto the pixel.
    const tavirel::PixelCoordinates pixel = {100.5f, 400.25f};
    tavirel::Vector3d origin, direction;
    ASSERT_TRUE(cameraPose.pixelToWorld(pixel, origin, direction));
    EXPECT_EQ(origin.x, 1.5);
    // Normalised here so that the distance is 3 m whatever length the returned direction has.
    const Eigen::Vector3d point =
        api::fromVector3d(origin) + 3.0 * api::fromVector3d(direction).normalized();
    tavirel::PixelCoordinates back;
    ASSERT_TRUE(cameraPose.worldToPixel(api::toVector3d(point), back));
    // Pixel coordinates are single precision, hence a far wider tolerance than for the matrices.
    EXPECT_NEAR(back.x, pixel.x, 1e-3);
    EXPECT_NEAR(back.y, pixel.y, 1e-3);
    // A point behind the camera does not project.
    const Eigen::Vector3d behind = api::fromVector3d(origin) - api::fromVector3d(direction);
    EXPECT_FALSE(cameraPose.worldToPixel(api::toVector3d(behind), back));
}

// As the calibration does: a camera of such values would map pixels to NaN
// rays and say it succeeded.
TEST(PublicCamera, BuildPinholeRefusesIntrinsicsThatAreNotPositiveNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int row, column;
        const char* name;
    } entries[] = {{0, 0, "focalLengthX"},
                   {1, 1, "focalLengthY"},
                   {0, 2, "principalPointX"},
                   {1, 2, "principalPointY"}};
    for (const auto& entry : entries) {
        for (const double value : {0.0, -5.0, inf, nan}) {
            // Rebuilt for each value so that exactly one entry is bad and the message can name
            // only that one.
            tavirel::Matrix3x3 k = {{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}};
            k[entry.row][entry.column] = value;
            char number[32];
            // Formatting with `%f` yields the text expected in the message, including `inf` and
            // `nan`, and the longest of these values fits the buffer easily.
            std::snprintf(number, sizeof number, "%f", value);
            EXPECT_EQ(test_support::messageOf([&] { tavirel::Camera::buildPinhole(k, 640, 480); }),
                      std::string("Tavirel error: Camera has invalid ") + entry.name + " (" +
                          number + ")");
        }
    }
}

TEST(PublicCamera, BuildPinholeAndItsOpenGlProjection) {
    const tavirel::Matrix3x3 k = {{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}};
    const auto camera = tavirel::Camera::buildPinhole(k, 640, 480);
    const tavirel::Matrix3x3 intrinsic = camera->getIntrinsicMatrix();
    EXPECT_EQ(intrinsic, k);

    const tavirel::Matrix3x3 square = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
    const double n = 0.1, f = 100;
    const tavirel::Matrix4x4 m =
        tavirel::Camera::buildPinhole(square, 640, 480)->getProjectionMatrixOpenGL(n, f);
    // The last row copies the depth z into w, as the camera looks along +z. The y scale is
    // negative because image rows grow downwards and clip space upwards. The principal point is
    // the image centre, so the third column has no x or y shift.
    const tavirel::Matrix4x4 expected = {{{2.0 * 500 / 640, 0, 0, 0},
                                          {0, -2.0 * 500 / 480, 0, 0},
                                          {0, 0, (f + n) / (f - n), -2 * f * n / (f - n)},
                                          {0, 0, 1, 0}}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m[r][c], expected[r][c], 1e-12) << r << "," << c;
    }
    // Near and far planes go to −1 and +1, pixel (0, 0) to the upper-left corner.
    const Eigen::Matrix4d p = api::fromArray4x4(m);
    // Takes a pixel at depth z back to a camera-space point, projects it and divides by w.
    const auto clip = [&](double u, double v, double z) {
        const Eigen::Vector4d h =
            p * Eigen::Vector4d((u - 320) / 500 * z, (v - 240) / 500 * z, z, 1);
        return Eigen::Vector3d(h.head<3>() / h(3));
    };
    EXPECT_NEAR(clip(320, 240, n).z(), -1, 1e-12);
    EXPECT_NEAR(clip(320, 240, f).z(), 1, 1e-12);
    // At depth 5, pixel (0, 0) is the point (−3.2, −2.4, 5). The scales 1.5625 and −2.0833 turn
    // this into (−5, 5), and dividing by w = 5 gives (−1, 1).
    EXPECT_NEAR(clip(0, 0, 5).x(), -1, 1e-12);
    EXPECT_NEAR(clip(0, 0, 5).y(), 1, 1e-12);
}

TEST(PublicCamera, ScaledCameraServesHalfSizeImages) {
    const auto model = pinholeModel(500, 520, 320, 240, 640, 480);
    const InternalAPI::CameraImpl full(model);
    // The target size of 320 by 240 is half the model's in both directions, so all four intrinsics
    // are halved.
    const InternalAPI::ScaledCamera half(model, 320, 240);

    const tavirel::Matrix3x3 k = half.getIntrinsicMatrix();
    EXPECT_EQ(k[0][0], 250);
    EXPECT_EQ(k[1][1], 260);
    EXPECT_EQ(k[0][2], 160);
    EXPECT_EQ(k[1][2], 120);

    tavirel::Vector3d halfRay, fullRay;
    // Pixel (160, 120) of the half-size image is (320, 240) of the full one. Scaling by 2 is exact
    // in floating point, so the rays can be compared for equality.
    ASSERT_TRUE(half.pixelToRay({160, 120}, halfRay));
    ASSERT_TRUE(full.pixelToRay({320, 240}, fullRay));
    EXPECT_EQ(halfRay.x, fullRay.x);
    EXPECT_EQ(halfRay.y, fullRay.y);
    EXPECT_EQ(halfRay.z, fullRay.z);

    tavirel::PixelCoordinates pixel;
    // The full-size projection is (370, 136), which halves to (185, 68).
    ASSERT_TRUE(half.rayToPixel({0.1, -0.2, 1.0}, pixel));
    EXPECT_NEAR(pixel.x, (320 + 500 * 0.1) / 2, 1e-4);
    EXPECT_NEAR(pixel.y, (240 - 520 * 0.2) / 2, 1e-4);

    const tavirel::Matrix4x4 m = half.getProjectionMatrixOpenGL(0.1, 10);
    // Focal length and image size shrink together, so the entry is 1.5625, the same as 2 · 500 /
    // 640 at full size.
    EXPECT_NEAR(m[0][0], 2.0 * 250 / 320, 1e-12);
    EXPECT_NEAR(m[1][1], -2.0 * 260 / 240, 1e-12);
}

// The two classes differ in what a failed projection leaves behind: the full camera overwrites the
// output with −1, the scaled one does not touch it. Callers must therefore go by the return value.
// The starting values 7 and 8 make either behaviour visible.
TEST(PublicCamera, RejectedRays) {
    const auto model = pinholeModel(500, 500, 320, 240, 640, 480);
    const InternalAPI::CameraImpl full(model);
    const InternalAPI::ScaledCamera half(model, 320, 240);
    const tavirel::Vector3d behind = {0, 0, -1};

    tavirel::PixelCoordinates written = {7, 8};
    EXPECT_FALSE(full.rayToPixel(behind, written));
    EXPECT_EQ(written.x, -1.0f);
    EXPECT_EQ(written.y, -1.0f);

    tavirel::PixelCoordinates untouched = {7, 8};
    EXPECT_FALSE(half.rayToPixel(behind, untouched));
    EXPECT_EQ(untouched.x, 7.0f);
    EXPECT_EQ(untouched.y, 8.0f);
}

}  // namespace
