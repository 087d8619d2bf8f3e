#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_IMAGE_MESSAGE_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_IMAGE_MESSAGE_HPP

// What a device session reads from DepthAI messages: times, pixel views and
// colour formats. Python calls: use with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavirel/bitmap.hpp"
#include "wrappers/oak/src/plugin/color_format.hpp"

namespace tavirel {
namespace daiPlugin {

// The device time of any message, seconds.
double messageTime(const pybind11::handle& message);
// The middle of an image message's exposure: its time minus half the exposure.
double frameTime(const pybind11::handle& message);

// The colour format of an image message by its type's name (color_format.hpp).
ColorFormat colorFormatOf(const pybind11::handle& message);

// The pixel bytes of an image message: a view of its own buffer when that is
// contiguous, else a contiguous copy that `holder` keeps. Elements wider than
// a byte are viewed as their bytes, never converted.
struct ImageView {
    pybind11::object holder;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
ImageView imageView(const pybind11::handle& message);

// Refuses ("unexpected dimensions in <name> image") a message of another size.
void checkDimensions(const pybind11::handle& message, const char* name, int width, int height);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
