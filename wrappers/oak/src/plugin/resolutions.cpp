/*
 * Resolution names are matched against two constant tables, one for colour and one for mono,
 * through one shared search. The frame size for a configuration starts from that result and may be
 * reduced, while preview sizes depend on the mono height alone. A name absent from its table
 * raises a host error instead of falling back to a default.
 */
#include "wrappers/oak/src/plugin/resolutions.hpp"

#include "util/error.hpp"
#include "util/warning.hpp"

namespace tavirel {
namespace daiPlugin {
namespace {

struct NamedResolution {
    const char* name;
    int width;
    int height;
    const char* valueName;
};

const NamedResolution kColorResolutions[] = {
    {"4K", 3840, 2160, "THE_4_K"},       {"1080p", 1920, 1080, "THE_1080_P"},
    {"1200p", 1920, 1200, "THE_1200_P"}, {"720p", 1280, 720, "THE_720_P"},
    {"800p", 1280, 800, "THE_800_P"},
};

const NamedResolution kMonoResolutions[] = {
    {"1200p", 1920, 1200, "THE_1200_P"},
    {"800p", 1280, 800, "THE_800_P"},
    {"400p", 640, 400, "THE_400_P"},
};

// The match is exact and case-sensitive, so "1080p" succeeds for colour but fails for mono, whose
// table lacks it.
template <std::size_t N>
SensorResolution lookUp(const NamedResolution (&table)[N], const std::string& name,
                        const char* kind) {
    for (const auto& entry : table) {
        if (name == entry.name)
            return {{entry.width, entry.height}, entry.valueName};
    }
    util::throwHostError("invalid or unsupported %s input resolution %s", kind, name.c_str());
}

}  // namespace

SensorResolution colorResolution(const std::string& name) {
    return lookUp(kColorResolutions, name, "color");
}

SensorResolution monoResolution(const std::string& name) {
    return lookUp(kMonoResolutions, name, "mono");
}

ColorSelection selectColorResolution(int monoHeight, const std::string& name) {
    ColorSelection selection;
    // Looked up first, so a bad name fails before the height is considered.
    selection.resolution = colorResolution(name);
    switch (monoHeight) {
        case 400:
            selection.preview = {640, 360};
            break;
        case 800:
            selection.preview = {1280, 720};
            break;
        case 1200:
            selection.preview = {1920, 1200};
            break;
        default:
            util::warn("unsuitable mono height %d", monoHeight);
            util::throwHostError("cannot find suitable color resolution");
    }
    return selection;
}

Size getFrameSize(const Configuration& c) {
    if (!c.useColorStereoCameras)
        return monoResolution(c.inputResolution).size;
    Size size = colorResolution(c.inputResolution).size;
    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    // This matters only under forceUnrectified, as stereo otherwise already counts as rectified.
    // For example, 1080p with useStereo, forceUnrectified and useColor still becomes 1280x800.
    const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    if (size.height > 800 && (rectified || depth))
        size = {1280, 800};
    return size;
}

// n is the script's divisor, so it must not be zero; n = 3 forwards frames 0, 3, 6.
std::string frameSkipScript(int n) {
    return "counter = 0\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
           std::to_string(n) +
           " == 0: node.io['out'].send(frame)\n"
           "    counter = counter + 1\n";
}

}  // namespace daiPlugin
}  // namespace tavirel
