/*
 * Checks rendered images against results obtained another way. Spots on a wall are located in the
 * image and compared with their analytic projections, depth is compared with ray intersections in
 * the scene, and a textured image is rendered on one and on five threads. The geometric tests use
 * flat textures; the last uses the default scene, whose texture is what it examines.
 */
#include "tools/sim/renderer.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace {

using sim::CameraModelKind;

// Has to match the wall of the default room, since the spots are placed at this x and must lie on
// its surface.
constexpr double kWallX = 5.0;         // the room's +x wall, which the cameras face
constexpr double kSpotPixels = 1.1;    // spot sigma in the image
constexpr double kSpacingPixels = 20;  // spot spacing in the image
// Reaches about 3.6 sigma, so nearly the whole spot is counted, while a neighbour 20 pixels away
// stays well outside.
constexpr int kWindow = 4;             // centroid window radius

// One row of the test table. The camera field indexes the rig, so it can be 1 only for a stereo
// case.
struct RenderCase {
    std::string name;
    CameraModelKind model;
    bool stereo;
    int camera;
    double readout;  // rolling shutter readout time, 0 for global
    bool leftToRight;
};

// Rolling-shutter cases need motion: for a camera at rest all lines see the same pose, and wrong
// line times would go unnoticed.
sim::TrajectoryConfig trajectoryFor(const RenderCase& c) {
    sim::TrajectoryConfig t;
    if (c.readout > 0.0) {
        // Moving at about 1 rad/s and 1 m/s while facing the wall.
        t.kind = sim::TrajectoryKind::FigureEight;
        t.stationaryPeriods = {};
    } else {
        t.kind = sim::TrajectoryKind::Static;
        t.staticPose = Eigen::Isometry3d(Eigen::Translation3d(0.2, 0.1, 1.5) *
                                         Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()));
    }
    return t;
}

// A white Gaussian spot at a world point must appear exactly where the analytic
// projection (which matches OpenCV's) puts the point: renderer and projection
// agree on the models, the pixel convention, the extrinsics of both cameras of
// a stereo pair and the rolling-shutter line times.
TEST(Renderer, SpotCentroidsMatchAnalyticProjections) {
    const RenderCase cases[] = {
        {"pinhole", CameraModelKind::Pinhole, false, 0, 0.0, false},
        {"brown-conrady", CameraModelKind::BrownConrady, false, 0, 0.0, false},
        {"kannala-brandt4", CameraModelKind::KannalaBrandt4, false, 0, 0.0, false},
        {"stereo pinhole left", CameraModelKind::Pinhole, true, 0, 0.0, false},
        {"stereo pinhole right", CameraModelKind::Pinhole, true, 1, 0.0, false},
        {"stereo kannala-brandt4 right", CameraModelKind::KannalaBrandt4, true, 1, 0.0, false},
        {"rolling shutter rows", CameraModelKind::Pinhole, false, 0, 0.03, false},
        {"rolling shutter columns", CameraModelKind::BrownConrady, true, 1, 0.03, true},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::CameraModel model = sim::defaultCameraModel(c.model, 160, 120);
        sim::CameraConfig camera =
            (c.stereo ? sim::stereoRig(model) : sim::monoRig(model))[c.camera];
        camera.readoutTime = c.readout;
        camera.leftToRight = c.leftToRight;
        const auto trajectory = sim::createTrajectory(trajectoryFor(c));
        const double time = 3.0;
        const double distance = kWallX - trajectory->evaluate(time).position.x();

        sim::SceneConfig sc;
        sc.flatTextures = true;
        // Removes the boxes so that nothing hides the spots on the wall.
        sc.boxes = {};
        // Converts a size in pixels to metres on the wall. At distance 4.8 and a focal length of
        // 100 pixels, for example, 1.1 pixels become 0.0528 m. The size is approximate away from
        // the image centre, which does not matter for the centroid's position.
        sc.spotSigma = kSpotPixels * distance / model.fx;
        const double spacing = kSpacingPixels * distance / model.fx;
        for (double y = -3.8; y <= 3.8; y += spacing) {
            for (double z = 0.2; z <= 2.8; z += spacing)
                sc.spots.emplace_back(kWallX, y, z);
        }
        const auto scene = sim::createScene(sc);
        const auto renderer = sim::createRenderer(*scene, camera);
        const sim::RenderedImage image = renderer->render(*trajectory, time, {});

        int tested = 0;
        double worst = 0.0;
        for (const Eigen::Vector3d& spot : sc.spots) {
            Eigen::Vector2d expected;
            // The margin of 5 pixels keeps the whole window inside the image even after the centre
            // is rounded, which matters because at() checks bounds only in debug builds.
            if (!sim::projectWorldPoint(*trajectory, camera, time, spot, expected, nullptr,
                                        kWindow + 1))
                continue;
            const int u0 = static_cast<int>(std::lround(expected.x())),
                      v0 = static_cast<int>(std::lround(expected.y()));
            double sum = 0.0, su = 0.0, sv = 0.0;
            for (int v = v0 - kWindow; v <= v0 + kWindow; ++v) {
                for (int u = u0 - kWindow; u <= u0 + kWindow; ++u) {
                    // Subtracting the background leaves only the spot as weight; otherwise the
                    // uniform grey would pull the centroid towards the window's centre.
                    const double w = image.image.at<std::uint8_t>(v, u) - sc.flatLevel;
                    sum += w;
                    su += w * u;
                    sv += w * v;
                }
            }
            // Guards the division below and shows that a spot brighter than the wall was really
            // drawn.
            ASSERT_GT(sum, 0.0);
            const double error = (Eigen::Vector2d(su / sum, sv / sum) - expected).norm();
            worst = std::max(worst, error);
            ++tested;
        }
        // Spots outside the view are skipped, so this makes sure that enough were left to measure.
        EXPECT_GE(tested, 10);
        EXPECT_LT(worst, 0.1) << tested << " spots";
    }
}

