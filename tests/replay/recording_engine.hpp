/*
 * Lets tests see what a replay asks of its engine. useRecordingEngine() puts a factory into the
 * replay builder, the engine made there turns its input calls into text lines, and these pass
 * through EngineLog::add(), which either keeps a line or throws in its place. Test and engine
 * share ownership of the log, so it can still be read once the engine is gone. The switches that
 * provoke errors are plain fields and have to be set before the replay starts. Frame inputs pass
 * frameInput() first, so a frame can fail before its line is even built.
 */
#ifndef TAVIREL_TESTS_REPLAY_RECORDING_ENGINE_HPP
#define TAVIREL_TESTS_REPLAY_RECORDING_ENGINE_HPP

// A stand-in for the engine that a replay drives: it writes one text line per
// call (operation name and the arguments that tell calls apart) and can hand
// outputs and frame sets to the callbacks the replay installed. Calls come
// from the replay queue's worker; the log is read after the replay ended.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "replay/player/replay_builder_data.hpp"
#include "replay/player/replay_engine.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"

namespace replay_test {

struct EngineLog {
    // Guards `calls` and makes the checks in add() one step with the logging. The callbacks and
    // the plain switches are also touched without it.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Kept as installed, so that a test can call them itself and play the engine's part in
    // delivering results.
    replay::ReplayEngine::OutputCallback outputCallback;
    replay::ReplayEngine::FrameSetCallback frameSetCallback;
    // Set by the engine's destructor, which lets a test check that the replay let go of its
    // engine.
    std::atomic<bool> destroyed{false};
    // Times the replay asked the engine to process what it still queues.
    int queuedInputsProcessed = 0;
    // Thrown by the next frame input when set.
    std::string failFrames;
    // Calls whose line would start with this are refused with an error (and
    // not logged), as the engine's input checks refuse a bad input.
    std::string refuse;
    // Like the engine: output callbacks are refused once a frame came in.
    bool refuseLateCallbacks = false;
    std::atomic<bool> framesSeen{false};
    // The call whose line starts with this fails the engine for good, as an
    // error that stops the odometry's thread does: it and every later call
    // throw `failure` (and are not logged), and the engine says it failed.
    std::string failForGood;
    // The one text thrown by the failing call, by later logged calls and by processQueuedInputs(),
    // so a test can recognise it wherever it surfaces.
    std::string failure = "the engine failed";
    std::atomic<bool> failed{false};
    // Calls made after the engine had failed.
    std::atomic<int> callsAfterFailure{0};

    // The order of the checks matters. A failed engine answers first, so later calls are counted
    // and never reach the prefix tests; then comes the lasting failure, then the single refusal,
    // and only a line that passed them all is logged. The call that causes the failure is not
    // itself counted in `callsAfterFailure`.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed) {
            ++callsAfterFailure;
            throw std::runtime_error(failure);
        }
        // rfind(prefix, 0) == 0 tests for a prefix. Lines carry times with three decimals, so
        // "addGyro 0.1" matches "addGyro 0.100 1" but "addGyro 0.150 1" as well. The empty check
        // is needed because an empty prefix matches every line.
        if (!failForGood.empty() && line.rfind(failForGood, 0) == 0) {
            failed = true;
            throw std::runtime_error(failure);
        }
        if (!refuse.empty() && line.rfind(refuse, 0) == 0)
            throw std::runtime_error("refused " + line);
        calls.push_back(line);
    }
    // Returns a copy made under the lock, so the caller can walk through it without holding
    // anything.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Declared separately to carry the attribute, which has the compiler check the arguments against
// the format: the format is parameter 1, the values start at 2.
inline std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* f, ...) {
    // vsnprintf cuts longer text to 511 characters and still ends it with a zero. Lines with a
    // variable number of entries are therefore put together from several calls.
    char buffer[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof(buffer), f, args);
    va_end(args);
    return buffer;
}

class RecordingEngine : public replay::ReplayEngine {
public:
    explicit RecordingEngine(std::shared_ptr<EngineLog> log) : log(std::move(log)) {}
    ~RecordingEngine() override { log->destroyed = true; }

