#ifndef TAVIREL_TOOLS_SIM_RENDERER_HPP
#define TAVIREL_TOOLS_SIM_RENDERER_HPP

// Images of the scene as one camera sees it, by inverse mapping: every pixel
// centre is unprojected through the camera model (so lens distortion is exact),
// cast into the scene and shaded from the face's photograph with anisotropic
// trilinear filtering. A rolling shutter renders each line from the pose at its
// own exposure time.
//
// The sensor: a line integrates the scene over the exposure time centred on
// its line time (motion blurs it; the renderer takes as many sub-exposures as
// the image motion needs, at most `maxExposureSamples`, an odd number so that
// the middle one is the instant of the line), then the response below turns
// the scene's grey levels into pixel values.

#include <cstdint>
#include <memory>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

// Pixel value = clip(blackLevel + s + n), with the signal
//   s = gain * vignette(pixel) * flicker(line) * scene grey level
// and n Gaussian noise of variance shotNoise * max(s, 0) + readNoise^2 (the
// shot noise of the collected light and the read noise of the electronics, in
// grey levels), rounded and clipped to [0, whiteLevel].
struct SensorResponse {
    double gain = 1.0;  // exposure and analog gain relative to the photographs
    // Light lost towards the corners: vignette = 1 - vignetting * (r / rCorner)^2
    // with r the distance from the principal point, rCorner that of the farthest corner.
    double vignetting = 0.0;
    double shotNoise = 0.0;  // grey levels of variance per grey level of signal
    double readNoise = 0.0;  // grey levels
    double blackLevel = 0.0;
    double whiteLevel = 255.0;
    // Mains flicker of the light, intensity 1 + a sin(2 pi f t + phase) on the
    // IMU clock, averaged over each line's exposure.
    double flickerAmplitude = 0.0;
    double flickerFrequency = 100.0;  // Hz: twice the mains frequency
    double flickerPhase = 0.0;
};

struct RenderOptions {
    bool color = false;     // RGB (CV_8UC3, red first) instead of grey (CV_8UC1)
    bool depth = true;      // also fill the depth image (of the middle of the exposure)
    int threads = 0;        // 0: all hardware threads
    double noiseStd = 0.0;  // extra Gaussian pixel noise, grey levels (adds to the read noise)
    std::uint64_t noiseSeed = 1;
    double exposureTime = 0.0;  // seconds; 0: an instant, no motion blur
    double blurStep = 1.0;      // pixels of image motion between two sub-exposures
    int maxExposureSamples = 15;
    SensorResponse sensor;
};

struct RenderedImage {
    cv::Mat image;  // CV_8UC1 or CV_8UC3
    // CV_32FC1: z of the surface point in the camera frame, metres; 0 where the
    // pixel has no ray or sees nothing.
    cv::Mat depth;
};

// Renders one camera. Holds the camera's per-pixel rays; the scene must outlive
// it. Thread-safe: render calls may run concurrently.
class Renderer {
public:
    virtual ~Renderer() = default;
    // A frame captured at `captureTime` on the trajectory.
    virtual RenderedImage render(const Trajectory& trajectory, double captureTime,
                                 const RenderOptions& options) const = 0;
    // A global-shutter frame with the IMU at `worldFromImu`: an instant, so
    // without motion blur or flicker.
    virtual RenderedImage renderAt(const Eigen::Isometry3d& worldFromImu,
                                   const RenderOptions& options) const = 0;
    // The number of sub-exposures `render` takes for these options (1 without
    // an exposure time).
    virtual int exposureSamples(const Trajectory& trajectory, double captureTime,
                                const RenderOptions& options) const = 0;
    virtual const CameraConfig& camera() const = 0;
};

std::unique_ptr<Renderer> createRenderer(const Scene& scene, const CameraConfig& camera);

}  // namespace sim

#endif
