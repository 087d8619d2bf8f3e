#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_USB_SPEED_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_USB_SPEED_HPP

// The texts a device session prints about a device's USB link.

#include <string>

namespace tavirel {
namespace daiPlugin {

// For a device that reports no USB speed (PoE devices do so).
std::string unknownUsbSpeedText();
// For a link slower than USB 3 ("SUPER"); `speedName` is the reported speed.
std::string lowUsbSpeedText(const std::string& speedName);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
