#ifndef TAVIREL_SLAM_DESCRIPTORS_ORB_FEATURES_HPP
#define TAVIREL_SLAM_DESCRIPTORS_ORB_FEATURES_HPP

// The pieces of our own ORB key points, each a pure function: the per-level
// key-point budgets and corner spacing, the border a 31 x 31 patch needs, the
// intensity-centroid orientation and the rotated binary tests of the
// descriptor. The detector (orb_detector.cpp) strings them together.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace slam {
namespace orb {

constexpr int kHalfPatch = 15;
// Corners whose rounded pixel is closer to the border than this are dropped:
// the rotated tests reach up to 13 · √2 pixels, the orientation 15.
constexpr int kBorder = 19;
constexpr int kTests = 256;
constexpr int kDescriptorBytes = kTests / 8;

// Per test: first point x, y, second point x, y.
extern const int kSamplingPattern[kTests * 4];

// umax[v]: half-width of row v of the circular patch of radius 15, made
// symmetric so that rows and columns agree.
using Umax = std::array<int, kHalfPatch + 1>;
Umax umaxTable();

// Key points per level: in proportion to level area, with level 0 taking
// what the others leave of `maxKeyPoints`.
std::vector<int> levelBudgets(const std::vector<cv::Size>& levelSizes, int maxKeyPoints);

// Smallest distance (pixels) between corners of a level of `rows` rows.
int levelMinDistance(int rows, float relativeMinDistance);

// Whether a corner at (x, y) of a `columns` × `rows` level keeps its patch
// inside the level.
bool keepsCorner(float x, float y, int columns, int rows);

// Orientation (degrees, [0, 360)) of the patch around (cx, cy) of an 8-bit
// grey level: the direction of its intensity centroid.
float intensityCentroidAngle(const cv::Mat& level, int cx, int cy, const Umax& umax);

// The 32 descriptor bytes of the patch around (cx, cy) of the blurred level,
// the tests rotated by `angle` degrees: bit k of byte j is set when the first
// point of test 8j + k is darker than its second.
void computeDescriptor(const cv::Mat& blurred, int cx, int cy, float angle,
                       std::uint8_t out[kDescriptorBytes]);

}  // namespace orb
}  // namespace slam

#endif
