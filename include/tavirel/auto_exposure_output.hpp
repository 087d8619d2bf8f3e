#ifndef TAVIREL_AUTO_EXPOSURE_OUTPUT_HPP
#define TAVIREL_AUTO_EXPOSURE_OUTPUT_HPP

#include <cstdint>

namespace tavirel {

// What the auto-exposure controller asks of the camera, given to the host's
// auto-exposure callback on the thread that feeds frames.
struct AutoExposureOutput {
    // Brightness correction to apply, in grey levels, −255 to 255.
    int brightnessChange = 0;
    // Mean brightness measured on the frame, truncated.
    std::uint8_t brightness = 0;
    // Limits of the device, copied from the configuration (device units).
    int minExposureTime = 0;
    int maxExposureTime = 0;
    int minGain = 0;
    int maxGain = 0;
    // Time of the frame the decision was made on, seconds.
    double time = 0;
    // Tag of the input frame set, passed through.
    int tag = 0;
};

}  // namespace tavirel

#endif
