#ifndef TAVIREL_API_INTERNAL_API_HPP
#define TAVIREL_API_INTERNAL_API_HPP

// The engine's interfaces inside the system: the polling operations, and the
// operations that the replay, the device plugin and the Python module use
// beyond the public ones. It also scopes the engine's own output record and
// camera types, and the record an engine is built from.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/camera_parameters.hpp"
#include "parameters/parameters.hpp"
#include "tavirel/vio.hpp"
#include "tavirel/vio_output.hpp"

namespace odometry {
class DebugAPI;
}

namespace tracker {
class FrameSet;
}

namespace util {
class Bitmap;
struct LidarSample;
}  // namespace util

namespace api {

// Outputs read by polling, from any host thread.
class PollingAPI : public tavirel::Vio {
public:
    // True when an output is queued (or the engine's outputs are closed).
    virtual bool hasOutput() = 0;
    // The oldest queued output, removed; empty when none is queued.
    virtual std::shared_ptr<const tavirel::VioOutput> getOutput() = 0;
    // Waits for an output.
    virtual std::shared_ptr<const tavirel::VioOutput> waitForOutput() = 0;
};

class VisualizationHelper;
class CameraImpl;
class ScaledCamera;

class InternalAPI : public PollingAPI {
public:
    struct Output;
    // The public cameras over the engine's models (api/types/camera_impl.hpp).
    using CameraImpl = ::api::CameraImpl;
    using ScaledCamera = ::api::ScaledCamera;
    struct DebugParameters;
    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    // addFrameMono with intrinsics for this frame; a value of −1 takes the
    // calibration's. They shape the camera model only when images are built
    // directly (`directImages`).
    virtual void addFrameMonoWithCameraParameters(double time,
                                                  const CameraParameters& cameraParameters,
                                                  int width, int height, const std::uint8_t* data,
                                                  tavirel::ColorFormat colorFormat,
                                                  int frameNumber) = 0;
    // A frame set built by the caller (replay): copied, its multi-channel
    // bitmaps turned grey, and processed. Not recorded. In recording-only
    // mode it does nothing.
    virtual void addTrackerFrameSet(const tracker::FrameSet& frameSet) = 0;
    // Records images without processing them: camera 0 alone or cameras 0
    // and 1 (both bitmaps and both parameters then). `secondTime` and
    // `unused` are not recorded. Needs a recorder that records inputs;
    // missing required parameters or bitmaps are internal errors.
    virtual void recordFrames(double time, double secondTime, const CameraParameters* camera0,
                              const CameraParameters* camera1, tavirel::ColorFormat colorFormat,
                              int unused, const util::Bitmap* bitmap0,
                              const util::Bitmap* bitmap1) = 0;
    // recordFrames with both focal lengths of camera i set to `focalLengthI`
    // and the calibration's principal point.
    virtual void recordFramesWithFocalLengths(double time, double secondTime, double focalLength0,
                                              double focalLength1, tavirel::ColorFormat colorFormat,
                                              int unused, const util::Bitmap* bitmap0,
                                              const util::Bitmap* bitmap1) = 0;
    // One lidar sweep, copied into a pooled sample.
    virtual void addLidarSample(const util::LidarSample& sample) = 0;
    // Posted to the odometry's processing thread. Without odometry
    // (recording-only mode) they are the internal error
    // util::kCheckEngineWithoutOdometry.
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // Returns once the odometry has processed every frame and sample that the
    // inputs given so far let it process (a caller at the end of its data
    // then loses nothing by destroying the engine). Nothing happens in
    // recording-only mode. Never call it from an output callback.
    virtual void processQueuedInputs() = 0;
    // Whether the odometry has failed for good: an error stopped its
    // processing thread, and every later input throws that same error. An
    // input refused by its checks is no such failure. False in
    // recording-only mode.
    virtual bool hasFailed() const = 0;
    // The hook stays the caller's and must outlive the engine; nothing happens
    // in recording-only mode.
    virtual void connectDebugAPI(odometry::DebugAPI& debugApi) = 0;
    // Called with every processed frame set; makes the engine keep colour
    // copies of the frames.
    virtual void setFrameSetCallback(const FrameSetCallback& callback) = 0;
    // With visualisation on, every frame set the engine processes carries
    // its visualisation record (the composed picture of its images).
    virtual void setVisualizationEnabled(bool enabled) = 0;
    // The engine's visualisation helper; made for a 320 x 200 picture when
    // no frame made one yet. Lives as long as the engine; frame inputs use
    // it, so call it from the thread that feeds frames.
    virtual VisualizationHelper& getVisualizationHelper() = 0;
    // Writes the value as one line of the recording; nothing without one.
    virtual void recordJson(const nlohmann::json& value) = 0;
    // The record the engine was built from, with the parameters as the
    // engine uses them (after the calibration's adjustments).
    virtual const DebugParameters& getDebugParameters() const = 0;
};

// What the builder hands to the engine: copied whole by the engine and kept
// for its lifetime.
struct InternalAPI::DebugParameters {
    odometry::Parameters parameters;
    tavirel::Vio::MapperCallback mapperCallback;
    tavirel::Vio::AutoExposureCallback autoExposureCallback;
    std::string recordingFolder;
    // Clears an earlier recording from the folder and writes the new one's
    // configuration copies; called right before the recorder starts, once
    // every earlier step of the construction has succeeded, so that a build
    // that fails keeps the earlier recording.
    std::function<void()> prepareRecordingFolder;
    bool recordingOnly = false;
    // Whether the IMU, magnetometer, altitude, VPS and frame inputs are
    // recorded (the other inputs and the outputs are whenever recording).
    bool recordInputs = true;
    // One image scale factor per calibrated camera.
    std::vector<double> cameraScales;
};

// The concrete VIO output. Pooled by the engine and value-initialised when the
// pool creates it; filled by the engine's output function, then shared and
// only read (from any thread).
struct InternalAPI::Output : public tavirel::VioOutput {
    // CameraPose of camera `cameraId`: the output pose times the camera's
    // camera-to-output transform, with the velocity of the camera centre.
    // An index outside `cameras` or `cameraToOutput` throws std::out_of_range
    // "invalid vector subscript".
    tavirel::CameraPose getCameraPose(int cameraId) const override;
    // api::outputToJson of this output.
    std::string asJson() const override;

    // Compact JSON object of the extension members at the time of this
    // output; empty when they are off.
    std::string extrasJson;
    // Per camera: the camera-to-output transform (row-major) and the model.
    std::vector<tavirel::Matrix4x4> cameraToOutput;
    std::vector<std::shared_ptr<const tavirel::Camera>> cameras;
};

}  // namespace api

#endif
