/*
 * Tests the omnidirectional camera in both directions. Rays are projected and compared with
 * OpenCV's omnidir module and, for the case without xi and distortion, with the pinhole formula
 * written out. Pixels are then turned back into rays to find where the model stops being
 * invertible.
 */
#include "tracker/cameras/omnidir_camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/ccalib/omnidir.hpp>

#include "tests/tracker/camera_cases.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::buildCamera;

// Independent reference: OpenCV's omnidirectional projection (with skew).
TEST(OmnidirCamera, AgreesWithOpenCvOmnidir) {
    for (const std::string name : {"omnidir", "omnidirWide"}) {
        SCOPED_TRACE(name);
        const auto c = test_support::cameraCase(name);
        const auto camera = test_support::buildCase(c);
        const auto& d = c.definition;
        const auto& k = d.distortionCoefficients;  // k1 k2 s xi p1 p2
        // The skew is the second entry of the first row, so it multiplies the distorted y
        // directly, in pixels.
        const cv::Matx33d intrinsic(d.focalLengthX, k[2], d.principalPointX, 0, d.focalLengthY,
                                    d.principalPointY, 0, 0, 1);
        // OpenCV wants k1, k2, p1, p2. The skew and xi stand between them in our list and are
        // passed separately, in the matrix and as an argument.
        const cv::Vec4d distortion(k[0], k[1], k[4], k[5]);
        const auto rays = test_support::raysInCone(c, c.rayConeDegrees * M_PI / 180, 500, 41);
        std::vector<cv::Vec3d> points;
        for (const auto& r : rays)
            points.emplace_back(r.x(), r.y(), r.z());
        std::vector<cv::Vec2d> reference;
        cv::omnidir::projectPoints(points, reference, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                                   intrinsic, k[3], distortion);
        ASSERT_EQ(reference.size(), rays.size());
        for (std::size_t i = 0; i < rays.size(); ++i) {
            Eigen::Vector2d pixel;
            // The reference gets the unscaled ray. Stretching ours by 1.9 checks that the length
            // of a ray does not affect its pixel.
            ASSERT_TRUE(camera->rayToPixel(1.9 * rays[i], pixel));
            EXPECT_NEAR(pixel.x(), reference[i][0], 1e-8);
            EXPECT_NEAR(pixel.y(), reference[i][1], 1e-8);
        }
    }
}

TEST(OmnidirCamera, NoXiNoDistortionIsPinholeWithSkew) {
    const auto camera =
        buildCamera(cameraDefinition(4, 400, 410, 320, 240, {0, 0, 1.5, 0, 0, 0}), 640, 480);
    test_support::CameraCase frame;
    for (const Eigen::Vector3d& ray : test_support::raysInCone(frame, 50 * M_PI / 180, 50, 3)) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(ray, pixel));
        const double x = ray.x() / ray.z(), y = ray.y() / ray.z();
        // With xi = 0 the projection from the sphere reduces to dividing by z. For x = 0.5 and y =
        // 0.2 the pixel is (200 + 0.3 + 320, 82 + 240) = (520.3, 322).
        EXPECT_NEAR(pixel.x(), 400 * x + 1.5 * y + 320, 1e-9);
        EXPECT_NEAR(pixel.y(), 410 * y + 240, 1e-9);
    }
}

// For ξ > 1 the sphere's image is a disc; pixels outside it have no ray and
// are invalid even inside the image.
TEST(OmnidirCamera, PixelsOutsideTheImageDiscAreInvalid) {
    // ξ = 1.5: 1 + (1 − ξ²) r² < 0 beyond r = 0.894, 178.9 px from the centre.
    const auto camera = buildCamera(
        cameraDefinition(4, 200, 200, 320, 240, {0, 0, 0, 1.5, 0, 0}, 360.0f), 640, 480);
    struct Case {
        double radiusPixels;
        bool valid;
    };
    // 178 and 180 px bracket the limit: r = 0.89 leaves 1 - 1.25 * 0.7921 = 0.0099, r = 0.9 gives
    // -0.0125.
    for (const Case& c :
         std::vector<Case>{{0, true}, {100, true}, {178, true}, {180, false}, {230, false}}) {
        // (0.6, -0.8) has length 1, so the radius is kept. Even 230 px lands at (458, 56), inside
        // the image, so only the disc can reject it.
        const Eigen::Vector2d pixel(320 + 0.6 * c.radiusPixels, 240 - 0.8 * c.radiusPixels);
        Eigen::Vector3d ray(7, 7, 7);
        EXPECT_EQ(camera->pixelToRay(pixel, ray), c.valid) << c.radiusPixels;
        EXPECT_EQ(camera->isValidPixel(pixel), c.valid) << c.radiusPixels;
        if (!c.valid) {
            // A failed call must leave the caller's ray untouched, hence the recognisable start
            // value.
            EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
        }
    }
}

}  // namespace
