/*
 * Maps colour formats to names and back with two independent lookups, which do not always
 * round-trip: RGBA becomes "rgba", which reads back as RGB and is then written as "rgb".
 */
#include "recorder/color_format_names.hpp"

#include "util/error.hpp"

namespace recorder {

using tavirel::ColorFormat;

std::string colorFormatToString(ColorFormat format) {
    switch (format) {
        case ColorFormat::NONE:
            return "none";
        case ColorFormat::GRAY:
            return "gray";
        case ColorFormat::RGB:
            return "rgb";
        case ColorFormat::RGBA:
        case ColorFormat::RGBA_EXTERNAL:
            return "rgba";
        case ColorFormat::GRAY16:
            return "gray16";
        case ColorFormat::ENCODED_H264:
            return "encoded_h264";
        default:
            util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
    }
}

// Nothing is returned after the final call, so throwError must not come back; the default branch
// of colorFormatToString relies on the same.
ColorFormat colorFormatFromString(const std::string& name) {
    if (name == "none")
        return ColorFormat::NONE;
    if (name == "gray")
        return ColorFormat::GRAY;
    if (name == "rgb" || name == "rgba")
        return ColorFormat::RGB;
    if (name == "gray16")
        return ColorFormat::GRAY16;
    util::throwError("Unsupported recorder color format %s", name.c_str());
}

}  // namespace recorder