TEST(Renderer, DepthIsTheCameraZOfTheSurface) {
    const sim::CameraModel model = sim::defaultCameraModel(CameraModelKind::KannalaBrandt4, 96, 72);
    const sim::CameraConfig camera = sim::monoRig(model)[0];
    sim::SceneConfig sc;
    sc.flatTextures = true;
    const auto scene = sim::createScene(sc);
    const auto renderer = sim::createRenderer(*scene, camera);
    const Eigen::Isometry3d worldFromImu(Eigen::Translation3d(-1.0, 0.5, 1.2) *
                                         Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
    const sim::RenderedImage image = renderer->renderAt(worldFromImu, {});
    // The pose passed to the renderer is the IMU's, so the extrinsics are inverted to get from the
    // camera to the IMU first.
    const Eigen::Isometry3d worldFromCamera = worldFromImu * camera.imuToCamera.inverse();
    int checked = 0;
    for (int v = 0; v < model.height; ++v) {
        for (int u = 0; u < model.width; ++u) {
            Eigen::Vector3d ray;
            const float depth = image.depth.at<float>(v, u);
            // Pixels that the lens model cannot map to a ray must be black with zero depth.
            if (!model.unproject(Eigen::Vector2d(u, v), ray)) {
                EXPECT_EQ(depth, 0.0f);
                EXPECT_EQ(image.image.at<std::uint8_t>(v, u), 0);
                continue;
            }
            // The point at that depth along the pixel's ray lies on a surface and
            // projects back onto the pixel centre.
            const Eigen::Vector3d point = worldFromCamera * (ray * (depth / ray.z()));
            sim::SurfaceHit hit;
            const Eigen::Vector3d direction = worldFromCamera.rotation() * ray;
            ASSERT_TRUE(scene->intersect(worldFromCamera.translation(), direction, hit));
            // The point comes from scaling the ray until its z equals the depth: a ray (0.6, 0,
            // 0.8) with depth 2 is multiplied by 2.5 to give (1.5, 0, 2). The tolerance grows with
            // distance because a float's precision is relative.
            EXPECT_LT((hit.point - point).norm(), 1e-5 * hit.distance);
            ++checked;
        }
    }
    EXPECT_GT(checked, model.width * model.height / 2);
}

TEST(Renderer, PhotographsRenderRepeatablyOnAnyThreadCount) {
    const sim::CameraModel model = sim::defaultCameraModel(CameraModelKind::BrownConrady, 120, 90);
    const sim::CameraConfig camera = sim::monoRig(model)[0];
    const auto scene = sim::createScene(sim::SceneConfig{});
    const auto renderer = sim::createRenderer(*scene, camera);
    const Eigen::Isometry3d pose(Eigen::Translation3d(0.0, 0.0, 1.4));
    sim::RenderOptions one;
    one.threads = 1;
    // Noise is switched on because it is easily tied to the order in which threads work; the
    // images must still be identical.
    one.noiseStd = 2.0;
    sim::RenderOptions many = one;
    many.threads = 5;
    const sim::RenderedImage a = renderer->renderAt(pose, one);
    const sim::RenderedImage b = renderer->renderAt(pose, many);
    EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0.0);
    cv::Scalar mean, std;
    cv::meanStdDev(a.image, mean, std);
    // Noise with a deviation of 2 could not reach this by itself.
    EXPECT_GT(std[0], 20.0);  // textured, not flat

    sim::RenderOptions colour = one;
    colour.color = true;
    const sim::RenderedImage c = renderer->renderAt(pose, colour);
    ASSERT_EQ(c.image.type(), CV_8UC3);
    std::vector<cv::Mat> channels;
    cv::split(c.image, channels);
    // Compares blue with red. A grey image copied into all three channels would give 0.
    EXPECT_GT(cv::norm(channels[0], channels[2], cv::NORM_L1) / channels[0].total(), 2.0);
}

}  // namespace
