#include "odometry/filter/feature_texture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tracker/frames/frame_set.hpp"
#include "util/bitmap.hpp"

namespace odometry {

namespace {

// A patch this many noise floors strong counts as fully textured: its view
// is measured with the visual update's own deviation.
constexpr double kTextureReference = 64.0;
// Largest factor: a patch of pure noise is still a (very loose) measurement.
constexpr double kMaxTextureFactor = 64.0;
// Spacing (pixels) of the noise estimate's samples in both directions.
constexpr int kNoiseStride = 4;
// The mask's response to white noise of deviation s has deviation 6 s
// (the square root of the sum of its squared weights, 36); the median of a
// normal's magnitude is 0.6745 of its deviation.
constexpr double kMedianToNoise = 1.0 / (6.0 * 0.6744897501960817);
// Largest magnitude of the mask's response on 8-bit pixels.
constexpr int kMaxResponse = 16 * 255;

int maskResponse(const cv::Mat& g, int x, int y) {
    const std::uint8_t* above = g.ptr<std::uint8_t>(y - 1);
    const std::uint8_t* row = g.ptr<std::uint8_t>(y);
    const std::uint8_t* below = g.ptr<std::uint8_t>(y + 1);
    return above[x - 1] - 2 * above[x] + above[x + 1] - 2 * row[x - 1] + 4 * row[x] -
           2 * row[x + 1] + below[x - 1] - 2 * below[x] + below[x + 1];
}

double estimateNoise(const cv::Mat& gray, std::vector<int>& histogram) {
    if (gray.type() != CV_8UC1 || gray.rows < 3 || gray.cols < 3)
        return 0.0;
    histogram.assign(kMaxResponse + 1, 0);
    int count = 0;
    for (int y = 1; y + 1 < gray.rows; y += kNoiseStride) {
        for (int x = 1; x + 1 < gray.cols; x += kNoiseStride) {
            ++histogram[static_cast<std::size_t>(std::abs(maskResponse(gray, x, y)))];
            ++count;
        }
    }
    // The lower median of the magnitudes.
    const int half = (count + 1) / 2;
    int seen = 0;
    for (int value = 0; value <= kMaxResponse; ++value) {
        seen += histogram[static_cast<std::size_t>(value)];
        if (seen >= half)
            return value * kMedianToNoise;
    }
    return 0.0;
}

}  // namespace

double estimateImageNoise(const cv::Mat& gray) {
    std::vector<int> histogram;
    return estimateNoise(gray, histogram);
}

double patchStrength(const cv::Mat& gray, float x, float y, int halfWindow) {
    if (gray.type() != CV_8UC1 || !std::isfinite(x) || !std::isfinite(y))
        return -1.0;
    const int cx = static_cast<int>(std::lround(x));
    const int cy = static_cast<int>(std::lround(y));
    const int x0 = std::max(1, cx - halfWindow), x1 = std::min(gray.cols - 2, cx + halfWindow);
    const int y0 = std::max(1, cy - halfWindow), y1 = std::min(gray.rows - 2, cy + halfWindow);
    if (x0 > x1 || y0 > y1)
        return -1.0;
    double xx = 0, xy = 0, yy = 0;
    for (int v = y0; v <= y1; ++v) {
        const std::uint8_t* above = gray.ptr<std::uint8_t>(v - 1);
        const std::uint8_t* row = gray.ptr<std::uint8_t>(v);
        const std::uint8_t* below = gray.ptr<std::uint8_t>(v + 1);
        for (int u = x0; u <= x1; ++u) {
            const double gx = 0.5 * (row[u + 1] - row[u - 1]);
            const double gy = 0.5 * (below[u] - above[u]);
            xx += gx * gx;
            xy += gx * gy;
            yy += gy * gy;
        }
    }
    const double n = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
    xx /= n;
    xy /= n;
    yy /= n;
    return 0.5 * (xx + yy - std::sqrt((xx - yy) * (xx - yy) + 4.0 * xy * xy));
}

double textureNoiseFactor(double strength, double noise) {
    const double floor = 0.5 * noise * noise;
    if (!(floor > 0.0))
        return 1.0;
    if (!(strength > 0.0))
        return kMaxTextureFactor;
    return std::clamp(std::sqrt(kTextureReference * floor / strength), 1.0, kMaxTextureFactor);
}

void TextureWeights::beginFrame(std::size_t cameraCount) {
    noise.assign(cameraCount, -1.0);
}

double TextureWeights::factor(const std::vector<tracker::Frame*>& frames, int camera, float x,
                              float y) {
    if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size() ||
        static_cast<std::size_t>(camera) >= noise.size())
        return 1.0;
    const tracker::Frame* frame = frames[static_cast<std::size_t>(camera)];
    if (!frame || !frame->image)
        return 1.0;
    const cv::Mat& gray = frame->image->getMat();
    if (gray.type() != CV_8UC1)
        return 1.0;
    double& n = noise[static_cast<std::size_t>(camera)];
    if (n < 0.0)
        n = estimateNoise(gray, histogram);
    if (!(n > 0.0))
        return 1.0;
    return textureNoiseFactor(patchStrength(gray, x, y, halfWindow), n);
}

}  // namespace odometry
