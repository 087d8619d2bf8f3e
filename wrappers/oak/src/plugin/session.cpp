// The device session: construction (queues, engine, USB check, thread), the
// host operations, auto-exposure commands and close. The thread's data steps
// are in session_steps.cpp.

#include <pybind11/gil.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/error.hpp"
#include "util/warning.hpp"
#include "wrappers/oak/src/plugin/dai_access.hpp"
#include "wrappers/oak/src/plugin/session_impl.hpp"
#include "wrappers/oak/src/plugin/usb_speed.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {
namespace {

// The host-error form for texts longer than the shared helpers' bounded
// message (the USB texts).
[[noreturn]] void throwLongHostError(const std::string& text) {
    std::fprintf(stderr, "Tavirel ERROR: %s\n", text.c_str());
    throw std::runtime_error("Tavirel " + text);
}

Eigen::Matrix4d toEigen(const std::array<std::array<double, 4>, 4>& m) {
    Eigen::Matrix4d out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out(i, j) = m[i][j];
    return out;
}

Matrix3x3 toMatrix3x3(const Eigen::Matrix3d& m) {
    Matrix3x3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = m(i, j);
    return out;
}

// The engine configuration of a session: the pipeline's text with outputs
// polled, since the host reads them through the session (the "live" set
// delivers them to a callback, which a session has none of).
std::string sessionConfigurationYaml(const std::string& text) {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull())
        return "pollVioOutputs: true\n";
    if (!root.IsMap())
        util::throwHostError("the engine configuration text is not a YAML mapping");
    if (!root["pollVioOutputs"])
        return text + (text.empty() || text.back() == '\n' ? "" : "\n") + "pollVioOutputs: true\n";
    root["pollVioOutputs"] = true;
    YAML::Emitter out;
    out << root;
    return std::string(out.c_str()) + "\n";
}

}  // namespace

std::unique_ptr<Session> Pipeline::startSession(py::object device) const {
    return std::make_unique<SessionImpl>(*this, std::move(device));
}

SessionImpl::SessionImpl(const Pipeline& pipeline, py::object device)
    : hooks(pipeline.hooks), configuration(pipeline.configuration) {
    const Configuration& c = configuration;
    // Without a control stream the commands would go nowhere: the exposure
    // would stay manual at its first value while the engine believes it
    // steers it.
    if (c.useVioAutoExposure && !pipeline.xinControl.present) {
        util::throwHostError(
            "useVioAutoExposure needs the pipeline's control stream (\"%scontrol\"), which it "
            "lacks (none is made with disableCameras or useEncodedVideo)",
            kStreamPrefix);
    }
    cameraControl = depthaiValue("CameraControl")();
    deviceCalibration = readDeviceCalibration(c, toEigen(pipeline.imuToCameraLeft), device);
    rgbCamera = std::shared_ptr<const Camera>(Camera::buildPinhole(
        toMatrix3x3(deviceCalibration.colorIntrinsics), deviceCalibration.colorOutputSize.width,
        deviceCalibration.colorOutputSize.height));
    frameSize = deviceCalibration.frameSize;
    trackingSize = c.useColor ? deviceCalibration.colorOutputSize : frameSize;

    queueSync = internal::QueueSync::create(device, kSyncTolerance);
    if (pipeline.xoutPrimary.present)
        queueSync->addQueue("primary", c.monoQueueSize, false);
    if (pipeline.xoutSecondary.present)
        queueSync->addQueue("secondary", c.monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.present)
        queueSync->addQueue("primaryScript", c.monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.present)
        queueSync->addQueue("secondaryScript", c.monoQueueSize, true);
    if (pipeline.xoutDepth.present)
        queueSync->addQueue("depth", c.depthQueueSize, false);
    if (pipeline.xoutFeatures.present)
        queueSync->addQueue("trackedFeatures", c.depthQueueSize);
    imuQueue =
        device.attr("getOutputQueue")(std::string(kStreamPrefix) + "imu", c.imuQueueSize, false);
    if (pipeline.xinControl.present)
        controlQueue = device.attr("getInputQueue")(std::string(kStreamPrefix) + "control");

    checkUsbSpeed(device);
    Vio::Builder builder =
        Vio::builder()
            .setConfigurationYAML(sessionConfigurationYaml(pipeline.tavirelConfigurationYAML))
            .setCalibrationJSONScaled(deviceCalibration.calibrationJson, trackingSize.width,
                                      trackingSize.height)
            .setRecordingFolder(c.recordingFolder)
            .setRecordingOnly(c.recordingOnly || c.disableCameras || c.useEncodedVideo);
    if (pipeline.mapperCallback)
        builder.setMapperCallback(pipeline.mapperCallback);
    if (c.useVioAutoExposure) {
        setManualExposure(kFirstExposureTime, kFirstExposureGain);
        builder.setAutoExposureCallback(
            [this](const AutoExposureOutput& decision) { onAutoExposure(decision); });
    }
    vio = builder.build();
    engineApi = dynamic_cast<api::InternalAPIImplementation*>(vio.get());
    if (!engineApi)
        util::throwHostError("the engine built for the session does not support polling");
    checkUsbSpeed(device);

    shouldQuit.store(false);
    thread = std::make_unique<std::thread>([this] { run(); });
}

