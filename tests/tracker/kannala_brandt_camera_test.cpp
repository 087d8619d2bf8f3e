/*
 * Tests fisheye cameras in both directions, from ray to pixel and from pixel to ray, with special
 * attention to the edge of the field of view. Cameras come from buildCamera, where a list of
 * eighteen coefficients selects the full model and shorter ones the plain fisheye. Results are
 * checked against hand-computed values, against each other and against OpenCV's fisheye
 * projection. The last test depends on call order, because failed angle solves are counted from
 * one call to the next.
 */
#include "tracker/cameras/kannala_brandt_camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tests/tracker/camera_cases.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::buildCamera;
using tracker::Camera;

TEST(FisheyeCamera, EquidistantWithoutCoefficients) {
    const auto camera = buildCamera(cameraDefinition(1, 300, 310, 400.5, 300.5, {}), 800, 600);
    const double angle = 30 * M_PI / 180;
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel({std::sin(angle), 0, std::cos(angle)}, pixel));
    // The distance from the principal point is focal length times angle: 300 * 0.5236 = 157.08, so
    // x is about 557.58.
    EXPECT_NEAR(pixel.x(), 400.5 + 300 * angle, 1e-12);
    EXPECT_NEAR(pixel.y(), 300.5, 1e-12);
    // 180° field of view: every ray in front projects, nothing behind.
    EXPECT_TRUE(camera->rayToPixel({1, 0, 1e-9}, pixel));
    // The limit itself is excluded: z = 0 is exactly 90° and fails, while the tiny positive z
    // above still projects.
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
}

TEST(FisheyeCamera, PrincipalPointAndBeyondTheLimit) {
    struct Case {
        std::string name;
        std::vector<double> coefficients;
        float fieldOfView;
    };
    const std::vector<Case> cases = {
        {"equidistant", {}, 120.0f},
        {"distorted", {0.02, -0.006, 0.0012, -0.0002}, 120.0f},
        {"full", {0.02, -0.006, 0.0012, -0.0002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 120.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto camera = buildCamera(
            cameraDefinition(1, 300, 300, 400, 300, c.coefficients, c.fieldOfView), 800, 600);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay({400, 300}, ray));
        // An exact comparison: the principal point must give the axis without any rounding error.
        EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
        // The edge of the 120° field of view lies at d(60°), about 314 px out.
        const Eigen::Vector2d beyond(400 - 0.6 * 340, 300 + 0.8 * 340);
        // The pixel is (196, 572), inside the 800x600 picture but 340 px from the centre, so it is
        // refused for its angle and not for lying outside the image.
        EXPECT_FALSE(camera->isValidPixel(beyond));
        // Clears the ray from the earlier call, so that the values checked below must have been
        // written by the failing call.
        ray.setZero();
        EXPECT_FALSE(camera->pixelToRay(beyond, ray));
        if (c.name != "full") {
            // The fisheye still writes the ray at the edge of its field of view.
            EXPECT_NEAR(ray.z(), 0.5, 1e-12);
            // The direction around the axis is kept; only the angle from it is pulled back to 60°,
            // hence z = cos 60° = 0.5 above.
            EXPECT_NEAR(std::atan2(ray.y(), ray.x()), std::atan2(0.8, -0.6), 1e-12);
        }
        Eigen::Vector2d pixel;
        // Half of 120° is 1.0472 rad, so 1.06 lies just outside and 1.04 just inside.
        EXPECT_FALSE(camera->rayToPixel({std::sin(1.06), 0, std::cos(1.06)}, pixel));
        EXPECT_TRUE(camera->rayToPixel({std::sin(1.04), 0, std::cos(1.04)}, pixel));
    }
}

// Eighteen zeros give the equidistant model within the field of view.
TEST(FullKannalaBrandtCamera, AllZeroIsEquidistant) {
    const auto full = buildCamera(
        cameraDefinition(1, 290, 291, 400, 300, std::vector<double>(18, 0.0), 170.0f), 800, 600);
    const auto fisheye = buildCamera(cameraDefinition(1, 290, 291, 400, 300, {}, 170.0f), 800, 600);
    test_support::CameraCase frame;
    // The cone of 84° stays one degree inside the half field of view of 85°, so all rays must
    // project in both models.
    for (const Eigen::Vector3d& ray : test_support::raysInCone(frame, 84 * M_PI / 180, 200, 11)) {
        Eigen::Vector2d a, b;
        ASSERT_TRUE(full->rayToPixel(ray, a));
        ASSERT_TRUE(fisheye->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9);
        Eigen::Vector3d ra, rb;
        // Both cameras get the same pixel, so any difference comes from the inverse alone and not
        // from the projections before it.
        ASSERT_TRUE(full->pixelToRay(a, ra));
        ASSERT_TRUE(fisheye->pixelToRay(a, rb));
        EXPECT_LT((ra - rb).norm(), 1e-9);
    }
}

TEST(FullKannalaBrandtCamera, AxisMapsToPrincipalPointWithIdentityDistortion) {
    const auto camera = test_support::buildCase(test_support::cameraCase("kannalaBrandt18"));
    ASSERT_EQ(camera->getParameters().distortionCoefficients.size(), 18u);
    Eigen::Vector2d pixel;
    Camera::Jacobian jacobian;
    // On the axis the general derivative divides by a zero distance from it, so the limit is
    // needed. That limit is focal length over z, 290 / 2 = 145 and 289 / 2 = 144.5, and moving
    // along z does not shift the pixel.
    ASSERT_TRUE(camera->rayToPixel({0, 0, 2}, pixel, &jacobian));
    EXPECT_EQ(pixel, Eigen::Vector2d(401.1, 298.4));
    Camera::Jacobian expected;
    expected << 290.0 / 2, 0, 0, 0, 289.0 / 2, 0;
    EXPECT_TRUE(jacobian.isApprox(expected, 1e-15)) << jacobian;
}

// Independent reference: OpenCV's fisheye projection (θd = θ (1 + k1 θ² + … + k4 θ⁸)).
TEST(FisheyeCamera, AgreesWithOpenCvFisheye) {
    for (const auto& c : test_support::cameraCases()) {
        if (c.definition.model != tracker::kKannalaBrandtCameraModel ||
            c.definition.distortionCoefficients.size() == 18) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        const auto& d = c.definition;
        std::vector<double> k = d.distortionCoefficients;
        // Missing coefficients count as zero terms of the polynomial, which lets cameras with
        // fewer than four be compared as well.
        k.resize(4, 0.0);
        const cv::Matx33d intrinsic(d.focalLengthX, 0, d.principalPointX, 0, d.focalLengthY,
                                    d.principalPointY, 0, 0, 1);
        const cv::Vec4d distortion(k[0], k[1], k[2], k[3]);
        // OpenCV goes through x/z, so stay clear of 90°.
        const auto rays =
            test_support::raysInCone(c, std::min(c.rayConeDegrees, 85.0) * M_PI / 180, 500, 23);
        std::vector<cv::Point3d> points;
        for (const auto& r : rays)
            points.emplace_back(r.x(), r.y(), r.z());
        std::vector<cv::Point2d> reference;
        cv::fisheye::projectPoints(points, reference, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                                   intrinsic, distortion);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            Eigen::Vector2d pixel;
            // The reference used the unscaled ray; the factor 2.5 also checks that a ray's length
            // has no influence on its pixel.
            ASSERT_TRUE(camera->rayToPixel(2.5 * rays[i], pixel));
            EXPECT_NEAR(pixel.x(), reference[i].x, 1e-8);
            EXPECT_NEAR(pixel.y(), reference[i].y, 1e-8);
        }
    }
}

