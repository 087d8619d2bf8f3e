#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_RESOLUTIONS_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_RESOLUTIONS_HPP

// Camera sensor resolutions by name and the frame sizes the engine receives.
// Pure lookups: the DepthAI enumeration values are fetched by their names
// (valueName) where the pipeline needs them.

#include <string>

#include "tavirel/dai_configuration.hpp"

namespace tavirel {
namespace daiPlugin {

struct Size {
    int width = 0;
    int height = 0;
};

struct SensorResolution {
    Size size;
    // Member of depthai.{Color,Mono}CameraProperties.SensorResolution.
    std::string valueName;
};

// Fail (host error) with "invalid or unsupported color/mono input resolution <name>".
SensorResolution colorResolution(const std::string& name);
SensorResolution monoResolution(const std::string& name);

// The colour sensor resolution of `name` and the preview size that goes with
// mono frames of that height (400, 800 or 1200); other heights warn and fail.
struct ColorSelection {
    SensorResolution resolution;
    Size preview;
};
ColorSelection selectColorResolution(int monoHeight, const std::string& name);

// The size of the camera frames the engine receives.
Size getFrameSize(const Configuration& configuration);

// The program of the key-frame Script nodes: forwards the first and then every
// nth frame of input "in" to output "out".
std::string frameSkipScript(int n);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
