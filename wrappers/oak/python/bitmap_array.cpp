#include "bitmap_array.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

struct ArrayLayout {
    int channels = 0;  // 0: two dimensions
    std::size_t bytesPerValue = 1;
    std::string format;
};

ArrayLayout layoutOf(ColorFormat colorFormat) {
    switch (colorFormat) {
        case ColorFormat::RGB:
            return {3, 1, py::format_descriptor<std::uint8_t>::format()};
        case ColorFormat::RGBA:
            return {4, 1, py::format_descriptor<std::uint8_t>::format()};
        case ColorFormat::GRAY:
            return {0, 1, py::format_descriptor<std::uint8_t>::format()};
        case ColorFormat::GRAY16:
            return {0, 2, py::format_descriptor<std::uint16_t>::format()};
        default:
            util::throwHostError("Unsupported color format: %d", static_cast<int>(colorFormat));
    }
}

}  // namespace

py::array bitmapToArray(const Bitmap& bitmap) {
    const ArrayLayout layout = layoutOf(bitmap.getColorFormat());
    const auto width = static_cast<py::ssize_t>(bitmap.getWidth());
    const auto height = static_cast<py::ssize_t>(bitmap.getHeight());
    const auto b = static_cast<py::ssize_t>(layout.bytesPerValue);
    std::vector<py::ssize_t> shape{height, width};
    std::vector<py::ssize_t> strides;
    if (layout.channels == 0) {
        strides = {width * b, b};
    } else {
        const py::ssize_t c = layout.channels;
        shape.push_back(c);
        strides = {width * c * b, c * b, b};
    }
    // An empty bitmap has no pixel pointer to describe; its array has no
    // elements either way.
    const void* data = width > 0 && height > 0 ? bitmap.getConstData() : nullptr;
    const py::buffer_info view(const_cast<void*>(data), b, layout.format,
                               static_cast<py::ssize_t>(shape.size()), shape, strides,
                               /*readonly=*/true);
    // Without a base object NumPy copies the described pixels into an array
    // that owns them, so the result outlives the bitmap.
    return py::array(view);
}

}  // namespace python
}  // namespace tavirel
