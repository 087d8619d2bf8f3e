#ifndef TAVIREL_UTIL_AUTO_EXPOSURE_HPP
#define TAVIREL_UTIL_AUTO_EXPOSURE_HPP

// Camera exposure control for the benefit of visual tracking. The API layer
// owns one and feeds it the first suitable camera image of every frame set, on
// the thread that feeds frames; the callback runs on that thread. The
// controller measures the mean brightness of a sparse pixel grid and runs a
// proportional-integral step towards the target brightness; while the
// brightness is outside the tolerance it reports a correction through the
// callback.

#include <cstdint>
#include <functional>
#include <memory>

#include <tavirel/auto_exposure_output.hpp>

namespace odometry {
class DebugAPI;
}

namespace util {

// The auto-exposure settings of the odometry parameters.
struct AutoExposureSettings {
    std::uint32_t aeTargetBrightness = 127;
    int aeBrightnessTolerance = 10;
    float aeIntegralTime = 5.0f;  // seconds; 0 or less turns the integral term off
    float aeMinInterval = 0.15f;  // minimum time between controlled frames, seconds
    int aeStride = 5;             // sampling step in pixels, rows and columns
    int aeBorder = 10;            // pixels left out at each image edge
    float aeDampingFactor = 1.0f;
    int aeMinExposureTime = 1000;
    int aeMaxExposureTime = 30000;
    int aeMinSensitivity = 100;
    int aeMaxSensitivity = 800;
};

class AutoExposure {
public:
    using Callback = std::function<void(const tavirel::AutoExposureOutput&)>;

    // Validates the settings (engine errors, in this order): target brightness
    // above 255, damping factor outside [0.1, 1.0], stride of 0 or less.
    static std::unique_ptr<AutoExposure> create(const AutoExposureSettings& settings,
                                                Callback callback);

    // One camera image. `colorFormat` is a bitmap colour format (1 grey; 2 and 5
    // three bytes per pixel; 3 and 6 four), others are an engine error; a
    // `rowStride` of 0 means packed rows.
    virtual void update(double time, int width, int height, const std::uint8_t* data,
                        int colorFormat, int rowStride, int tag) = 0;
    // Whether the brightness has once been within the tolerance.
    virtual bool isConverged() const = 0;
    // Stored for the debug hooks; not used by the controller.
    virtual void setDebugAPI(odometry::DebugAPI* debugApi) = 0;
    virtual ~AutoExposure() = default;
};

// Mean grey level of the pixels on the sampling grid (rows and columns border,
// border + stride, ... inside the border; a colour pixel counts as the floor of
// the mean of its first three bytes). `sampled` receives the number of pixels
// read; the result is 0 when there were none.
float measureBrightness(int width, int height, const std::uint8_t* data, int colorFormat,
                        int rowStride, int border, int stride, long* sampled = nullptr);

}  // namespace util

#endif
