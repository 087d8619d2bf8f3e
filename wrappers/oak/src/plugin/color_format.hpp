#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_COLOR_FORMAT_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_COLOR_FORMAT_HPP

// The engine's colour format of a DepthAI image type.

#include <string>

#include "tavirel/bitmap.hpp"

namespace tavirel {
namespace daiPlugin {

// By the type's name ("RAW8", "GRAY8", "RAW16", "RGB888p", "BGR888p", "NV12",
// "NONE"; NV12 gives its leading luminance plane); any other is refused
// (host error) after a warning naming it.
ColorFormat colorFormatOfTypeName(const std::string& typeName);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
