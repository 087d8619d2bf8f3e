#ifndef TAVIREL_TRACKER_MASK_RECT_HPP
#define TAVIREL_TRACKER_MASK_RECT_HPP

// An image region in which no observation is kept.

#include <cstdint>

namespace tracker {

// Pixels, all four sides inclusive, in the image of tracker frame `cameraIndex`.
struct MaskRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t cameraIndex = 0;
};

}  // namespace tracker

#endif
