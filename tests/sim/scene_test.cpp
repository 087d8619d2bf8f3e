#include "tools/sim/scene.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim/renderer.hpp"

namespace {

// Pearson correlation of two images of one size.
double correlation(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat fa, fb;
    a.convertTo(fa, CV_64F);
    b.convertTo(fb, CV_64F);
    fa -= cv::mean(fa)[0];
    fb -= cv::mean(fb)[0];
    return fa.dot(fb) / std::sqrt(fa.dot(fa) * fb.dot(fb));
}

double laplacianStd(const cv::Mat& image) {
    cv::Mat laplacian;
    cv::Laplacian(image, laplacian, CV_64F);
    cv::Scalar mean, std;
    cv::meanStdDev(laplacian, mean, std);
    return std[0];
}

int fastCorners(const cv::Mat& image) {
    std::vector<cv::KeyPoint> corners;
    cv::FAST(image, corners, 20, true);
    return static_cast<int>(corners.size());
}

// A wall photographed face-on, next to the same photograph as a sharp camera
// would image it (area-averaged to the pixel size): the rendering shows the
// photograph upright and unmirrored at its place in its cell, with most of its
// fine detail and corners, at 1, 2 and 4 photograph texels per pixel.
TEST(Scene, PhotographsAreUprightAndAboutAsSharpAsTheOriginal) {
    const std::string photo = "graf1.png";  // 800 x 640
    const cv::Mat original = cv::imread(std::string(sim::kDefaultTextureFolder) + "/" + photo);
    ASSERT_FALSE(original.empty());
    cv::Mat rgb, grey;
    cv::cvtColor(original, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);

    sim::SceneConfig sc;
    sc.textureFiles = {photo};
    sc.boxes = {};
    const auto scene = sim::createScene(sc);
    // The +x wall's first cell: u = 4 - y over [0, 3], v = 3 - z over [0, 2.25];
    // the photograph covers it, centred: s texels per metre, offset in v.
    const double s = std::min(grey.cols / 3.0, grey.rows / 2.25);
    const double offsetX = 0.5 * (grey.cols - 3.0 * s), offsetY = 0.5 * (grey.rows - 2.25 * s);

    const int width = 200, height = 150;
    sim::CameraConfig camera;
    const double f = 0.6 * width;
    camera.model = sim::makeCameraModel(sim::CameraModelKind::Pinhole, width, height, f, f,
                                        0.5 * (width - 1), 0.5 * (height - 1));
    camera.imuToCamera.linear() = sim::forwardCameraRotation();
    const auto renderer = sim::createRenderer(*scene, camera);

    for (double texelsPerPixel : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(texelsPerPixel);
        const double distance = texelsPerPixel * f / s;
        const Eigen::Isometry3d pose(Eigen::Translation3d(5.0 - distance, 2.5, 1.875));
        sim::RenderOptions options;
        options.depth = false;
        const cv::Mat rendered = renderer->renderAt(pose, options).image;

        // The reference: the photograph area-averaged to pixels, sampled where
        // each pixel centre looks.
        cv::Mat small;
        cv::resize(grey, small, cv::Size(), 1.0 / texelsPerPixel, 1.0 / texelsPerPixel,
                   cv::INTER_AREA);
        cv::Mat mapX(height, width, CV_32F), mapY(height, width, CV_32F);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double u = 1.5 + distance * (x - camera.model.cx) / f;
                const double v = 1.125 + distance * (y - camera.model.cy) / f;
                mapX.at<float>(y, x) = static_cast<float>((u * s + offsetX) / texelsPerPixel - 0.5);
                mapY.at<float>(y, x) = static_cast<float>((v * s + offsetY) / texelsPerPixel - 0.5);
            }
        }
        cv::Mat reference;
        cv::remap(small, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        // The face's brightness factor, fitted, so that detail compares at one contrast.
        cv::Mat r64, f64;
        rendered.convertTo(r64, CV_64F);
        reference.convertTo(f64, CV_64F);
        const double brightness = r64.dot(f64) / f64.dot(f64);
        cv::Mat scaled;
        reference.convertTo(scaled, CV_8U, brightness);

        EXPECT_GT(correlation(rendered, scaled), 0.95);
        cv::Mat mirrored;
        cv::flip(scaled, mirrored, 0);
        EXPECT_LT(correlation(rendered, mirrored), 0.5);
        const double detail = laplacianStd(rendered) / laplacianStd(scaled);
        EXPECT_GT(detail, 0.75);
        EXPECT_LT(detail, 1.3);
        const double corners = static_cast<double>(fastCorners(rendered)) / fastCorners(scaled);
        EXPECT_GT(corners, 0.6);
        EXPECT_LT(corners, 1.6);
    }
}

