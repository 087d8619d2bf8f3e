/*
 * Checks the camera model's projection from four sides: against OpenCV, against its own inverse,
 * at hand-computed points and limits, and on definitions it must refuse. The first two checks loop
 * over one shared table of models, so a model added there gets both. OpenCV vouches for the
 * forward projection, and the round trip then carries that trust over to the inverse. The tests
 * share no state and can run in any order.
 */
#include "tools/sim/camera_model.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tools/sim/camera_rig.hpp"

namespace {

using sim::CameraModelKind;

struct ModelCase {
    const char* name;
    sim::CameraModel model;
};

// The pinhole kind appears twice because it accepts either no coefficients or three. The
// undistorted entry has unequal focal lengths and an off-centre principal point, so swapping x
// with y shows up as an error.
std::vector<ModelCase> models() {
    return {
        {"pinhole undistorted",
         sim::makeCameraModel(CameraModelKind::Pinhole, 640, 480, 380.0, 381.0, 322.0, 236.5)},
        {"pinhole radial", sim::defaultCameraModel(CameraModelKind::Pinhole, 640, 480)},
        {"brown-conrady", sim::defaultCameraModel(CameraModelKind::BrownConrady, 640, 480)},
        {"kannala-brandt4", sim::defaultCameraModel(CameraModelKind::KannalaBrandt4, 640, 480)},
    };
}

// Rays over the field of view, up to `maxAngle` off the optical axis.
std::vector<Eigen::Vector3d> raysWithin(double maxAngle) {
    // Twelve angle steps times steps of pi / 7 around the axis. At a = 0 every phi gives the same
    // ray (0, 0, 1), so the axis is tested repeatedly, which is harmless. The rays have unit
    // length by construction.
    std::vector<Eigen::Vector3d> rays;
    for (double a = 0.0; a <= maxAngle; a += maxAngle / 12) {
        for (double phi = 0.0; phi < 2 * M_PI; phi += M_PI / 7) {
            rays.emplace_back(std::sin(a) * std::cos(phi), std::sin(a) * std::sin(phi),
                              std::cos(a));
        }
    }
    return rays;
}

// OpenCV's projections are the independent reference of the models' math and
// of the pixel convention (centre of the top-left pixel at (0, 0)).
TEST(CameraModel, ProjectionMatchesOpenCv) {
    for (const ModelCase& c : models()) {
        SCOPED_TRACE(c.name);
        const sim::CameraModel& m = c.model;
        const bool fisheye = m.kind == CameraModelKind::KannalaBrandt4;
        // Each ray has to project, or the ASSERT below ends the test, so the cone must stay within
        // the model's limit. 1.3 rad is about 74 degrees, short of the 90 degrees at which the
        // fisheye refuses; 0.85 rad is about 49 degrees.
        const std::vector<Eigen::Vector3d> rays = raysWithin(fisheye ? 1.3 : 0.85);
        std::vector<cv::Point3d> points;
        for (const Eigen::Vector3d& r : rays)
            points.emplace_back(r.x(), r.y(), r.z());
        const cv::Matx33d k(m.fx, 0.0, m.cx, 0.0, m.fy, m.cy, 0.0, 0.0, 1.0);
        const std::vector<double> d = m.openCvCoefficients();
        std::vector<cv::Point2d> expected;
        // The fisheye model has its own OpenCV function, with a different argument order. Zero
        // rotation and translation leave the points in camera coordinates in both calls.
        if (fisheye) {
            cv::fisheye::projectPoints(points, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k,
                                       d);
        } else {
            cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, d, expected);
        }
        for (std::size_t i = 0; i < rays.size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(m.project(rays[i], pixel)) << rays[i].transpose();
            EXPECT_NEAR(pixel.x(), expected[i].x, 1e-9);
            EXPECT_NEAR(pixel.y(), expected[i].y, 1e-9);
            // Projection does not depend on the ray's length.
            Eigen::Vector2d scaled;
            ASSERT_TRUE(m.project(3.7 * rays[i], scaled));
            EXPECT_NEAR((scaled - pixel).norm(), 0.0, 1e-9);
        }
    }
}

