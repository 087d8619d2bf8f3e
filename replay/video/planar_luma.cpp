#include "replay/video/planar_luma.hpp"

namespace replay {

namespace {

struct PlanarFormat {
    const char* name;
    int chromaShiftX;  // chroma width is the width divided by 2^shift, rounded up
    int chromaShiftY;
    bool fullRange;  // the "j" (JPEG) formats are full range whatever the stream says
};

const PlanarFormat kPlanarFormats[] = {
    {"yuv420p", 1, 1, false}, {"yuvj420p", 1, 1, true}, {"yuv422p", 1, 0, false},
    {"yuvj422p", 1, 0, true}, {"yuv444p", 0, 0, false}, {"yuvj444p", 0, 0, true},
};

std::size_t shiftRoundingUp(int size, int shift) {
    return static_cast<std::size_t>((size + (1 << shift) - 1) >> shift);
}

}  // namespace

bool planarLumaLayout(const std::string& pixelFormat, const std::string& colorRange, int width,
                      int height, PlanarLumaLayout& layout) {
    for (const PlanarFormat& format : kPlanarFormats) {
        if (pixelFormat != format.name)
            continue;
        layout.lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        layout.chromaBytes = 2 * shiftRoundingUp(width, format.chromaShiftX) *
                             shiftRoundingUp(height, format.chromaShiftY);
        layout.limitedRange = !format.fullRange && colorRange != "pc";
        return true;
    }
    return false;
}

void stretchLimitedRangeLuma(cv::Mat& luma) {
    // No y gives an exact half, and the nearest come within 1/146 of one:
    // far more than the float arithmetic of convertTo can move, so its
    // rounding matches the exact formula for every value.
    constexpr double kScale = 255.0 / 219.0;
    luma.convertTo(luma, CV_8U, kScale, -16.0 * kScale);
}

}  // namespace replay
