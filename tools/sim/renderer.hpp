#ifndef TAVIREL_TOOLS_SIM_RENDERER_HPP
#define TAVIREL_TOOLS_SIM_RENDERER_HPP

// Images of the scene as one camera sees it, by inverse mapping: every pixel
// centre is unprojected through the camera model (so lens distortion is exact),
// cast into the scene and shaded from the face's photograph with trilinear
// filtering. A rolling shutter renders each line from the pose at its own
// exposure time.

#include <cstdint>
#include <memory>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

struct RenderOptions {
    bool color = false;     // RGB (CV_8UC3, red first) instead of grey (CV_8UC1)
    bool depth = true;      // also fill the depth image
    int threads = 0;        // 0: all hardware threads
    double noiseStd = 0.0;  // Gaussian pixel noise, grey levels
    std::uint64_t noiseSeed = 1;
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
    // A global-shutter frame with the IMU at `worldFromImu`.
    virtual RenderedImage renderAt(const Eigen::Isometry3d& worldFromImu,
                                   const RenderOptions& options) const = 0;
    virtual const CameraConfig& camera() const = 0;
};

std::unique_ptr<Renderer> createRenderer(const Scene& scene, const CameraConfig& camera);

}  // namespace sim

#endif
