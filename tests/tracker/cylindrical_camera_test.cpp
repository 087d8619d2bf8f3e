/*
 * Checks the cylindrical model against positions worked out by hand: columns follow the azimuth
 * around the y axis and rows follow the height over the horizontal distance. The first two tests
 * probe the azimuth limit from the ray side and from the pixel side, and the last one checks that
 * a rotation is stored and applied unchanged.
 */
#include "tracker/cameras/cylindrical_camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracker/camera_cases.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::buildCamera;

TEST(CylindricalCamera, AzimuthAlongColumns) {
    struct Case {
        std::string name;
        float fieldOfView;
        Eigen::Vector3d ray;
        bool projects;
        Eigen::Vector2d pixel;
    };
    const double fx = 300, fy = 400, cx = 470, cy = 240;
    // The column is fx · atan2(x, z) + cx and the row is cy + fy · y / √(x² + z²). For withinLimit
    // that gives 300 · 1.04 + 470 = 782 and 240 + 400 · 0.3 = 360. Half of 120 degrees is 1.047
    // rad, so 1.04 passes and 1.06 does not. With x = z = 0 there is no azimuth, so onTheAxis
    // fails. Rays may land outside the image, as upRight does at row −160.
    const std::vector<Case> cases = {
        {"ahead", 180.0f, {0, 0, 1}, true, {cx, cy}},
        {"right", 190.0f, {1, 0, 0}, true, {fx * M_PI / 2 + cx, cy}},
        {"upRight", 190.0f, {1, -1, 0}, true, {fx * M_PI / 2 + cx, cy - fy}},
        {"behind", 180.0f, {0, 0, -1}, false, {}},
        {"behindLeft", 180.0f, {-1, 0, -0.01}, false, {}},
        {"behindFullCircle", 360.0f, {0, 0, -1}, true, {fx * M_PI + cx, cy}},
        {"beyondLimit", 120.0f, {std::sin(1.06), 0, std::cos(1.06)}, false, {}},
        {"withinLimit",
         120.0f,
         {std::sin(1.04), 0.3, std::cos(1.04)},
         true,
         {fx * 1.04 + cx, cy + fy * 0.3}},
        {"onTheAxis", 180.0f, {0, 1, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto camera =
            buildCamera(cameraDefinition(3, fx, fy, cx, cy, {}, c.fieldOfView), 940, 480);
        Eigen::Vector2d pixel(-1, -1);
        ASSERT_EQ(camera->rayToPixel(c.ray, pixel), c.projects);
        if (!c.projects) {
            // A refused ray must leave the caller's pixel untouched.
            EXPECT_EQ(pixel, Eigen::Vector2d(-1, -1));
            continue;
        }
        EXPECT_LT((pixel - c.pixel).norm(), 1e-12);
        Eigen::Vector3d back;
        ASSERT_TRUE(camera->pixelToRay(pixel, back));
        EXPECT_LT((back - c.ray.normalized()).norm(), 1e-12);
    }
}

TEST(CylindricalCamera, PixelsBeyondTheAzimuthLimitAreInvalid) {
    const auto camera = buildCamera(cameraDefinition(3, 300, 400, 470, 240, {}, 120.0f), 940, 480);
    struct Case {
        Eigen::Vector2d pixel;
        bool hasRay;
        bool valid;
    };
    // 300 · π / 3 is about 314.2, which puts the limits near columns 155.8 and 784.2. Both are
    // well inside the 940 columns, so the azimuth limit and not the image border rejects the
    // pixels beyond them.
    const double edge = 300 * M_PI / 3;  // 60° from the centre column
    const std::vector<Case> cases = {
        {{470 + edge - 1, 240}, true, true},
        {{470 - edge + 1, 10}, true, true},
        {{470 + edge + 1, 240}, false, false},
        {{470 - edge - 1, 240}, false, false},
        {{470, -1}, true, false},   // a row outside the image
        {{470, 480}, true, false},  // also
    };
    for (const Case& c : cases) {
        Eigen::Vector3d ray(7, 7, 7);
        EXPECT_EQ(camera->pixelToRay(c.pixel, ray), c.hasRay) << c.pixel.transpose();
        if (!c.hasRay) {
            EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
        }
        EXPECT_EQ(camera->isValidPixel(c.pixel), c.valid) << c.pixel.transpose();
    }
}

TEST(CylindricalCamera, KeepsTheRotationAsGiven) {
    // So small a turn differs from the identity only by 1e-10 off the diagonal. It would be lost
    // if the camera treated a nearly-identity rotation as none.
    const Eigen::Matrix3d tiny =
        Eigen::AngleAxisd(1e-10, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const auto definition = cameraDefinition(3, 300, 400, 470, 240, {});
    const auto plain = buildCamera(definition, 940, 480);
    for (const Eigen::Matrix3d& rotation : {tiny, test_support::testRotation()}) {
        const auto camera = buildCamera(definition, 940, 480, rotation);
        EXPECT_TRUE(camera->getRotation() == rotation);
        Eigen::Vector3d own, rotated;
        ASSERT_TRUE(plain->pixelToRay({600, 100}, own));
        ASSERT_TRUE(camera->pixelToRay({600, 100}, rotated));
        // Dropping the tiny rotation would shift the ray by roughly 1e-10, far more than this
        // tolerance allows.
        EXPECT_TRUE(rotated.isApprox(rotation * own, 1e-14));
    }
}

}  // namespace
