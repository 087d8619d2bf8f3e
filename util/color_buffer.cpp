/*
 * Packs colours one after another in a byte vector, so that colour i starts at byte i * channels.
 * Each push sets the channel count only while it is 0 and then appends without checking it, so
 * mixed kinds would shift every later offset. Both getters read through getRGB24, which holds the
 * range check.
 */
#include "util/color_buffer.hpp"

#include "util/error.hpp"

namespace util {

void ColorBuffer::pushGray(int gray) {
    if (channels == 0)
        channels = 1;
    bytes.push_back(static_cast<std::uint8_t>(gray & 0xff));
}

void ColorBuffer::pushRgb(const std::uint8_t* rgb) {
    if (channels == 0)
        channels = 3;
    bytes.insert(bytes.end(), rgb, rgb + 3);
}

void ColorBuffer::pushRgbFloat(const float* rgb) {
    if (channels == 0)
        channels = 3;
    for (int c = 0; c < 3; ++c) {
        // Clamped before the cast so that large values and NaN never overflow it.
        const float scaled = rgb[c] * 255.0f;
        // NaN fails both comparisons and becomes 0; 0.5 scales to 127.5 and is stored as 127.
        const int value = scaled >= 255.0f ? 255 : (scaled > 0.0f ? static_cast<int>(scaled) : 0);
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
}

void ColorBuffer::clear() {
    bytes.clear();
    channels = 0;
}

bool ColorBuffer::empty() const {
    return channels == 0 || bytes.size() < static_cast<std::size_t>(channels);
}

std::size_t ColorBuffer::size() const {
    return channels == 0 ? 0 : bytes.size() / static_cast<std::size_t>(channels);
}

std::array<float, 3> ColorBuffer::getRgbFloat(std::size_t i) const {
    std::uint8_t rgb[3];
    // getRGB24 returns without writing when there are no channels, which would leave `rgb`
    // uninitialised here.
    if (channels == 0)
        throwOutOfRange(kVectorSubscriptMessage);
    getRGB24(rgb, i);
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
}

void ColorBuffer::getRGB24(std::uint8_t* out, std::size_t i) const {
    const std::size_t n = static_cast<std::size_t>(channels);
    if (n == 0)
        return;
    const std::size_t first = i * n;
    // With 6 RGB bytes, i = 1 ends exactly at 6 and passes; i = 2 throws.
    if (first + n > bytes.size())
        throwOutOfRange(kVectorSubscriptMessage);
    if (n == 1) {
        out[0] = out[1] = out[2] = bytes[first];
    } else {
        for (std::size_t c = 0; c < n; ++c)
            out[c] = bytes[first + c];
    }
}

}  // namespace util
