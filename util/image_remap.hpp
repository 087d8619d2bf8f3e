#ifndef TAVIREL_UTIL_IMAGE_REMAP_HPP
#define TAVIREL_UTIL_IMAGE_REMAP_HPP

// Resamples 8-bit images through a precomputed table: for every destination
// pixel, the upper-left source sample and four bilinear weights (summing to
// 255). An expensive mapping (unprojection and projection through camera
// models) is evaluated once per camera setup, then applied to every frame with
// integer arithmetic.
//
// Owned by its user (undistorter, mapper); build and apply from one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include "util/check_ids.hpp"

namespace util {

class ImageRemap {
public:
    // Source position of a destination pixel.
    struct Point {
        float x;
        float y;
    };

    // Destination pixel (x, y) -> source position.
    using Mapping = std::function<Point(int x, int y)>;

    // One destination pixel. x0 == kInvalid marks a pixel without source.
    struct Entry {
        std::uint16_t x0;
        std::uint16_t y0;
        std::uint8_t w00;
        std::uint8_t w10;
        std::uint8_t w01;
        std::uint8_t w11;
    };
    static constexpr std::uint16_t kInvalid = 0xFFFF;

    // A remap with its table built. Source sizes beyond 65536 pixels fail
    // (source columns and rows are stored in 16 bits).
    static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight,
                                              int destinationWidth, int destinationHeight,
                                              const Mapping& mapping);

    // Rebuilds the table: the mapping is evaluated once per destination pixel,
    // row by row.
    virtual void build(int sourceWidth, int sourceHeight, int destinationWidth,
                       int destinationHeight, const Mapping& mapping) = 0;

    virtual ~ImageRemap();

    // Resamples one image of tightly packed rows (channels * bytesPerChannel
    // bytes per pixel, 1 to 4, else "unsupported bytes per pixel"). Nearest
    // sampling copies the bytes of the upper-left source pixel; bilinear
    // sampling (one byte per channel only) weighs the four neighbours. Pixels
    // without source become 0. When `validMask` is given it receives 1 or 0 per
    // destination pixel. The caller provides images of the table's sizes.
    virtual void apply(const std::uint8_t* source, int channels, int bytesPerChannel, bool bilinear,
                       std::uint8_t* destination, std::uint8_t* validMask) const = 0;

    // The table, one entry per destination pixel, index x + y * destination width.
    virtual const std::vector<Entry>& table() const = 0;
};

}  // namespace util

#endif
