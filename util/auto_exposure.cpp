/*
 * Runs a proportional-integral controller on the mean brightness of camera images. The factory
 * validates the settings and returns the implementation, which keeps the time of the last measured
 * frame and a clamped error integral between updates. An update takes the timestamp, drops frames
 * that come too soon, samples the image and then either reports a correction through the callback
 * or marks the controller converged. It must be fed frames in time order, since the integral is
 * weighted by the time between them.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/error.hpp"
#include "util/timer_stats.hpp"

namespace util {

namespace {

int bytesPerPixel(int colorFormat) {
    switch (colorFormat) {
        case 1:
            return 1;
        case 2:
        case 5:
            return 3;
        case 3:
        case 6:
            return 4;
        default:
            throwError("Auto-exposure: Unsupported color format: %d", colorFormat);
    }
}

// No locking: updates change the integral, the last time and the converged flag directly, so calls
// must not overlap.
class AutoExposureImpl : public AutoExposure {
public:
    AutoExposureImpl(const AutoExposureSettings& settings, Callback callback)
        : settings(settings),
          callback(std::move(callback)),
          target(static_cast<float>(settings.aeTargetBrightness)),
          integralGain(settings.aeIntegralTime > 0 ? 1.0f / settings.aeIntegralTime : 0.0f) {}

    void update(double time, int width, int height, const std::uint8_t* data, int colorFormat,
                int rowStride, int tag) override {
        if (auto stats = globalTimerStats(TimerArea::AutoExposure))
            stats->nextFrame();
        // A negative time means no frame has been taken yet, so timestamps are expected to be 0 or
        // more. The first frame only starts the clock; its pixels are not read.
        if (lastTime < 0) {
            lastTime = time;
            return;
        }
        const float dt = static_cast<float>(time - lastTime);
        // The last time is not moved for a skipped frame, so short gaps add up: with frames 0.04 s
        // apart and an interval of 0.15 s, every fourth frame is measured.
        if (dt < settings.aeMinInterval)
            return;

        long sampled = 0;
        const float brightness = measureBrightness(width, height, data, colorFormat, rowStride,
                                                   settings.aeBorder, settings.aeStride, &sampled);
        // An image too small for the sampling grid tells nothing about the
        // exposure: leave the state as it is.
        if (sampled == 0)
            return;
        lastTime = time;

        const float error = target - brightness;
        // The clamp keeps a long dark or bright spell from building up an integral that would take
        // equally long to unwind.
        integral = std::min(std::max(integral + error * dt, -integralLimit), integralLimit);
        // A difference equal to the tolerance counts as inside: target 127 with tolerance 10
        // accepts 117 to 137.
        if (std::abs(brightness - target) > static_cast<float>(settings.aeBrightnessTolerance)) {
            if (!callback)
                return;
            // With target 127, brightness 87, 0.2 s since the last frame, an empty integral,
            // integral time 5 s and damping 1: error 40, integral 8, u = 8 * 0.2 + 40 = 41.6,
            // reported as 42. Positive values ask for a brighter image.
            float u = (integral * integralGain + error) * settings.aeDampingFactor;
            u = std::min(std::max(u, -255.0f), 255.0f);
            tavirel::AutoExposureOutput output;
            output.brightnessChange = static_cast<int>(std::lround(u));
            output.brightness = static_cast<std::uint8_t>(brightness);
            output.minExposureTime = settings.aeMinExposureTime;
            output.maxExposureTime = settings.aeMaxExposureTime;
            output.minGain = settings.aeMinSensitivity;
            output.maxGain = settings.aeMaxSensitivity;
            output.time = time;
            output.tag = tag;
            callback(output);
        } else {
            // Nothing in this class sets the flag back.
            converged = true;
        }
    }

    bool isConverged() const override { return converged; }

    void setDebugAPI(odometry::DebugAPI* api) override { debugApi = api; }

private:
    const AutoExposureSettings settings;
    const Callback callback;
    odometry::DebugAPI* debugApi = nullptr;
    const float target;
    const float integralGain;
    const float integralLimit = 255.0f;
    float integral = 0;
    double lastTime = -1.0;
    bool converged = false;
};

}  // namespace

float measureBrightness(int width, int height, const std::uint8_t* data, int colorFormat,
                        int rowStride, int border, int stride, long* sampled) {
    const int bpp = bytesPerPixel(colorFormat);
    if (sampled)
        *sampled = 0;
    const long s = rowStride == 0 ? static_cast<long>(width) * bpp : rowStride;
    // A narrow width needs no test here: the inner loop then reads nothing and the count stays 0.
    if (border >= height - border || stride <= 0)
        return 0;
    long sum = 0;
    long count = 0;
    for (int y = border; y < height - border; y += stride) {
        const std::uint8_t* row = data + static_cast<long>(y) * s;
        // A 640x480 image with border 10 and stride 5 gives 92 rows of 124 columns, 11408 samples.
        for (int x = border; x < width - border; x += stride) {
            const std::uint8_t* pixel = row + static_cast<long>(x) * bpp;
            sum += bpp == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++count;
        }
    }
    if (sampled)
        *sampled = count;
    return count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(count);
}

std::unique_ptr<AutoExposure> AutoExposure::create(const AutoExposureSettings& settings,
                                                   Callback callback) {
    if (settings.aeTargetBrightness > 255) {
        throwError("Auto-exposure: invalid target brightness value %d (0-255)",
                   static_cast<int>(settings.aeTargetBrightness));
    }
    if (settings.aeDampingFactor < 0.1f || settings.aeDampingFactor > 1.0f) {
        throwError("Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)",
                   static_cast<double>(settings.aeDampingFactor));
    }
    if (settings.aeStride <= 0)
        throwError("Auto-exposure: aeStride must be > 0");
    return std::make_unique<AutoExposureImpl>(settings, std::move(callback));
}

}  // namespace util