    api::InternalAPI* engine() override { return nullptr; }
    // A late callback is refused before it is stored, so the earlier one stays in place. Otherwise
    // it is stored first and logged second, so it remains even if add() throws.
    void setOutputCallback(const OutputCallback& callback) override {
        if (log->refuseLateCallbacks && log->framesSeen)
            throw std::runtime_error("Output callback must be set before any processing.");
        log->outputCallback = callback;
        log->add("setOutputCallback");
    }
    void setFrameSetCallback(const FrameSetCallback& callback) override {
        log->frameSetCallback = callback;
        log->add("setFrameSetCallback");
    }
    void setVisualizationEnabled(bool enabled) override {
        log->add(format("setVisualizationEnabled %d", enabled));
    }
    void connectDebugAPI(odometry::DebugAPI&) override { log->add("connectDebugAPI"); }
    // Only counted, never logged, so it does not show up between the expected lines. The count
    // goes up even when the engine has failed and the call throws, and `callsAfterFailure` is left
    // alone.
    void processQueuedInputs() override {
        ++log->queuedInputsProcessed;
        if (log->failed)
            throw std::runtime_error(log->failure);
    }
    bool hasFailed() override { return log->failed; }

    // Only x is written, which is enough to tell samples apart: time 0.1 and x 0.25 give "addGyro
    // 0.100 0.25". The %g drops trailing zeros, so expected lines must do so too.
    void addGyro(double t, const tavirel::Vector3d& v) override {
        log->add(format("addGyro %.3f %g", t, v.x));
    }
    void addAcc(double t, const tavirel::Vector3d& v) override {
        log->add(format("addAcc %.3f %g", t, v.x));
    }
    void addMagnetometer(double t, const tavirel::Vector3d&) override {
        log->add(format("addMagnetometer %.3f", t));
    }
    void addWorldMagneticField(double t, const tavirel::Vector3d&) override {
        log->add(format("addWorldMagneticField %.3f", t));
    }
    void addAltitude(double t, float a) override { log->add(format("addAltitude %.3f %g", t, a)); }
    void addSpeed(double t, double s, double v) override {
        log->add(format("addSpeed %.3f %g %g", t, s, v));
    }
    void addFrameCameraRaysTo3D(double t, const std::vector<tavirel::CameraRayTo3DMatch>& m,
                                int c) override {
        log->add(format("addFrameCameraRaysTo3D %.3f %zu %d", t, m.size(), c));
    }
    void addFrameCameraRaysToWgs(double t, const std::vector<tavirel::CameraRayToWgsMatch>& m,
                                 int c) override {
        log->add(format("addFrameCameraRaysToWgs %.3f %zu %d", t, m.size(), c));
    }
    // The two overloads log under different names, ending in their number of arguments, since a
    // shared name would hide which of them the replay chose.
    void addGnss(double t, const tavirel::WgsCoordinates& c, const tavirel::Quaternion&,
                 const tavirel::Matrix3x3&, double variance) override {
        log->add(format("addGnss5 %.3f %g %g", t, c.latitude, variance));
    }
    void addGnss(double t, const tavirel::WgsCoordinates& c, const tavirel::Matrix3x3&) override {
        log->add(format("addGnss3 %.3f %g", t, c.latitude));
    }
    void addLidarSample(const util::LidarSample& s) override {
        log->add(format("addLidarSample %.3f", s.time));
    }
    // The time comes from the pose itself, as there is no separate argument for it.
    void addAbsolutePose(const tavirel::Pose& p, const tavirel::Matrix3x3&, double) override {
        log->add(format("addAbsolutePose %.3f", p.time));
    }
    void addVelocity(double t, const tavirel::Vector3d&, const tavirel::Matrix3x3&) override {
        log->add(format("addVelocity %.3f", t));
    }
    void addTrigger(double t, int tag) override { log->add(format("addTrigger %.3f %d", t, tag)); }

