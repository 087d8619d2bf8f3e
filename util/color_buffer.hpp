#ifndef TAVIREL_UTIL_COLOR_BUFFER_HPP
#define TAVIREL_UTIL_COLOR_BUFFER_HPP

// Per-point colours of a point cloud: one grey byte or three RGB bytes per
// point, packed. The first colour pushed after construction or `clear` fixes
// the channel count; callers push colours of one kind only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

struct ColorBuffer {
    int channels = 0;  // 0 until a colour is pushed, then 1 (grey) or 3 (RGB)
    std::vector<std::uint8_t> bytes;

    // Keeps the low 8 bits of `gray`.
    void pushGray(int gray);
    void pushRgb(const std::uint8_t* rgb);
    // Each component times 255, truncated toward zero and clamped to 0..255.
    void pushRgbFloat(const float* rgb);
    void clear();

    bool empty() const;
    std::size_t size() const;

    // Colour i as three floats in 0..1; a grey colour gives three equal values.
    // A colour beyond the buffer is std::out_of_range "invalid vector subscript".
    std::array<float, 3> getRgbFloat(std::size_t i) const;
    // Copies colour i to `out`, replicating a grey byte; with no channels
    // `out` is left untouched.
    void getRGB24(std::uint8_t* out, std::size_t i) const;
};

}  // namespace util

#endif