// Share of pixels with a gradient above 8 grey levels per pixel.
double texturedShare(const cv::Mat& image) {
    cv::Mat gx, gy, magnitude;
    cv::Sobel(image, gx, CV_32F, 1, 0, 3, 0.125);
    cv::Sobel(image, gy, CV_32F, 0, 1, 3, 0.125);
    cv::magnitude(gx, gy, magnitude);
    return cv::countNonZero(magnitude > 8.0f) / static_cast<double>(image.total());
}

// Looking into the +x half of the room: textured in the room, plain paint in
// the low-texture room (only the edges between its plain faces remain).
TEST(Scene, LowTextureRoomIsPlainInItsHalf) {
    const sim::CameraConfig camera =
        sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 160, 120))[0];
    const Eigen::Isometry3d pose(Eigen::Translation3d(0.2, -0.5, 1.45) *
                                 Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()));
    struct Case {
        sim::SceneKind kind;
        double minShare, maxShare;
    };
    for (const Case& c :
         {Case{sim::SceneKind::Room, 0.2, 1.0}, Case{sim::SceneKind::LowTextureRoom, 0.0, 0.08},
          Case{sim::SceneKind::RepeatedTextureRoom, 0.2, 1.0}}) {
        SCOPED_TRACE(sim::sceneKindName(c.kind));
        const auto scene = sim::createScene(sim::sceneConfig(c.kind, 2));
        const cv::Mat image = sim::createRenderer(*scene, camera)->renderAt(pose, {}).image;
        const double share = texturedShare(image);
        EXPECT_GE(share, c.minShare);
        EXPECT_LE(share, c.maxShare);
    }
    // Looking the other way, the low-texture room is as textured as the room.
    const Eigen::Isometry3d back(Eigen::Translation3d(0.5, 0.0, 1.45) *
                                 Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()));
    const auto scene = sim::createScene(sim::sceneConfig(sim::SceneKind::LowTextureRoom, 2));
    EXPECT_GT(texturedShare(sim::createRenderer(*scene, camera)->renderAt(back, {}).image), 0.2);
}

// The outdoor scene: a plain bright sky overhead everywhere, textured ground.
TEST(Scene, OutdoorSkyIsPlainAndTheGroundTextured) {
    const auto scene = sim::createScene(sim::sceneConfig(sim::SceneKind::Outdoor, 3));
    std::vector<Eigen::Vector3d> origins;
    for (double x = -20.0; x <= 20.0; x += 1.3) {
        for (double y = -12.0; y <= 12.0; y += 2.1)
            origins.emplace_back(x, y, 1.4);
    }
    std::vector<Eigen::Vector3d> up, down;
    for (std::size_t i = 0; i < origins.size(); ++i) {
        up.push_back(Eigen::Vector3d(0.01 * (i % 7), 0.02, 1.0).normalized());
        down.push_back(Eigen::Vector3d(0.6, 0.1 * (i % 5), -1.0).normalized());
    }
    std::vector<float> angles(origins.size(), 0.002f), values(origins.size()),
        distances(origins.size());
    auto shade = [&](const std::vector<Eigen::Vector3d>& directions) {
        sim::ShadeBatch batch;
        batch.count = static_cast<int>(origins.size());
        batch.origins = origins.data();
        batch.sharedOrigin = false;
        batch.directions = directions.data();
        batch.pixelAngles = angles.data();
        batch.values = values.data();
        batch.distances = distances.data();
        scene->shade(batch);
        cv::Scalar mean, std;
        cv::meanStdDev(cv::Mat(values), mean, std);
        return std::make_pair(mean[0], std[0]);
    };
    // Overhead: the sky (a ray leaving a building from inside passes through it).
    const auto [skyMean, skyStd] = shade(up);
    EXPECT_GT(skyMean, 170.0);
    const auto [groundMean, groundStd] = shade(down);
    EXPECT_GT(groundStd, 5.0 * std::max(skyStd, 1.0));
    EXPECT_EQ(sim::sceneKindFromName("outdoor"), sim::SceneKind::Outdoor);
    EXPECT_THROW(sim::sceneKindFromName("forest"), std::runtime_error);
}

}  // namespace
