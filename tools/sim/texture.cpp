/*
 * Reads a photograph through OpenCV into a chain of RGB and grey levels, each about half the size
 * of the one before.
 */
#include "tools/sim/texture.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace sim {

namespace {

constexpr int kMinLevelSize = 8;

}  // namespace

Texture loadTexture(const std::string& path) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty())
        util::throwError("could not read texture image %s", path.c_str());
    Texture texture;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const double baseWidth = rgb.cols, baseHeight = rgb.rows;
    while (true) {
        Texture::Level level;
        level.rgb = rgb;
        cv::cvtColor(rgb, level.grey, cv::COLOR_RGB2GRAY);
        level.scaleX = rgb.cols / baseWidth;
        level.scaleY = rgb.rows / baseHeight;
        texture.levels.push_back(level);
        // Both halved sides must keep 8 pixels: 100x40 gives 50x20 and 25x10, then stops because
        // 12x5 is too low.
        if (rgb.cols / 2 < kMinLevelSize || rgb.rows / 2 < kMinLevelSize)
            break;
        // A new Mat each pass, because the stored level shares its pixels with rgb.
        cv::Mat next;
        cv::resize(rgb, next, cv::Size(rgb.cols / 2, rgb.rows / 2), 0.0, 0.0, cv::INTER_AREA);
        rgb = next;
    }
    return texture;
}

}  // namespace sim
