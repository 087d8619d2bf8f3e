#ifndef TAVIREL_RECORDER_COLOR_FORMAT_NAMES_HPP
#define TAVIREL_RECORDER_COLOR_FORMAT_NAMES_HPP

// The names under which recordings store colour formats ("colorFormat" of a
// frames line's camera objects). Pure functions; any thread.

#include <string>

#include "tavirel/bitmap.hpp"

namespace recorder {

// "none", "gray", "rgb", "rgba" (RGBA and RGBA_EXTERNAL), "gray16",
// "encoded_h264"; any other format is the engine error "Unsupported recorder
// color format N".
std::string colorFormatToString(tavirel::ColorFormat format);

// The inverse, exact and case-sensitive, with "rgba" read as RGB (the videos
// store such frames as RGB); any other name, "encoded_h264" included, is the
// engine error "Unsupported recorder color format NAME".
tavirel::ColorFormat colorFormatFromString(const std::string& name);

}  // namespace recorder

#endif
