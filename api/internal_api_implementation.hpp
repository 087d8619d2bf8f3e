#ifndef TAVIREL_API_INTERNAL_API_IMPLEMENTATION_HPP
#define TAVIREL_API_INTERNAL_API_IMPLEMENTATION_HPP

// The engine object: the one implementation of the engine interfaces. It owns
// everything an engine runs on: the output processor and the output
// function, the recorder (when recording), odometry::Control (absent in
// recording-only mode), the calibration accessor, the optional auto exposure
// and the input pools. Private to the API; the implementation is split by
// concern: internal_api_implementation.cpp (construction, teardown and the
// operations that forward), sensor_inputs.cpp (the inputs that are not
// camera frames).
//
// The engine adds no lock around its operations: the recorder, Control and
// the output processor bring their own. Teardown stops the odometry before the
// recorder goes, so that every output produced is recorded, and the recorder
// writes every queued line before it closes its file.

#include <memory>
#include <mutex>
#include <vector>

#include "api/calibration.hpp"
#include "api/camera_calibration.hpp"
#include "api/internal_api.hpp"
#include "api/output_function.hpp"
#include "api/output_processor.hpp"
#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/control.hpp"
#include "recorder/recorder.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/lidar_sample.hpp"

namespace api {

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(const DebugParameters& debugParameters,
                              std::unique_ptr<tavirel::Frontend> frontend,
                              const std::vector<CameraCalibration>& cameras,
                              odometry::BackEndFactory backEndFactory);
    ~InternalAPIImplementation() override;

    void setOutputCallback(const OutputCallback& callback) override;
    bool hasOutput() override;
    std::shared_ptr<const tavirel::VioOutput> getOutput() override;
    std::shared_ptr<const tavirel::VioOutput> waitForOutput() override;
    std::unique_ptr<tavirel::Visualization> createVisualization(const std::string& type) override;
    void recordJsonString(const std::string& text) override;
    void recordJson(const nlohmann::json& value) override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(odometry::DebugAPI& debugApi) override;
    void setFrameSetCallback(const FrameSetCallback& callback) override;
    void setVisualizationEnabled(bool enabled) override;
    const DebugParameters& getDebugParameters() const override;

    // sensor_inputs.cpp
    void addAcc(double time, const tavirel::Vector3d& acceleration) override;
    void addGyro(double time, const tavirel::Vector3d& angularRate) override;
    void addMagnetometer(double time, const tavirel::Vector3d& field) override;
    void addWorldMagneticField(double time, const tavirel::Vector3d& field) override;
    void addAltitude(double time, float altitude) override;
    void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                 const tavirel::Quaternion& orientation, const tavirel::Matrix3x3& covariance,
                 double orientationVariance) override;
    void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                 const tavirel::Matrix3x3& covariance) override;
    void addFrameCameraRaysTo3D(double time,
                                const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                                int cameraIndex) override;
    void addFrameCameraRaysToWgs(double time,
                                 const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                                 int cameraIndex) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const tavirel::Pose& pose, const tavirel::Matrix3x3& positionCovariance,
                         double orientationVariance) override;
    void addVelocity(double time, const tavirel::Vector3d& velocity,
                     const tavirel::Matrix3x3& covariance) override;
    void addSpeed(double time, double speed, double variance) override;
    void addLidarSample(const util::LidarSample& sample) override;

private:
    // The recorder of the gated inputs, or null when they are not recorded.
    recorder::Recorder* inputRecorder() const;
    // Control when the odometry runs; null in recording-only mode.
    odometry::Control* odometryControl() const;
    odometry::Control& requireControl() const;

    DebugParameters debug;
    std::unique_ptr<Calibration> calibration;
    std::unique_ptr<tavirel::Frontend> frontend;
    std::unique_ptr<util::AutoExposure> autoExposure;
    // Lidar inputs may come from two threads; the pool is not locked itself.
    std::mutex lidarPoolMutex;
    util::Allocator<util::LidarSample> lidarPool;
    FrameSetCallback frameSetCallback;
    bool visualizationEnabled = false;
    bool colorCopiesWanted = true;
    // Control keeps the address of this pointer; it points at the host's hook.
    odometry::DebugAPI* debugApi = nullptr;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<OutputFunction> outputFunction;
    std::unique_ptr<recorder::Recorder> recorder;
    // Declared last, destroyed first: no output is produced once the
    // recorder and the output function go.
    std::unique_ptr<odometry::Control> control;
};

// Refuses configurations that need Python-implemented components ("Compiled
// without Python backend support."), then makes the engine.
std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters& debugParameters,
                                               std::unique_ptr<tavirel::Frontend> frontend,
                                               const std::vector<CameraCalibration>& cameras,
                                               odometry::BackEndFactory backEndFactory);

}  // namespace api

#endif
