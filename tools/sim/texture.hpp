#ifndef TAVIREL_TOOLS_SIM_TEXTURE_HPP
#define TAVIREL_TOOLS_SIM_TEXTURE_HPP

// A photograph with its mip levels and the filtered lookups the scene shades
// with. Levels halve by area averaging (a box filter), which keeps more of the
// fine detail at a distance than a Gaussian pyramid; lookups clamp at the
// photograph's edges (a cell shows one photograph, never a mirrored repeat).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace sim {

struct Texture {
    struct Level {
        cv::Mat grey;  // CV_8UC1
        cv::Mat rgb;   // CV_8UC3, red first
        // This level's size over the base size, per axis.
        double scaleX = 1.0;
        double scaleY = 1.0;
    };
    std::vector<Level> levels;

    int width() const { return levels.front().grey.cols; }
    int height() const { return levels.front().grey.rows; }
};

// Reads the image and builds its levels down to 8 pixels; throws with the path
// when it cannot be read.
Texture loadTexture(const std::string& path);

// log2 accurate to about 0.009, continuous and increasing: enough to choose
// mip levels, and much cheaper than std::log2 in the per-pixel path.
inline double fastLog2(double x) {
    int exponent = 0;
    const double m = 2.0 * std::frexp(x, &exponent);  // m in [1, 2)
    // Quadratic through (1, 0), (1.5, log2 1.5), (2, 1).
    const double u = m - 1.0;
    return (exponent - 1) + u * (1.3399 - 0.3399 * u);
}

inline int clampIndex(int i, int n) {
    return std::min(std::max(i, 0), n - 1);
}

// Bilinear sample at texel coordinates (x, y) of the base level, texel centres
// at half-integers.
template <int Channels>
void sampleLevel(const Texture::Level& level, double x, double y, float* out) {
    const cv::Mat& image = Channels == 1 ? level.grey : level.rgb;
    const double lx = x * level.scaleX - 0.5, ly = y * level.scaleY - 0.5;
    const double fx = std::floor(lx), fy = std::floor(ly);
    const float ax = static_cast<float>(lx - fx), ay = static_cast<float>(ly - fy);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const int x0 = clampIndex(ix, image.cols), x1 = clampIndex(ix + 1, image.cols);
    const int y0 = clampIndex(iy, image.rows), y1 = clampIndex(iy + 1, image.rows);
    const std::uint8_t* r0 = image.ptr<std::uint8_t>(y0);
    const std::uint8_t* r1 = image.ptr<std::uint8_t>(y1);
    for (int c = 0; c < Channels; ++c) {
        const float top =
            r0[x0 * Channels + c] + ax * (r0[x1 * Channels + c] - r0[x0 * Channels + c]);
        const float bottom =
            r1[x0 * Channels + c] + ax * (r1[x1 * Channels + c] - r1[x0 * Channels + c]);
        out[c] = top + ay * (bottom - top);
    }
}

// Trilinear sample: blends the two mip levels around `lod` (log2 of base
// texels per pixel).
template <int Channels>
void sampleTexture(const Texture& texture, double x, double y, double lod, float* out) {
    const int last = static_cast<int>(texture.levels.size()) - 1;
    if (lod <= 0.0) {
        sampleLevel<Channels>(texture.levels[0], x, y, out);
        return;
    }
    const int l0 = std::min(static_cast<int>(lod), last);
    if (l0 >= last) {
        sampleLevel<Channels>(texture.levels[last], x, y, out);
        return;
    }
    const float w = static_cast<float>(lod - l0);
    float a[Channels], b[Channels];
    sampleLevel<Channels>(texture.levels[l0], x, y, a);
    sampleLevel<Channels>(texture.levels[l0 + 1], x, y, b);
    for (int c = 0; c < Channels; ++c)
        out[c] = a[c] + w * (b[c] - a[c]);
}

}  // namespace sim

#endif