SessionImpl::~SessionImpl() {
    if (vio)
        close();
    // The Python objects go with the lock held, in reverse order of the members.
    py::gil_scoped_acquire lock;
    imuQueue = py::object();
    queueSync.reset();
    controlQueue = py::object();
    cameraControl = py::object();
    deviceCalibration.colorResolution = py::object();
    hooks = Hooks();
}

void SessionImpl::checkUsbSpeed(py::object& device) const {
    py::object speed = device.attr("getUsbSpeed")();
    if (speed.is(depthaiValue("UsbSpeed.UNKNOWN"))) {
        if (!configuration.silenceUsbWarnings)
            util::warn("%s\n", unknownUsbSpeedText().c_str());
        return;
    }
    if (speed.attr("value").cast<long>() >=
        depthaiValue("UsbSpeed.SUPER").attr("value").cast<long>())
        return;
    const std::string text = lowUsbSpeedText(py::str(speed.attr("name")).cast<std::string>());
    if (configuration.ensureSufficientUsbSpeed)
        throwLongHostError(text);
    if (!configuration.silenceUsbWarnings)
        util::warn("%s\n", text.c_str());
}

void SessionImpl::setManualExposure(int exposureTime, int gain) {
    cameraControl.attr("setManualExposure")(exposureTime, gain);
    controlQueue.attr("send")(cameraControl);
}

void SessionImpl::onAutoExposure(const AutoExposureOutput& decision) {
    py::gil_scoped_acquire lock;
    ExposureEntry entry;
    if (!exposureHistory.take(decision.time, entry))
        return;
    const ExposureCommand command = exposureCommand(entry, decision);
    setManualExposure(command.exposureTime, command.gain);
}

void SessionImpl::raiseFailure() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        error = failure;
    }
    if (error)
        std::rethrow_exception(error);
}

SessionImpl::EngineUse::EngineUse(SessionImpl& s) : session(s) {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    if (s.failure)
        std::rethrow_exception(s.failure);
    if (s.shouldQuit.load() || !s.vio)
        util::throwHostError("the session is closed");
    ++s.users;
}

SessionImpl::EngineUse::~EngineUse() {
    std::lock_guard<std::mutex> lock(session.stateMutex);
    --session.users;
    session.usersDone.notify_all();
}

bool SessionImpl::hasOutput() {
    return EngineUse(*this)->hasOutput();
}

std::shared_ptr<const VioOutput> SessionImpl::getOutput() {
    return EngineUse(*this)->getOutput();
}

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput() {
    std::shared_ptr<const VioOutput> output;
    {
        EngineUse use(*this);
        py::gil_scoped_release release;
        output = use->waitForOutput();
    }
    raiseFailure();
    if (shouldQuit.load())
        util::throwHostError("terminated during waitForOutput (not safe)");
    return output;
}

bool SessionImpl::work() {
    util::throwHostError("Session::work() is DEPRECATED");
}

void SessionImpl::addTrigger(double time, int tag) {
    EngineUse(*this)->addTrigger(time, tag);
}

void SessionImpl::addAbsolutePose(const Pose& pose, const Matrix3x3& positionCovariance,
                                  double orientationVariance) {
    EngineUse(*this)->addAbsolutePose(pose, positionCovariance, orientationVariance);
}

void SessionImpl::addGnss(double time, const WgsCoordinates& coordinates,
                          const Matrix3x3& covariance) {
    EngineUse(*this)->addGnss(time, coordinates, covariance);
}

CameraPose SessionImpl::getRgbCameraPose(const VioOutput& output) const {
    const CameraPose primary = output.getCameraPose(0);
    const Matrix4x4 m = primary.pose.asMatrix();
    Matrix4x4 n{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                n[i][j] += m[i][k] * deviceCalibration.rgbToPrimary(k, j);
    CameraPose pose;
    pose.pose = Pose::fromMatrix(primary.pose.time, n);
    // The colour camera rides on the same rigid body as the primary one; its
    // centre's velocity differs only by the rotation's share, which the output
    // does not give, so the primary camera's velocity stands in.
    pose.velocity = primary.velocity;
    pose.camera = rgbCamera;
    return pose;
}

void SessionImpl::close() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        shouldQuit.store(true);
    }
    // The session thread needs the interpreter lock to finish its pass, and
    // engine threads may need it to finish a callback.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> closing(closeMutex);
    if (thread && thread->joinable())
        thread->join();
    thread.reset();
    if (!vio)
        return;
    // Wake every host inside waitForOutput, and let each host operation
    // leave the engine before it goes; new ones are refused by now.
    engineApi->closeOutputs();
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        usersDone.wait(lock, [this] { return users == 0; });
    }
    engineApi = nullptr;
    vio.reset();
}

}  // namespace daiPlugin
}  // namespace tavirel
