/*
 * Builds two multi-line USB warnings, each framed by the same rule and naming the config setting
 * that turns it off; the caller gets a new string and does the printing.
 */
#include "wrappers/oak/src/plugin/usb_speed.hpp"

namespace tavirel {
namespace daiPlugin {
namespace {

// Built during static initialization, so neither function may be called from another source file's
// static initializers.
const std::string kRule(76, '#');

}  // namespace

std::string unknownUsbSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + kRule +
           "\n"
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
           kRule + "\n";
}

// The name is inserted as given, between single quotes.
std::string lowUsbSpeedText(const std::string& speedName) {
    return "LOW USB SPEED!\n\n" + kRule + "\nYour USB connection speed '" + speedName +
           "' is lower than required.\n"
           "Please check that you have connected the device to an USB 3 port with an\n"
           "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
           "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
           kRule + "\n";
}

}  // namespace daiPlugin
}  // namespace tavirel
