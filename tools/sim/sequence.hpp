#ifndef TAVIREL_TOOLS_SIM_SEQUENCE_HPP
#define TAVIREL_TOOLS_SIM_SEQUENCE_HPP

// A complete simulated sensor sequence: trajectory, IMU samples, camera frames
// with rendered images and feature-level truth. This is the entry point for
// tests and benchmarks:
//
//   auto sequence = sim::createSequence(sim::fixtureConfig(sim::TrajectoryKind::Walking));
//   for (const sim::ImuSample& s : sequence->imuSamples()) ...
//   sim::FrameTruth truth = sequence->frameTruth(k);
//   sim::RenderedImage image = sequence->render(k, 0);
//
// Clocks: IMU samples and capture times are on the IMU clock (the trajectory's
// time); a frame's time stamp is its capture time plus `timeOffset` (the camera
// clock runs ahead of the IMU clock by that much).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/board_truth.hpp"
#include "tools/sim/camera_effects.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/imu_simulator.hpp"
#include "tools/sim/landmarks.hpp"
#include "tools/sim/renderer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

struct FeatureConfig {
    int landmarkCount = 1500;
    double pixelNoiseStd = 0.0;  // added to the measured pixels of true features
    // Outlier tracks per camera alive at any time: pixels that drift in the image
    // independently of the geometry, under ids from kOutlierIdBase.
    int outlierTracks = 0;
    int outlierTrackLength = 12;  // frames
    double border = 0.0;          // pixels kept free at the image edges
};

constexpr int kOutlierIdBase = 1000000;

struct SequenceConfig {
    TrajectoryConfig trajectory;
    ImuConfig imu;
    std::vector<CameraConfig> cameras;
    double frameRate = 30.0;
    double firstFrameTime = 0.02;  // capture time of frame 0
    double timeOffset = 0.0;       // frame time stamp minus capture time
    SceneConfig scene;
    FeatureConfig features;
    bool renderLandmarkSpots = false;  // draw every landmark as a white spot
    RenderOptions render;              // defaults for render(frame, camera), before the effects
    CameraEffects effects;             // none by default: an ideal camera
    double boardCornerBorder = 2.0;    // pixels from the image edges for a visible board corner
    std::uint64_t seed = 1;            // feature noise and outlier tracks
};

struct FeatureObservation {
    int id = 0;
    Eigen::Vector2d pixel =
        Eigen::Vector2d::Zero();  // exact projection (outliers: their drifting position)
    Eigen::Vector2d measured = Eigen::Vector2d::Zero();  // pixel plus noise
    double depth = 0.0;                                  // camera z, metres; 0 for outliers
    bool outlier = false;
};

struct CameraFrameTruth {
    Eigen::Isometry3d worldFromCamera = Eigen::Isometry3d::Identity();  // at the capture time
    std::vector<FeatureObservation> features;
    std::vector<BoardTruth> boards;  // one per board of the scene, every corner
};

struct FrameTruth {
    int index = 0;
    double captureTime = 0.0;  // IMU clock
    double timestamp = 0.0;    // camera clock
    TrajectorySample imu;      // IMU state at the capture time
    std::vector<CameraFrameTruth> cameras;
};

// A generated sequence. IMU samples and landmarks are made at creation;
// renderers and the textured scene on the first render. All operations are
// const and may run from several threads.
class Sequence {
public:
    virtual ~Sequence() = default;
    virtual const SequenceConfig& config() const = 0;
    virtual const Trajectory& trajectory() const = 0;
    virtual const std::vector<ImuSample>& imuSamples() const = 0;
    virtual const std::vector<Landmark>& landmarks() const = 0;
    virtual int frameCount() const = 0;
    virtual double captureTime(int frame) const = 0;
    virtual FrameTruth frameTruth(int frame) const = 0;
    // The configuration's render options with the camera effects of this
    // frame and camera applied.
    virtual RenderOptions renderOptions(int frame, int camera) const = 0;
    // With renderOptions(frame, camera).
    virtual RenderedImage render(int frame, int camera) const = 0;
    virtual RenderedImage render(int frame, int camera, const RenderOptions& options) const = 0;
    // Frames the cameras drop (all cameras together), in order. A dropped frame
    // keeps its truth and can still be rendered; a recording leaves it out.
    virtual const std::vector<int>& droppedFrames() const = 0;
    virtual bool isDropped(int frame) const = 0;
    virtual const ExposureSchedule& exposureSchedule() const = 0;
    // Where a pixel with known depth in one frame lands in another (global-shutter
    // poses at the capture times). False when it does not project into the image.
    virtual bool transferPixel(int fromFrame, int fromCamera, const Eigen::Vector2d& pixel,
                               double depth, int toFrame, int toCamera,
                               Eigen::Vector2d& result) const = 0;
    // The scene geometry (flat shading; the textured scene is internal).
    virtual const Scene& geometry() const = 0;
};

// Throws on invalid configuration (no cameras is valid: an IMU-only sequence).
std::unique_ptr<Sequence> createSequence(const SequenceConfig& config);

enum class RigKind { Mono, Stereo };

// Small deterministic fixture for unit tests: 4 s (1 s at rest at the start),
// 200 Hz IMU with noise, 15 Hz frames of 160x120 from the given rig and model.
SequenceConfig fixtureConfig(TrajectoryKind kind, RigKind rig = RigKind::Stereo,
                             CameraModelKind model = CameraModelKind::Pinhole,
                             std::uint64_t seed = 1);

// Longer sequence for benchmarks: `duration` seconds (typically 60 to 300) with
// rest at the start and in the middle, 500 Hz IMU, 30 Hz stereo 640x480, an
// ideal camera.
SequenceConfig benchmarkConfig(TrajectoryKind kind, double duration,
                               CameraModelKind model = CameraModelKind::Pinhole,
                               std::uint64_t seed = 1);

}  // namespace sim

#endif
