#ifndef TAVIREL_TOOLS_SIM_CAMERA_EFFECTS_HPP
#define TAVIREL_TOOLS_SIM_CAMERA_EFFECTS_HPP

// What a real camera adds to the ideal image, as a sequence applies it frame
// by frame: the exposure time (motion blur), the sensor response (gain, shot
// and read noise, vignetting, black level, clipping, mains flicker), a gain
// difference between the cameras of a rig, auto-exposure reacting to changes
// of the light, and dropped frames, single or in bursts. Every random choice
// comes from `seed`, so a sequence repeats exactly.
//
// Auto-exposure: the light steps by a factor at seeded times; the controller
// follows with a lag, so the image brightness jumps by that factor and returns
// to its level over `responseTime` while the gain (and with it the noise) ends
// up scaled by the inverse of the light.

#include <cstdint>
#include <vector>

#include "tools/sim/renderer.hpp"

namespace sim {

struct AutoExposureConfig {
    double changeInterval = 0.0;  // mean seconds between changes of the light; 0: none
    double changeStops = 1.0;     // each change is 2^u with u uniform in +-changeStops
    double responseTime = 0.3;    // time constant of the controller, seconds
    double firstChange = 2.0;     // no change before this time
};

struct FrameDropConfig {
    double singleRate = 0.0;  // chance per frame that it is dropped alone
    double burstRate = 0.0;   // chance per frame that a burst of drops starts at it
    int burstMinLength = 2, burstMaxLength = 6;
    int firstFrame = 0;              // frames before it are never dropped
    std::vector<int> alwaysDropped;  // frames dropped in any case
};

struct CameraEffects {
    double exposureTime = 0.0;  // seconds; 0: instant
    SensorResponse sensor;      // response of camera 0 (its gain before auto-exposure)
    // Gain of camera k relative to camera 0 (entries beyond the list are 1);
    // scales both the signal and its shot noise, as an analog gain does.
    std::vector<double> cameraGains;
    AutoExposureConfig autoExposure;
    FrameDropConfig drops;
    std::uint64_t seed = 1;
};

// Typical of a VGA global-shutter module indoors: 8 ms exposure, shot noise of
// a sensor of about 10 000 electrons full well at analog gain 2.5 plus 1.2 grey
// levels of read noise (about 3.4 grey levels of noise at mid-grey), 30 %
// vignetting at the corners, slightly overexposed (gain 1.1) so highlights
// clip, 8 % mains flicker, the second camera 8 % darker, a change of the light
// every 20 s on average, a dropped frame in 500 and a burst in 2000.
CameraEffects realisticCameraEffects(std::uint64_t seed);

// The brightness and gain factors of auto-exposure over time.
class ExposureSchedule {
public:
    ExposureSchedule() = default;
    // Changes drawn over [0, duration].
    ExposureSchedule(const AutoExposureConfig& config, double duration, std::uint64_t seed);

    // Scene light at `time` over its level at time 0.
    double light(double time) const;
    // The controller's gain at `time` (1 at time 0): the inverse of the light it has followed.
    double gain(double time) const;
    // Image brightness over its level at time 0: light times gain.
    double brightness(double time) const { return light(time) * gain(time); }

    struct Change {
        double time = 0.0;
        double factor = 1.0;
    };
    const std::vector<Change>& changes() const { return changeList; }

private:
    double responseTime = 0.3;
    std::vector<Change> changeList;
};

// The frames among 0 .. frameCount - 1 that the camera drops, in order.
std::vector<int> droppedFrames(const FrameDropConfig& config, int frameCount, std::uint64_t seed);

// The render options of one frame of one camera: `base` with the exposure
// time, the response scaled by auto-exposure and the camera's gain, the flicker
// phase and a noise seed of its own.
RenderOptions frameRenderOptions(const CameraEffects& effects, const ExposureSchedule& schedule,
                                 const RenderOptions& base, int frame, int camera,
                                 double captureTime);

}  // namespace sim

#endif