TEST(CameraModel, UnprojectionInvertsProjectionOverTheImage) {
    for (const ModelCase& c : models()) {
        SCOPED_TRACE(c.name);
        const sim::CameraModel& m = c.model;
        int unprojected = 0;
        for (int y = 0; y < m.height; y += 17) {
            for (int x = 0; x < m.width; x += 13) {
                const Eigen::Vector2d pixel(x, y);
                Eigen::Vector3d ray;
                // A pixel without a ray is skipped here, not failed; the count after the loops
                // limits how many may be skipped.
                if (!m.unproject(pixel, ray))
                    continue;
                ++unprojected;
                EXPECT_NEAR(ray.norm(), 1.0, 1e-14);
                Eigen::Vector2d back;
                ASSERT_TRUE(m.project(ray, back));
                EXPECT_LT((back - pixel).norm(), 1e-9) << pixel.transpose();
            }
        }
        // Every pixel has a ray except the fisheye's black corners.
        const int all = ((m.height + 16) / 17) * ((m.width + 12) / 13);
        // For 640 x 480 the grid has 29 rows and 50 columns, so all is 1450 and the fisheye needs
        // more than 1160 rays.
        if (m.kind == CameraModelKind::KannalaBrandt4) {
            EXPECT_GT(unprojected, all * 8 / 10);
        } else {
            EXPECT_EQ(unprojected, all);
        }
    }
}

TEST(CameraModel, EquidistantFisheyeAndLimits) {
    const sim::CameraModel fisheye =
        sim::makeCameraModel(CameraModelKind::KannalaBrandt4, 640, 480, 200.0, 200.0, 320.0, 240.0);
    Eigen::Vector2d pixel;
    const double a = 30.0 * M_PI / 180.0;
    // Without coefficients the image radius is focal length times angle: 30 degrees is 0.5236 rad,
    // which puts the point 104.72 px right of the centre, at x = 424.72. A perspective camera
    // would give 200 tan(30 degrees) = 115.47 px.
    ASSERT_TRUE(fisheye.project(Eigen::Vector3d(std::sin(a), 0.0, std::cos(a)), pixel));
    EXPECT_NEAR(pixel.x(), 320.0 + a * 200.0, 1e-12);
    EXPECT_NEAR(pixel.y(), 240.0, 1e-12);
    EXPECT_FALSE(fisheye.project(Eigen::Vector3d(1.0, 0.0, 0.0), pixel));  // 90 degrees
    EXPECT_FALSE(fisheye.project(Eigen::Vector3d(0.0, 0.0, -1.0), pixel));
    Eigen::Vector3d ray;
    ASSERT_TRUE(fisheye.unproject(Eigen::Vector2d(320.0, 240.0), ray));
    EXPECT_EQ(ray, Eigen::Vector3d::UnitZ());

    const sim::CameraModel pinhole = sim::defaultCameraModel(CameraModelKind::Pinhole, 640, 480);
    EXPECT_FALSE(pinhole.project(Eigen::Vector3d(0.0, 0.0, 0.0), pixel));
    EXPECT_FALSE(
        pinhole.project(Eigen::Vector3d(1.0, 0.0, 0.01), pixel));  // beyond the one-to-one radius
    // Pixel centres lie on integers, so the image reaches half a pixel past the outermost centres:
    // x runs from -0.5 to 639.5, both ends excluded. The last check adds a margin of 6 px, which
    // (5, 5) violates.
    EXPECT_TRUE(pinhole.isInside(Eigen::Vector2d(-0.4, 479.4)));
    EXPECT_FALSE(pinhole.isInside(Eigen::Vector2d(-0.5, 0.0)));
    EXPECT_FALSE(pinhole.isInside(Eigen::Vector2d(639.5, 0.0)));
    EXPECT_FALSE(pinhole.isInside(Eigen::Vector2d(5.0, 5.0), 6.0));
}

TEST(CameraModel, RejectsBadDefinitions) {
    struct Case {
        CameraModelKind kind;
        std::vector<double> coefficients;
        double fx;
        std::string message;
    };
    const Case cases[] = {
        {CameraModelKind::Pinhole,
         {0.1},
         300.0,
         "Tavirel error: pinhole camera takes 0 or 3 coefficients, got 1"},
        {CameraModelKind::BrownConrady,
         {0.1, 0.0, 0.0, 0.0, 0.0},
         300.0,
         "Tavirel error: Brown-Conrady camera takes 8 coefficients, got 5"},
        {CameraModelKind::KannalaBrandt4,
         {0.1, 0.0},
         300.0,
         "Tavirel error: Kannala-Brandt camera takes 4 coefficients, got 2"},
        {CameraModelKind::Pinhole,
         {},
         0.0,
         "Tavirel error: camera focal lengths 0, 0 are not positive"},
    };
    // The whole message is compared, so rewording an error means changing the table too.
    // ADD_FAILURE does not stop the loop, and the remaining cases still run.
    for (const Case& c : cases) {
        try {
            sim::makeCameraModel(c.kind, 640, 480, c.fx, c.fx, 320.0, 240.0, c.coefficients);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The name comes back as a C string: STREQ compares the characters, where EXPECT_EQ would
    // compare two pointers.
    EXPECT_STREQ(sim::calibrationModelName(CameraModelKind::KannalaBrandt4), "kannala-brandt4");
    EXPECT_EQ(sim::cameraModelKindFromName("brown-conrady"), CameraModelKind::BrownConrady);
}

}  // namespace