// A polynomial so steep that the angle solve cannot settle from the table's
// start values for part of the image: those pixels are invalid, and the
// warning is rate-limited (at the 1st, 10th, 100th... failure).
TEST(FisheyeCamera, UnsolvedAngleFailsWithRateLimitedWarning) {
    // The polynomial becomes θ (1 + 50 θ⁸), with slope 1 + 450 θ⁸. At θ = 0.7 the distance is
    // already 2.72 * 100 = 272 px and the slope about 27.
    const auto camera =
        buildCamera(cameraDefinition(1, 100, 100, 400, 300, {0, 0, 0, 50}), 800, 600);
    // A negative x means that no failing pixel has been found; the scan along the middle row stops
    // at the first one, so just one failure is counted there.
    Eigen::Vector2d unsolved(-1, -1);
    Eigen::Vector3d ray;
    testing::internal::CaptureStderr();
    for (int u = 0; u < 800 && unsolved.x() < 0; u += 4) {
        if (!camera->pixelToRay({u + 0.5, 300}, ray))
            unsolved = {u + 0.5, 300};
    }
    ASSERT_GE(unsolved.x(), 0);
    // Drops the warning of that first failure, leaving only later ones for the comparison below.
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    // At most 300 further failures are added here, so the count passes 10 and 100 but stays well
    // below 1000, which leaves exactly two warnings.
    for (int i = 0; i < 150; ++i) {
        EXPECT_FALSE(camera->pixelToRay(unsolved, ray));
        EXPECT_FALSE(camera->isValidPixel(unsolved));
    }
    // The first failure was counted above: 301 more reach the 10th and 100th.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: undistort() did not converge.\n"
              "Tavirel WARN: undistort() did not converge.\n");
}

}  // namespace
