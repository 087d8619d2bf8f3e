#ifndef TAVIREL_TESTS_SUPPORT_APRILTAG_VIEWS_HPP
#define TAVIREL_TESTS_SUPPORT_APRILTAG_VIEWS_HPP

// Synthetic camera views of AprilTag markers: the library's own rendering of
// each tag, placed in space and drawn into a pinhole image with 4 × 4
// super-sampling on a plain grey background. The marker frame is the one the
// library's pose estimation and the engine's marker component use: the tag in
// its x–y plane, centred at the origin, x along its rows and y down its
// columns as the library draws it, z into the tag; the printed side faces −z,
// so a camera looking along the marker's z axis sees it the right way round.

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/apriltag_detector.hpp"
#include "util/se3.hpp"

namespace test_support {

struct TagPlacement {
    std::string family = "tag36h11";
    int id = 0;
    double size = 0.3;  // side of the black square, metres
    util::SE3 cameraFromMarker;
};

struct PinholeView {
    int width = 640;
    int height = 480;
    double fx = 500, fy = 500, cx = 319.5, cy = 239.5;
};

inline cv::Mat renderTags(const std::vector<TagPlacement>& tags, const PinholeView& view,
                          int background = 150) {
    cv::Mat image(view.height, view.width, CV_8UC1, cv::Scalar(background));
    struct Drawn {
        std::vector<std::uint8_t> pixels;
        int total = 0;
        double cell = 0;
        util::SE3 markerFromCamera;
        Eigen::Vector3d normal, origin;  // of the marker plane, camera frame
    };
    std::vector<Drawn> drawn;
    for (const TagPlacement& t : tags) {
        Drawn d;
        int black = 0;
        d.pixels = slam::renderAprilTag(t.family, t.id, d.total, black);
        d.cell = t.size / black;
        d.markerFromCamera = util::SE3::inverse(t.cameraFromMarker);
        d.origin = t.cameraFromMarker.translation;
        d.normal = util::SE3::rotationMatrix(t.cameraFromMarker).col(2);
        drawn.push_back(std::move(d));
    }
    const int s = 4;
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) {
            double sum = 0;
            for (int sy = 0; sy < s; ++sy)
                for (int sx = 0; sx < s; ++sx) {
                    const Eigen::Vector3d ray((x - 0.5 + (sx + 0.5) / s - view.cx) / view.fx,
                                              (y - 0.5 + (sy + 0.5) / s - view.cy) / view.fy, 1);
                    double value = background;
                    double nearest = 1e30;
                    for (const Drawn& d : drawn) {
                        const double denominator = d.normal.dot(ray);
                        if (std::abs(denominator) < 1e-12)
                            continue;
                        const double depth = d.normal.dot(d.origin) / denominator;
                        if (depth <= 0 || depth >= nearest)
                            continue;
                        const Eigen::Vector3d m =
                            util::SE3::transformPoint(d.markerFromCamera, ray * depth);
                        const double half = 0.5 * d.total;
                        const double u = m.x() / d.cell + half, v = m.y() / d.cell + half;
                        if (u < 0 || v < 0 || u >= d.total || v >= d.total)
                            continue;
                        nearest = depth;
                        value = d.pixels[static_cast<std::size_t>(static_cast<int>(v) * d.total +
                                                                  static_cast<int>(u))];
                    }
                    sum += value;
                }
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::lround(sum / (s * s)));
        }
    return image;
}

}  // namespace test_support

#endif