    // The first pixel stands for the whole image, so test images should differ there. A null image
    // is logged as 0, the same as a black first pixel.
    void addFrameMono(double t, int w, int h, const std::uint8_t* px, tavirel::ColorFormat fmt,
                      int f) override {
        frameInput();
        log->add(
            format("addFrameMono %.3f %dx%d px%d fmt%d #%d", t, w, h, first(px, 0), int(fmt), f));
    }
    void addFrameMonoFeaturesOnly(double t, int w, int h, const tavirel::MonocularFeature*,
                                  int count, int f) override {
        frameInput();
        log->add(format("addFrameMonoFeaturesOnly %.3f %dx%d n%d #%d", t, w, h, count, f));
    }
    void addFrameStereo(double t, int w, int h, const std::uint8_t* a, const std::uint8_t* b,
                        tavirel::ColorFormat fmt, int f) override {
        frameInput();
        log->add(format("addFrameStereo %.3f %dx%d px%d,%d fmt%d #%d", t, w, h, first(a, 0),
                        first(b, 0), int(fmt), f));
    }
    // Depth and images appear only as 1 or 0 for present or null; their contents are not looked
    // at.
    void addFrameStereoDepth(double t, int w, int h, const tavirel::MonocularFeature*, int count,
                             const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                             const std::uint8_t* a, const std::uint8_t* b, tavirel::ColorFormat fmt,
                             double scale, int f) override {
        frameInput();
        log->add(format("addFrameStereoDepth %.3f %dx%d n%d depth%d dfmt%d img%d,%d fmt%d s%g #%d",
                        t, w, h, count, depth != nullptr, int(depthFormat), a != nullptr,
                        b != nullptr, int(fmt), scale, f));
    }
    void addFrameUnalignedStereoDepth(double t, int w, int h, const tavirel::MonocularFeature*,
                                      int count, int dw, int dh, const std::uint8_t* depth,
                                      tavirel::ColorFormat depthFormat, double scale,
                                      const std::uint8_t* image, tavirel::ColorFormat fmt,
                                      int f) override {
        frameInput();
        log->add(
            format("addFrameUnalignedStereoDepth %.3f %dx%d n%d %dx%d depth%d dfmt%d s%g "
                   "img%d fmt%d #%d",
                   t, w, h, count, dw, dh, depth != nullptr, int(depthFormat), scale,
                   image != nullptr, int(fmt), f));
    }
    void addFrameRGBD(double t, int w, int h, int dw, int dh, const std::uint8_t*,
                      const std::uint8_t*, tavirel::ColorFormat cf, tavirel::ColorFormat df,
                      double scale, int f) override {
        frameInput();
        log->add(format("addFrameRGBD %.3f %dx%d %dx%d fmt%d,%d s%g #%d", t, w, h, dw, dh, int(cf),
                        int(df), scale, f));
    }
    // Logs the same fields as addFrameRGBD, so the operation name is all that separates the two.
    void addFrameRGBDUnaligned(double t, int w, int h, int dw, int dh, const std::uint8_t*,
                               const std::uint8_t*, tavirel::ColorFormat cf,
                               tavirel::ColorFormat df, double scale, int f) override {
        frameInput();
        log->add(format("addFrameRGBDUnaligned %.3f %dx%d %dx%d fmt%d,%d s%g #%d", t, w, h, dw, dh,
                        int(cf), int(df), scale, f));
    }
    // Appends one bracket per entry, in the order given, so the line also shows how the replay
    // ordered its cameras.
    void addFrameSet(const tavirel::InputFrameSet& s) override {
        frameInput();
        std::string line = format("addFrameSet %.3f #%d", s.time, s.frameNumber);
        for (std::size_t i = 0; i < s.frameCount; ++i) {
            const tavirel::InputFrame& e = s.frames[i];
            // Takes extra data to be a descriptor list without looking at its type field, so
            // entries sent here may carry only that kind or null. Null is logged as d0, like an
            // empty list.
            const auto* d = static_cast<const tavirel::DescriptorFeatureList*>(e.extraData);
            line += format(" [%dx%d px%d fmt%d depth%d n%zu d%zu]", e.width, e.height,
                           e.data != nullptr, int(e.colorFormat), e.isDepth, e.featureCount,
                           d ? d->count : 0);
        }
        log->add(line);
    }
    void addTrackerFrameSet(const tracker::FrameSet& s) override {
        frameInput();
        std::string line = format("addTrackerFrameSet %.3f #%d", s.time, s.frameNumber);
        for (const auto& frame : s.frames)
            line += format(" [%dx%d img%d n%zu]", frame->width, frame->height,
                           frame->image != nullptr, frame->features.size());
        log->add(line);
    }

private:
    static int first(const std::uint8_t* pixels, int fallback) {
        return pixels ? pixels[0] : fallback;
    }
    // Has to run before add() in each frame method. The frame counts as seen even if it then
    // fails, and from then on late output callbacks can be refused.
    void frameInput() {
        log->framesSeen = true;
        if (!log->failFrames.empty())
            throw std::runtime_error(log->failFrames);
    }

    std::shared_ptr<EngineLog> log;
};

// Makes every replay built with `builder` drive a RecordingEngine on `log`.
inline void useRecordingEngine(const tavirel::Replay::Builder& builder,
                               std::shared_ptr<EngineLog> log) {
    // The lambda holds its own reference to the log, so it may run long after this function
    // returned. It ignores the engine builder it is given, so engine settings leave no trace here,
    // and each engine it makes writes to the same log.
    replay::replayBuilderData(builder).engineFactory = [log](const tavirel::Vio::Builder&) {
        return std::make_unique<RecordingEngine>(log);
    };
}

}  // namespace replay_test

#endif
