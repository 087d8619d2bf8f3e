/*
 * Checks the camera that buildCamera returns for a definition of type 2, in both directions
 * between rays and pixels. Projection is compared with OpenCV and with the type 0 pinhole camera,
 * while the other cases cover short coefficient lists, the field-of-view limit and pixels that no
 * ray reaches. Failure is read from the bool result, and each test builds its own cameras, so
 * their order does not matter.
 */
#include "tracker/cameras/brown_conrady_camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tests/tracker/camera_cases.hpp"

namespace {

using test_support::cameraDefinition;
using tracker::buildCamera;

// In OpenCV's order: k1, k2, p1, p2, k3, k4, k5, k6.
const std::vector<double> kEight = {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001};

// Independent reference: OpenCV's point projection with the rational model
// (8 coefficients), thin prism (12) and tilted sensor (14).
TEST(BrownConradyCamera, AgreesWithOpenCvProjectPoints) {
    struct Case {
        std::string name;
        std::vector<double> coefficients;
        std::size_t openCvCount;
    };
    std::vector<double> thinPrism = kEight;
    thinPrism.insert(thinPrism.end(), {0.002, -0.001, -0.0015, 0.0008, 0, 0});
    std::vector<double> tilt = thinPrism;
    // Entries 8 to 11 are the thin prism terms and 12 and 13 the two tilt angles, which were zero
    // until here.
    tilt[12] = 0.01;
    tilt[13] = -0.02;
    std::vector<double> tiltOnly = kEight;
    tiltOnly.insert(tiltOnly.end(), {0, 0, 0, 0, -0.015, 0.005});
    const std::vector<Case> cases = {
        {"rational", kEight, 8},
        {"thinPrism", thinPrism, 12},
        {"tilt", tilt, 14},
        {"tiltOnly", tiltOnly, 14},
    };
    test_support::CameraCase frame;
    const auto rays = test_support::raysInCone(frame, 40 * M_PI / 180, 500, 31);
    std::vector<cv::Point3d> points;
    for (const auto& r : rays)
        points.emplace_back(r.x(), r.y(), r.z());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto definition = cameraDefinition(2, 600, 602, 639.4, 360.8, c.coefficients, 120.0f);
        const auto camera = buildCamera(definition, 1280, 720);
        const cv::Matx33d intrinsic(600, 0, 639.4, 0, 602, 360.8, 0, 0, 1);
        // The thin prism case holds 14 values but gives OpenCV the first 12, leaving out the zero
        // tilt; the camera gets all 14.
        const std::vector<double> distortion(c.coefficients.begin(),
                                             c.coefficients.begin() + c.openCvCount);
        std::vector<cv::Point2d> reference;
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), intrinsic, distortion,
                          reference);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            Eigen::Vector2d pixel;
            // OpenCV was given the unscaled rays, so the factor 0.7 also checks that only a ray's
            // direction matters, not its length.
            ASSERT_TRUE(camera->rayToPixel(0.7 * rays[i], pixel));
            EXPECT_NEAR(pixel.x(), reference[i].x, 1e-8);
            EXPECT_NEAR(pixel.y(), reference[i].y, 1e-8);
        }
    }
}

TEST(BrownConradyCamera, EightCoefficientsAreFourteenWithZeros) {
    std::vector<double> fourteen = kEight;
    fourteen.resize(14, 0.0);
    const auto eight = buildCamera(cameraDefinition(2, 600, 602, 639.4, 360.8, kEight), 1280, 720);
    const auto full = buildCamera(cameraDefinition(2, 600, 602, 639.4, 360.8, fourteen), 1280, 720);
    EXPECT_EQ(eight->getParameters().distortionCoefficients, fourteen);
    for (const Eigen::Vector2d& pixel :
         {Eigen::Vector2d(0, 0), Eigen::Vector2d(639.4, 360.8), Eigen::Vector2d(1000.3, 100.9)}) {
        Eigen::Vector3d a, b;
        ASSERT_EQ(eight->pixelToRay(pixel, a), full->pixelToRay(pixel, b));
        EXPECT_EQ(a, b);
        // The corner's ray lies past the fold of the radial map: both refuse it.
        Eigen::Vector2d pa(-1, -1), pb(-1, -1);
        // Both pixels start at the same value, so the comparison below also holds when a refused
        // ray leaves them unwritten.
        ASSERT_EQ(eight->rayToPixel(a, pa), full->rayToPixel(a, pb));
        EXPECT_EQ(pa, pb);
    }
}

