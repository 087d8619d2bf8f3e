/*
 * Maps the name of an image type to the engine's ColorFormat by an exact, case-sensitive search in
 * a small fixed table.
 */
#include "wrappers/oak/src/plugin/color_format.hpp"

#include "util/error.hpp"
#include "util/warning.hpp"

namespace tavirel {
namespace daiPlugin {

ColorFormat colorFormatOfTypeName(const std::string& name) {
    struct Entry {
        const char* name;
        ColorFormat format;
    };
    static const Entry kTable[] = {
        {"RAW8", ColorFormat::GRAY},    {"GRAY8", ColorFormat::GRAY},
        {"RAW16", ColorFormat::GRAY16}, {"RGB888p", ColorFormat::RGB},
        {"BGR888p", ColorFormat::BGR},  {"NV12", ColorFormat::GRAY},  // its luminance plane
        {"NONE", ColorFormat::NONE},
    };
    // "NONE" is an entry like the others and returns normally; only a name missing from the table
    // falls through to the error.
    for (const Entry& entry : kTable) {
        if (name == entry.name)
            return entry.format;
    }
    // The warning carries the name, which the error text below leaves out.
    util::warn("Unsupported image format %s", name.c_str());
    util::throwHostError("Cannot convert image to Tavirel format");
}

}  // namespace daiPlugin
}  // namespace tavirel
