/*
 * Checks that cameras made by buildCamera turn pixels into unit rays and rays back into pixels
 * consistently. The tests cover rays that have no image, a rotation applied to rays only when it
 * differs enough from identity, and strong distortion that cannot be undone everywhere.
 */
#include "tracker/cameras/pinhole_camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracker/camera_cases.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::buildCamera;

TEST(PinholeCamera, AxisAndSideRays) {
    const auto camera = buildCamera(cameraDefinition(0, 500, 510, 320.5, 240.3, {}), 640, 480);
    Eigen::Vector2d pixel(-1, -1);
    ASSERT_TRUE(camera->rayToPixel({0, 0, 1}, pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(320.5, 240.3));
    // Rays at a right angle to the axis or pointing backwards have no image. Both refused calls
    // must leave the pixel of the earlier success untouched.
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 1, -1}, pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(320.5, 240.3));
    Eigen::Vector3d ray;
    // 820.5 is one focal length (500) right of the centre 320.5, so the ray leans by 45 degrees.
    ASSERT_TRUE(camera->pixelToRay({820.5, 240.3}, ray));
    EXPECT_TRUE(ray.isApprox(Eigen::Vector3d(1, 0, 1).normalized(), 1e-15));
}

TEST(PinholeCamera, RotationNearIdentityIsDropped) {
    const auto definition = cameraDefinition(0, 500, 510, 320.5, 240.3, {-0.28, 0.07, 0.001});
    const auto plain = buildCamera(definition, 640, 480);
    struct Case {
        std::string name;
        Eigen::Matrix3d rotation;
        bool kept;
    };
    // The off-diagonal entries are about sin(5e-9) = 5e-9, under the 1e-8 limit; those of the next
    // rotation, 1e-6, are above it.
    const Eigen::Matrix3d tiny =
        Eigen::AngleAxisd(5e-9, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d small =
        Eigen::AngleAxisd(1e-6, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const std::vector<Case> cases = {
        {"identity", Eigen::Matrix3d::Identity(), false},
        {"within1e-8", tiny, false},
        {"beyond1e-8", small, true},
        {"turned", test_support::testRotation(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rotated = buildCamera(definition, 640, 480, c.rotation);
        EXPECT_TRUE(rotated->getRotation() == (c.kept ? c.rotation : Eigen::Matrix3d::Identity()));
        for (const Eigen::Vector2d& pixel :
             {Eigen::Vector2d(10.2, 20.7), Eigen::Vector2d(320.5, 240.3),
              Eigen::Vector2d(600, 470)}) {
            Eigen::Vector3d a, b;
            ASSERT_TRUE(plain->pixelToRay(pixel, a));
            ASSERT_TRUE(rotated->pixelToRay(pixel, b));
            if (c.kept) {
                // Rays are given in the rotated frame.
                EXPECT_TRUE(b.isApprox(c.rotation * a, 1e-14));
            } else {
                // Compared exactly, since a dropped rotation must not even cause rounding
                // differences.
                EXPECT_EQ(a, b);
            }
        }
    }
}

// Beyond the fold of strong barrel distortion (x (1 − 0.5 x²) peaks at 0.544)
// the Newton solve often cannot settle. Such pixels must be reported invalid
// rather than given a ray that does not project back to them.
TEST(PinholeCamera, UnsettledUndistortionIsAFailure) {
    const auto camera =
        buildCamera(cameraDefinition(0, 200, 200, 320, 240, {-0.5, 0, 0}), 640, 480);
    int failures = 0;
    // The pixels run along a slope of one half, so their distorted radius is 1.118 x and passes
    // the fold near x = 0.487, at pixel (417, 289).
    for (double x = 0; x < 3; x += 0.001) {
        const Eigen::Vector2d pixel(320 + 200 * x, 240 + 100 * x);
        Eigen::Vector3d ray;
        const bool hasRay = camera->pixelToRay(pixel, ray);
        // A valid pixel needs a ray and must lie more than half a pixel inside the far edges. The
        // sweep crosses that limit at x = 1.5975, where 320 + 200 x reaches 639.5.
        ASSERT_EQ(camera->isValidPixel(pixel), hasRay && camera->isValidPixel({320, 240}) &&
                                                   pixel.x() < 639.5 && pixel.y() < 479.5);
        if (!hasRay) {
            ++failures;
            continue;
        }
        Eigen::Vector2d back;
        ASSERT_TRUE(camera->rayToPixel(ray, back));
        ASSERT_LT((back - pixel).norm(), 1e-6) << x;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
