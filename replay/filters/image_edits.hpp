#ifndef TAVIREL_REPLAY_FILTERS_IMAGE_EDITS_HPP
#define TAVIREL_REPLAY_FILTERS_IMAGE_EDITS_HPP

// Pixel edits of the input filters. Each returns a new bitmap and leaves its
// input alone: decoded bitmaps may be shared (preloaded videos, the engine).

#include <map>
#include <memory>

#include "util/bitmap.hpp"

namespace replay {

// Pixel values times `factor`, same pixel type, saturating.
std::shared_ptr<util::Bitmap> scaledImage(const util::Bitmap& image, float factor);

// Every image of the map replaced by its scaled copy.
void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor);

// One 8-bit grey channel: the image itself when it already is one, else a
// new bitmap (three channels read as blue-green-red, four as
// blue-green-red-alpha, 16-bit values divided by 256).
std::shared_ptr<util::Bitmap> greyImage(const std::shared_ptr<util::Bitmap>& image);

}  // namespace replay

#endif
