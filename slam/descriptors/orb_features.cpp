/*
 * Shares out, orients and describes key points on image levels, keeping no state between calls.
 * The half-widths from umaxTable bound the disc that intensityCentroidAngle sums over, and the
 * angle it returns, in degrees, is what computeDescriptor turns its tests by. Both read pixels by
 * offset from the centre without range checks, so a corner has to pass keepsCorner for that level
 * first.
 */
#include "slam/descriptors/orb_features.hpp"

#include <cmath>

namespace slam {
namespace orb {

Umax umaxTable() {
    Umax umax{};
    constexpr int r2 = kHalfPatch * kHalfPatch;
    constexpr int vmax = 11;  // floor(15 · √2 / 2 + 1)
    for (int v = 0; v <= vmax; ++v)
        umax[v] = static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(r2 - v * v))));
    // The upper rows mirror the columns of the lower ones.
    for (int v = kHalfPatch, k = 0; v >= vmax; --v) {
        // Skips to the last row of a run of equal widths, so that columns become rows: widths 15,
        // 15, 15, 15, 14 at rows 0 to 4 give umax[15] = 3, and the next run gives umax[14] = 6.
        while (umax[k] == umax[k + 1])
            ++k;
        umax[v] = k;
        ++k;
    }
    return umax;
}

std::vector<int> levelBudgets(const std::vector<cv::Size>& levelSizes, int maxKeyPoints) {
    std::vector<int> budgets(levelSizes.size(), 0);
    if (levelSizes.empty())
        return budgets;
    long long area = 0;
    for (const cv::Size& s : levelSizes)
        area += static_cast<long long>(s.width) * s.height;
    const float perPixel = static_cast<float>(maxKeyPoints) / static_cast<float>(area);
    int others = 0;
    // The index is unsigned, so the loop stops at 1 and the empty case has to return earlier.
    // Fractions cut off here go to level 0: 1001 points over 100 × 100 and 50 × 50 give 801 and
    // 200.
    for (std::size_t l = levelSizes.size() - 1; l >= 1; --l) {
        budgets[l] = static_cast<int>(static_cast<float>(levelSizes[l].width) * perPixel *
                                      static_cast<float>(levelSizes[l].height));
        others += budgets[l];
    }
    budgets[0] = maxKeyPoints - others;
    return budgets;
}

int levelMinDistance(int rows, float relativeMinDistance) {
    const int d = static_cast<int>(static_cast<float>(rows) * relativeMinDistance + 0.5f);
    return d > 2 ? d : 2;
}

bool keepsCorner(float x, float y, int columns, int rows) {
    const int cx = static_cast<int>(x + 0.5f);
    const int cy = static_cast<int>(y + 0.5f);
    // On 640 columns this keeps 19 to 620; a side below 39 pixels keeps nothing.
    return cx >= kBorder && cx < columns - kBorder && cy >= kBorder && cy < rows - kBorder;
}

float intensityCentroidAngle(const cv::Mat& level, int cx, int cy, const Umax& umax) {
    const std::uint8_t* centre = level.ptr<std::uint8_t>(cy) + cx;
    const int step = static_cast<int>(level.step1());
    int m10 = 0;
    int m01 = 0;
    // Row 0 has no mirror row and adds nothing to m01, so it is summed apart.
    for (int u = -kHalfPatch; u <= kHalfPatch; ++u)
        m10 += u * centre[u];
    for (int v = 1; v <= kHalfPatch; ++v) {
        int sum = 0;         // Σ u · (below + above)
        int difference = 0;  // Σ (below − above)
        const int d = umax[v];
        for (int u = -d; u <= d; ++u) {
            const int below = centre[u + v * step];
            const int above = centre[u - v * step];
            sum += u * (below + above);
            difference += below - above;
        }
        m10 += sum;
        m01 += v * difference;
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

void computeDescriptor(const cv::Mat& blurred, int cx, int cy, float angle,
                       std::uint8_t out[kDescriptorBytes]) {
    const float radians = angle * static_cast<float>(CV_PI / 180.0);
    const float c = static_cast<float>(std::cos(radians));
    const float s = static_cast<float>(std::sin(radians));
    const std::uint8_t* centre = blurred.ptr<std::uint8_t>(cy) + cx;
    const int step = static_cast<int>(blurred.step1());
    // Offsets of the 512 rotated points into the image, rounded to the
    // nearest pixel.
    int offsets[kTests * 2];
    for (int i = 0; i < kTests * 2; ++i) {
        const float px = static_cast<float>(kSamplingPattern[2 * i]);
        const float py = static_cast<float>(kSamplingPattern[2 * i + 1]);
        // At 90° the pattern point (10, 0) lands on column 0, row 10.
        const int column = cvRound(px * c - py * s);
        const int row = cvRound(px * s + py * c);
        offsets[i] = row * step + column;
    }
    for (int j = 0; j < kDescriptorBytes; ++j) {
        std::uint8_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            const int test = 8 * j + k;
            // Equal pixels leave the bit clear. Test 10 compares offsets 20 and 21 and sets bit 2
            // of byte 1.
            if (centre[offsets[2 * test]] < centre[offsets[2 * test + 1]])
                byte |= static_cast<std::uint8_t>(1u << k);
        }
        out[j] = byte;
    }
}

}  // namespace orb
}  // namespace slam
