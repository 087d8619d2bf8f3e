#ifndef TAVIREL_TRACKER_OVERLAP_RECT_HPP
#define TAVIREL_TRACKER_OVERLAP_RECT_HPP

// Which part of one camera's image another camera also sees: a pixel carried
// from a source frame into a target frame with the scene at a given distance
// (or at infinity), and the rectangle of the target image that the source
// image covers, bounded by probing the midpoints of the source borders.

#include <cstdint>

#include <Eigen/Core>

namespace tracker {

class Frame;

// A rectangle in the target camera's image (pixels) that the source camera
// also sees.
struct OverlapRect {
    std::uint64_t sourceIndex = 0;
    std::uint64_t targetIndex = 0;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

// Carries `pixel` of the source frame into the target frame, with the scene
// at `distance` along the ray (negative: at infinity). `out` is (+inf, +inf)
// unless a projection was made. True when the result lies in the target image.
// Uses the frames' cameras, camera image sizes and IMU-to-camera transforms
// (the frames' configuration entries must be set); a frame without a camera
// gives false.
bool projectPixelToFrame(const Eigen::Vector2d& pixel, Eigen::Vector2d& out, const Frame& source,
                         const Frame& target, float distance);

// Bounds the part of the target image that the source image covers. The
// rectangle starts as the whole target image; each border midpoint of the
// source that lands inside the target moves one edge. True when at least one
// probe landed.
bool computeOverlapRect(std::uint64_t sourceIndex, std::uint64_t targetIndex, const Frame& source,
                        const Frame& target, OverlapRect& rect, float distance);

}  // namespace tracker

#endif
