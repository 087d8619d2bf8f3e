#ifndef TAVIREL_REPLAY_PLAYER_REPLAY_ENGINE_HPP
#define TAVIREL_REPLAY_PLAYER_REPLAY_ENGINE_HPP

// The engine as a replay drives it: the input operations that the frame step
// calls, the callbacks it installs and the switches it forwards, named as the
// engine names them. The replay owns one; the default wraps a built engine
// (api::InternalAPI), and tests put a call-recording stand-in in its place.
//
// Inputs are called from the replay queue's worker, one at a time; the
// callbacks installed run on the engine's threads.

#include <functional>
#include <memory>
#include <vector>

#include "api/internal_api.hpp"
#include "tavirel/input_frame.hpp"
#include "tavirel/types.hpp"

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace replay {

class ReplayEngine {
public:
    using OutputCallback = tavirel::Vio::OutputCallback;
    using FrameSetCallback = api::InternalAPI::FrameSetCallback;

    virtual ~ReplayEngine() = default;

    // The engine itself; null for a stand-in.
    virtual api::InternalAPI* engine() = 0;

    virtual void setOutputCallback(const OutputCallback& callback) = 0;
    virtual void setFrameSetCallback(const FrameSetCallback& callback) = 0;
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI& debugApi) = 0;
    // Called once at the end of the data, before the engine goes: returns
    // once the engine has processed what it still holds.
    virtual void processQueuedInputs() = 0;
    // Whether the engine has failed for good: every later input would throw
    // the error that stopped it, where a refused input costs only itself.
    virtual bool hasFailed() = 0;

    virtual void addGyro(double time, const tavirel::Vector3d& v) = 0;
    virtual void addAcc(double time, const tavirel::Vector3d& v) = 0;
    virtual void addMagnetometer(double time, const tavirel::Vector3d& v) = 0;
    virtual void addWorldMagneticField(double time, const tavirel::Vector3d& v) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    virtual void addFrameCameraRaysTo3D(double time,
                                        const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                                        int cameraIndex) = 0;
    virtual void addFrameCameraRaysToWgs(double time,
                                         const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                                         int cameraIndex) = 0;
    virtual void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                         const tavirel::Quaternion& orientation,
                         const tavirel::Matrix3x3& covariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                         const tavirel::Matrix3x3& covariance) = 0;
    virtual void addLidarSample(const util::LidarSample& sample) = 0;
    virtual void addAbsolutePose(const tavirel::Pose& pose,
                                 const tavirel::Matrix3x3& positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addVelocity(double time, const tavirel::Vector3d& velocity,
                             const tavirel::Matrix3x3& covariance) = 0;
    virtual void addTrigger(double time, int tag) = 0;

    virtual void addFrameMono(double time, int width, int height, const std::uint8_t* pixels,
                              tavirel::ColorFormat format, int frameNumber) = 0;
    virtual void addFrameMonoFeaturesOnly(double time, int width, int height,
                                          const tavirel::MonocularFeature* features, int count,
                                          int frameNumber) = 0;
    virtual void addFrameStereo(double time, int width, int height, const std::uint8_t* first,
                                const std::uint8_t* second, tavirel::ColorFormat format,
                                int frameNumber) = 0;
    virtual void addFrameStereoDepth(double time, int width, int height,
                                     const tavirel::MonocularFeature* features, int count,
                                     const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                                     const std::uint8_t* first, const std::uint8_t* second,
                                     tavirel::ColorFormat format, double depthScale,
                                     int frameNumber) = 0;
    virtual void addFrameUnalignedStereoDepth(double time, int width, int height,
                                              const tavirel::MonocularFeature* features, int count,
                                              int depthWidth, int depthHeight,
                                              const std::uint8_t* depth,
                                              tavirel::ColorFormat depthFormat, double depthScale,
                                              const std::uint8_t* image,
                                              tavirel::ColorFormat format, int frameNumber) = 0;
    virtual void addFrameRGBD(double time, int width, int height, int depthWidth, int depthHeight,
                              const std::uint8_t* colour, const std::uint8_t* depth,
                              tavirel::ColorFormat colourFormat, tavirel::ColorFormat depthFormat,
                              double depthScale, int frameNumber) = 0;
    virtual void addFrameRGBDUnaligned(double time, int width, int height, int depthWidth,
                                       int depthHeight, const std::uint8_t* colour,
                                       const std::uint8_t* depth, tavirel::ColorFormat colourFormat,
                                       tavirel::ColorFormat depthFormat, double depthScale,
                                       int frameNumber) = 0;
    virtual void addFrameSet(const tavirel::InputFrameSet& frameSet) = 0;
    virtual void addTrackerFrameSet(const tracker::FrameSet& frameSet) = 0;
};

// Drives a built engine; engine error when `engine` is not one of this
// system's engines.
std::unique_ptr<ReplayEngine> createReplayEngine(std::unique_ptr<tavirel::Vio> engine);

}  // namespace replay

#endif