// With no distortion it is the pinhole model within its field of view.
TEST(BrownConradyCamera, ZeroCoefficientsArePinholeWithinTheLimit) {
    const auto camera = buildCamera(
        cameraDefinition(2, 500, 500, 320, 240, std::vector<double>(14, 0.0), 90.0f), 640, 480);
    const auto pinhole = buildCamera(cameraDefinition(0, 500, 500, 320, 240, {}), 640, 480);
    struct Case {
        double angleDegrees;
        bool inside;
    };
    // The 90 degrees are the full angle, so the limit lies 45 degrees from the axis and the cases
    // step closely over it.
    for (const Case& c :
         std::vector<Case>{{0, true}, {30, true}, {44.9, true}, {45.1, false}, {60, false}}) {
        SCOPED_TRACE(c.angleDegrees);
        const double angle = c.angleDegrees * M_PI / 180;
        // Unit length, since 0.6² + 0.8² = 1, and off both image axes. At 44.9 degrees y is about
        // 240 + 500 * 0.797 = 639, below the 480-row image, yet the ray counts as inside: the
        // angle decides, not the image size.
        const Eigen::Vector3d ray(std::sin(angle) * 0.6, std::sin(angle) * 0.8, std::cos(angle));
        Eigen::Vector2d pixel, reference;
        ASSERT_TRUE(pinhole->rayToPixel(ray, reference));
        ASSERT_EQ(camera->rayToPixel(ray, pixel), c.inside);
        if (c.inside) {
            EXPECT_LT((pixel - reference).norm(), 1e-12);
        }
        Eigen::Vector3d back;
        EXPECT_EQ(camera->pixelToRay(reference, back), c.inside);
        // The ray is written even when it lies beyond the limit.
        EXPECT_LT((back - ray).norm(), 1e-12);
    }
}

TEST(BrownConradyCamera, DefaultFieldOfViewTakesEveryRayInFront) {
    const auto camera =
        buildCamera(cameraDefinition(2, 500, 500, 320, 240, std::vector<double>(8, 0.0)), 640, 480);
    Eigen::Vector2d pixel;
    // About 89.94 degrees from the axis, so nearly sideways but still in front; at z = 0 there is
    // no finite projection.
    EXPECT_TRUE(camera->rayToPixel({1, 0, 1e-3}, pixel));
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
}

// With k4 = 1 the radial map x / (1 + x²) never exceeds 0.5: pixels beyond
// have no ray, and the solve that cannot settle reports it.
TEST(BrownConradyCamera, UnreachablePixelIsInvalid) {
    const auto camera =
        buildCamera(cameraDefinition(2, 200, 200, 320, 240, {0, 0, 0, 0, 0, 1, 0, 0}), 640, 480);
    struct Case {
        double x;
        bool valid;
    };
    // The peak 0.5 is reached at x = 1. The value 0.3 comes from x = 1/3 and 0.49 from about x =
    // 0.817, while 0.51 has no solution.
    for (const Case& c :
         std::vector<Case>{{0.3, true}, {0.49, true}, {0.51, false}, {1.2, false}}) {
        // 0.49 gives column 418 and 0.51 column 422; even 1.2 gives 560, within the 640 columns,
        // so the refusal comes from the distortion and not from the image edge.
        const Eigen::Vector2d pixel(320 + 200 * c.x, 240);
        Eigen::Vector3d ray;
        EXPECT_EQ(camera->pixelToRay(pixel, ray), c.valid) << c.x;
        EXPECT_EQ(camera->isValidPixel(pixel), c.valid) << c.x;
    }
}

}  // namespace
