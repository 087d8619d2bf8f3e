#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_SESSION_IMPL_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_SESSION_IMPL_HPP

// The device session's implementation, shared by its construction and host
// operations (session.cpp) and its thread's data steps (session_steps.cpp).
//
// Threads and locks: the host's threads call the Session operations with the
// interpreter lock held; the session thread takes the lock for each pass and
// gives it up around every engine frame input, during which the engine may
// call onAutoExposure (which takes the lock back). `stateMutex` is a leaf lock
// that guards the stop flag's companions (the thread's failure and the count
// of host operations using the engine); it is never held while the
// interpreter lock is taken.

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/internal_api_implementation.hpp"
#include "tavirel/dai_pipeline.hpp"
#include "tavirel/dai_session.hpp"
#include "wrappers/oak/src/plugin/device_calibration.hpp"
#include "wrappers/oak/src/plugin/exposure_history.hpp"
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

namespace tavirel {
namespace daiPlugin {

// Synchroniser tolerance of the session's frame streams, seconds.
constexpr double kSyncTolerance = 0.01;
// The command sent before the engine exists when VIO auto-exposure is on.
constexpr int kFirstExposureTime = 1000;  // microseconds
constexpr int kFirstExposureGain = 800;

class SessionImpl : public Session {
public:
    // Construction as startSession runs it, with the interpreter lock held.
    SessionImpl(const Pipeline& pipeline, pybind11::object device);
    ~SessionImpl() override;

    bool hasOutput() override;
    std::shared_ptr<const VioOutput> getOutput() override;
    std::shared_ptr<const VioOutput> waitForOutput() override;
    bool work() override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const Pose& pose, const Matrix3x3& positionCovariance,
                         double orientationVariance) override;
    void addGnss(double time, const WgsCoordinates& coordinates,
                 const Matrix3x3& covariance) override;
    CameraPose getRgbCameraPose(const VioOutput& output) const override;
    void close() override;

private:
    // The thread body and its two steps (session_steps.cpp); the steps run
    // with the interpreter lock held and return whether they did work.
    void run();
    bool processImu();
    bool processFrames();
    void processFeatures(const internal::SyncedGroup& group, double t);

    void checkUsbSpeed(pybind11::object& device) const;
    void setManualExposure(int exposureTime, int gain);
    void onAutoExposure(const AutoExposureOutput& decision);
    // A host operation's hold on the engine: raises the thread's failure, or
    // refuses once close has begun; close waits until no hold is left before
    // it destroys the engine.
    class EngineUse {
    public:
        explicit EngineUse(SessionImpl& session);
        ~EngineUse();
        api::InternalAPIImplementation& operator*() const { return *session.engineApi; }
        api::InternalAPIImplementation* operator->() const { return session.engineApi; }

    private:
        SessionImpl& session;
    };
    void raiseFailure();
    // A frame input on the session thread, without the interpreter lock.
    template <class Input>
    void withoutLock(Input input) {
        pybind11::gil_scoped_release release;
        input();
    }

    Hooks hooks;
    Configuration configuration;
    DeviceCalibration deviceCalibration;
    Size trackingSize;
    Size frameSize;
    std::unique_ptr<Vio> vio;
    api::InternalAPIImplementation* engineApi = nullptr;  // the same engine
    pybind11::object cameraControl;
    pybind11::object controlQueue;  // null without a control stream
    std::unique_ptr<internal::QueueSync> queueSync;
    pybind11::object imuQueue;
    ExposureHistory exposureHistory;
    std::vector<MonocularFeature> featureBuffer;
    std::shared_ptr<const Camera> rgbCamera;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> shouldQuit{false};

    std::mutex stateMutex;
    std::condition_variable usersDone;
    int users = 0;               // host operations holding the engine
    std::exception_ptr failure;  // the session thread's, raised to the host
    // Held (without the interpreter lock) for the whole of close, so that two
    // closing threads never join or destroy at once.
    std::mutex closeMutex;
};

}  // namespace daiPlugin
}  // namespace tavirel

#endif
