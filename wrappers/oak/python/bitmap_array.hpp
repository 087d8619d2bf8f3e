#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_BITMAP_ARRAY_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_BITMAP_ARRAY_HPP

// The module's one conversion of images to NumPy.

#include <pybind11/numpy.h>

#include "tavirel/bitmap.hpp"

namespace tavirel {
namespace python {

// A copy of the pixels: (height, width) for GRAY (uint8) and GRAY16
// (uint16), (height, width, channels) uint8 for RGB and RGBA, rows read as
// tightly packed. Other formats fail with "Unsupported color format: N"
// (printed as "Tavirel ERROR: …" and raised as RuntimeError).
pybind11::array bitmapToArray(const Bitmap& bitmap);

}  // namespace python
}  // namespace tavirel

#endif
