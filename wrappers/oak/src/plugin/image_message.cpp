/*
 * Reads times, formats and pixels from DepthAI messages by calling their Python methods, whose
 * exceptions come through as C++ ones.
 */
#include "wrappers/oak/src/plugin/image_message.hpp"

#include <pybind11/numpy.h>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {

double messageTime(const py::handle& message) {
    return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
}

double frameTime(const py::handle& message) {
    const double exposure =
        message.attr("getExposureTime")().attr("total_seconds")().cast<double>();
    // The message time is taken as the end of the exposure: at 10.000 s with 10 ms of exposure the
    // result is 9.995 s.
    return messageTime(message) - 0.5 * exposure;
}

ColorFormat colorFormatOf(const py::handle& message) {
    return colorFormatOfTypeName(
        py::str(message.attr("getType")().attr("name")).cast<std::string>());
}

ImageView imageView(const py::handle& message) {
    // The bytes of the buffer as they are: an element-wise conversion to
    // 8 bits would cut 16-bit depth values down to their low byte.
    py::object data = message.attr("getData")();
    py::array array = py::array::ensure(data);
    if (!array)
        throw py::error_already_set();
    // A strided array has gaps between its elements, so it is packed before being read as one run
    // of bytes.
    if (!(array.flags() & py::array::c_style))
        array = py::module_::import("numpy").attr("ascontiguousarray")(array);
    ImageView view;
    view.size = static_cast<std::size_t>(array.nbytes());
    view.data = view.size ? static_cast<const std::uint8_t*>(array.data()) : nullptr;
    // Moving the handle leaves the Python array in place, so the pointer taken above stays valid
    // for as long as the holder lives.
    view.holder = std::move(array);
    return view;
}

void checkDimensions(const py::handle& message, const char* name, int width, int height) {
    if (message.attr("getWidth")().cast<int>() != width ||
        message.attr("getHeight")().cast<int>() != height)
        util::throwHostError("unexpected dimensions in %s image", name);
}

}  // namespace daiPlugin
}  // namespace tavirel
