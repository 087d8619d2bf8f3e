/*
 * Models what separates a real camera's frames from ideal ones: changing light with a lagging
 * exposure control, lost frames, and per-camera gain, flicker and noise. The exposure schedule
 * draws its light changes once at construction and is then only evaluated by time. The frame
 * options combine that schedule with the effects for one frame and camera. Random draws come from
 * generators seeded through numbered derivations of the given seed, so equal inputs repeat the
 * same sequence.
 */
#include "tools/sim/camera_effects.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

CameraEffects realisticCameraEffects(std::uint64_t seed) {
    CameraEffects e;
    e.seed = seed;
    e.exposureTime = 0.008;
    e.sensor.gain = 1.1;
    e.sensor.vignetting = 0.3;
    e.sensor.shotNoise = 0.08;
    e.sensor.readNoise = 1.2;
    e.sensor.blackLevel = 2.0;
    e.sensor.flickerAmplitude = 0.08;
    e.cameraGains = {1.0, 0.92};
    e.autoExposure.changeInterval = 20.0;
    e.autoExposure.changeStops = 0.7;
    e.drops.singleRate = 1.0 / 500.0;
    e.drops.burstRate = 1.0 / 2000.0;
    e.drops.firstFrame = 10;
    return e;
}

ExposureSchedule::ExposureSchedule(const AutoExposureConfig& config, double duration,
                                   std::uint64_t seed)
    : responseTime(config.responseTime) {
    // Also rejects NaN; `gain` divides by this time.
    if (!(config.responseTime > 0.0))
        util::throwError("auto-exposure response time must be positive, got %g",
                         config.responseTime);
    if (config.changeInterval < 0.0)
        util::throwError("auto-exposure change interval must not be negative");
    // No changes at all: `light` and `gain` then stay at 1.
    if (config.changeInterval == 0.0)
        return;
    Random random(deriveSeed(seed, 51));
    // Exponential gaps: changes at the times of a Poisson process.
    double t = config.firstChange;
    while (true) {
        // Turns a uniform draw into an exponential gap: 0.5 with an interval of 20 s gives 13.9 s.
        // The gap is added before the first change too, so that comes after `firstChange`, not at
        // it.
        t += -config.changeInterval * std::log(1.0 - random.uniform());
        if (t > duration)
            break;
        const double stops = random.uniform(-config.changeStops, config.changeStops);
        // Stops are powers of two: 0.7 multiplies the light by about 1.62, -0.7 by about 0.62.
        changeList.push_back({t, std::exp2(stops)});
    }
}

// Changes accumulate: each factor applies on top of the earlier ones.
double ExposureSchedule::light(double time) const {
    double factor = 1.0;
    for (const Change& c : changeList) {
        if (c.time <= time)
            factor *= c.factor;
    }
    return factor;
}

double ExposureSchedule::gain(double time) const {
    // The controller's log gain approaches minus the log light exponentially.
    double logFollowed = 0.0;
    for (const Change& c : changeList) {
        // Every change is followed on its own and the logs are summed. One response time after the
        // light doubles, 63 % of the change is followed: the gain is about 0.65 and the image
        // still about 1.29 times as bright.
        if (c.time <= time)
            logFollowed += std::log(c.factor) * -std::expm1(-(time - c.time) / responseTime);
    }
    return std::exp(-logFollowed);
}

std::vector<int> droppedFrames(const FrameDropConfig& config, int frameCount, std::uint64_t seed) {
    // The rates share one draw per frame, so their sum must not exceed 1.
    if (config.singleRate < 0.0 || config.burstRate < 0.0 ||
        config.singleRate + config.burstRate > 1.0)
        util::throwError("frame drop rates must be within 0 and 1 together");
    if (config.burstMinLength < 1 || config.burstMaxLength < config.burstMinLength)
        util::throwError("frame drop bursts need 1 <= minimum length <= maximum length");
    // A set, so the result is in ascending order and free of duplicates.
    std::set<int> dropped;
    Random random(deriveSeed(seed, 61));
    for (int frame = std::max(config.firstFrame, 0); frame < frameCount;) {
        const double u = random.uniform();
        int length = 0;
        // With rates 0.002 and 0.0005, a draw below 0.002 is a single drop and one from there to
        // 0.0025 a burst.
        if (u < config.singleRate) {
            length = 1;
        } else if (u < config.singleRate + config.burstRate) {
            length =
                config.burstMinLength +
                static_cast<int>(random.below(config.burstMaxLength - config.burstMinLength + 1));
        }
        for (int k = 0; k < length && frame + k < frameCount; ++k)
            dropped.insert(frame + k);
        // A drop is followed by at least one delivered frame, so that single
        // drops and bursts stay what they were drawn as.
        frame += length == 0 ? 1 : length + 1;
    }
    // Added last and without regard to `firstFrame` or the spacing rule, so these can lengthen a
    // drawn drop.
    for (int frame : config.alwaysDropped) {
        if (frame >= 0 && frame < frameCount)
            dropped.insert(frame);
    }
    return {dropped.begin(), dropped.end()};
}

RenderOptions frameRenderOptions(const CameraEffects& effects, const ExposureSchedule& schedule,
                                 const RenderOptions& base, int frame, int camera,
                                 double captureTime) {
    RenderOptions options = base;
    options.exposureTime = effects.exposureTime;
    // Replaces the base's sensor settings entirely, so the scaling below must come after it.
    options.sensor = effects.sensor;
    const double cameraGain =
        camera < static_cast<int>(effects.cameraGains.size()) ? effects.cameraGains[camera] : 1.0;
    // This gain amplifies signal and shot noise alike, whereas the light below scales the signal
    // only.
    const double analog = cameraGain * schedule.gain(captureTime);
    options.sensor.gain *= analog * schedule.light(captureTime);
    options.sensor.shotNoise *= analog;
    // Seeded without frame or camera, so every frame of every camera gets the same phase.
    Random phase(deriveSeed(effects.seed, 71));
    options.sensor.flickerPhase = phase.uniform(0.0, 2.0 * M_PI);
    // Distinct for each frame and camera while there are fewer than 7919 cameras: frame 2, camera
    // 1 gives 15839.
    options.noiseSeed = deriveSeed(effects.seed, 7919ull * static_cast<std::uint64_t>(frame) +
                                                     static_cast<std::uint64_t>(camera));
    return options;
}

}  // namespace sim
