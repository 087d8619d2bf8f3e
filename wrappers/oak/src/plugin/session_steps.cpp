// The session thread: each pass moves at most one IMU message and one
// synchronised frame group from the device into the engine. A pass that fails
// stops the thread; the failure is kept for the host, whose next call (or
// waiting call) raises it.

#include <pybind11/gil.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "util/error.hpp"
#include "wrappers/oak/src/plugin/image_message.hpp"
#include "wrappers/oak/src/plugin/session_impl.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {
namespace {

// The source path that the assertion text names, with its fixed line.
constexpr const char* kAssertionSource = "wrappers/oak/src/plugin";
constexpr int kEncodedPrimaryLine = 557;
// Slept only after a pass that moved nothing, so an idle thread looks at the queues at most about
// a thousand times a second.
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

// An unset hook, or one set to None, is skipped.
void callHook(const py::object& hook, const py::handle& message) {
    // A default-constructed py::object holds a null pointer, so that is tested before the None
    // check. An exception from the hook is not caught here: it climbs to run() and ends the
    // session thread.
    if (hook && !hook.is_none())
        hook(message);
}

// The readings pass through float before they widen to double, so 0.1 arrives as about
// 0.100000001.
Vector3d sample(const py::handle& report) {
    return {static_cast<double>(report.attr("x").cast<float>()),
            static_cast<double>(report.attr("y").cast<float>()),
            static_cast<double>(report.attr("z").cast<float>())};
}

// Gives null both for a name that the group lacks and for an entry not marked present. The pointer
// aims into the group, so it is valid only while that group lives unchanged.
const py::object* find(const internal::SyncedGroup& group, const char* name) {
    auto it = group.images.find(name);
    return it != group.images.end() && it->second.present ? &it->second.message : nullptr;
}

}  // namespace

// Takes the interpreter lock afresh for each pass and gives it up before sleeping, so Python
// threads can run in between. The quit flag is tested between passes, so a pass under way is
// finished first.
void SessionImpl::run() {
    while (!shouldQuit.load()) {
        bool worked = false;
        try {
            py::gil_scoped_acquire lock;
            try {
                worked = processImu();
                if (!configuration.disableCameras && processFrames())
                    worked = true;
            } catch (py::error_already_set& e) {
                // Python errors hold Python objects: turn them into text here,
                // with the lock held.
                util::throwHostError("the session thread stopped on a Python error: %s", e.what());
            }
        } catch (...) {
            {
                // Unwinding has already released the interpreter lock, so this thread does not
                // hold it while it waits for stateMutex. The failure is stored before
                // closeOutputs(), so a host woken by the close finds the reason in place.
                std::lock_guard<std::mutex> lock(stateMutex);
                failure = std::current_exception();
            }
            // Wake the hosts that wait for outputs: none will come.
            engineApi->closeOutputs();
            return;
        }
        if (!worked)
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + kIdleSleep);
    }
}

bool SessionImpl::processImu() {
    // DepthAI's get() waits when the queue is empty, which would hold up the frames of this pass
    // too, so has() is asked first.
    if (!imuQueue.attr("has")().cast<bool>())
        return false;
    py::object message = imuQueue.attr("get")();
    py::object packets = message.attr("packets");
    callHook(hooks.imu, message);
    for (py::handle packet : packets) {
        py::object acc = packet.attr("acceleroMeter");
        py::object gyro = packet.attr("gyroscope");
        // All four values are read before either sample goes to the engine, so a packet whose
        // gyroscope part cannot be read adds no accelerometer sample either. Earlier packets of
        // the same message have been handed over by then.
        const double accTime = messageTime(acc);
        const Vector3d accValue = sample(acc);
        const double gyroTime = messageTime(gyro);
        const Vector3d gyroValue = sample(gyro);
        vio->addAcc(accTime, accValue);
        vio->addGyro(gyroTime, gyroValue);
    }
    return true;
}

// The configuration picks the path first, then the contents of the group. Python attributes are
// read and hooks called before each withoutLock(), whose lambda uses only plain values and
// pointers; a new path must keep Python calls out of it too.
bool SessionImpl::processFrames() {
    // poll() comes first because it fills the group. When nothing joined, the group is no more
    // complete than before, so isSynced() is not asked.
    if (!queueSync->poll() || !queueSync->isSynced())
        return false;
    // This copy holds references to the Python messages, so they outlive the engine calls below,
    // and the pointers from find() aim into it. Its destruction on return drops those references,
    // which needs the interpreter lock that run() holds.
    const internal::SyncedGroup group = queueSync->getSynced();
    const Configuration& c = configuration;
    const py::object* primary = find(group, "primary");
    const py::object* secondary = find(group, "secondary");
    const py::object* depth = find(group, "depth");
    const py::object* primaryScript = find(group, "primaryScript");
    const py::object* secondaryScript = find(group, "secondaryScript");
    double tP = primary ? frameTime(*primary) : -1.0;

    // Encoded video returns from within this block, so the frame hooks, the exposure history and
    // the feature paths below are not reached in this mode.
    if (c.useEncodedVideo) {
        if (!primary)
            util::throwHostError("assert failed: %s:%d", kAssertionSource, kEncodedPrimaryLine);
        const ImageView first = imageView(*primary);
        const int width = primary->attr("getWidth")().cast<int>();
        const int height = primary->attr("getHeight")().cast<int>();
        InputFrame frames[2];
        std::size_t count = 1;
        frames[0].data = first.data;
        frames[0].dataSize = first.size;
        frames[0].width = width;
        frames[0].height = height;
        frames[0].colorFormat = ColorFormat::ENCODED_H264;
        ImageView second;
        if (secondary) {
            second = imageView(*secondary);
            // The copy carries over the primary's width, height and format; only the data pointer
            // and size are replaced, so the secondary stream must have the same dimensions.
            frames[1] = frames[0];
            frames[1].data = second.data;
            frames[1].dataSize = second.size;
            count = 2;
        }
        InputFrameSet set;
        set.frames = frames;
        set.frameCount = count;
        set.time = tP;
        set.frameNumber = 0;
        withoutLock([&] { vio->addFrameSet(&set); });
        return true;
    }

    double tD = -1.0;
    if (depth) {
        tD = frameTime(*depth);
        if (tP < 0)
            tP = tD;
        callHook(hooks.depth, *depth);
    }
    if (primaryScript)
        callHook(c.useColor ? hooks.color : hooks.monoPrimary, *primaryScript);
    if (secondaryScript)
        callHook(hooks.monoSecondary, *secondaryScript);
    // Depth sets the group's time when it is there: primary at 10.000 and depth at 10.004 give
    // 10.004. The engine frame and the exposure entry share this value.
    const double t = depth ? tD : tP;
    if (c.useVioAutoExposure) {
        // Without a primary image the script-linked one supplies the exposure; with neither,
        // nothing is pushed.
        const py::object* source = primary ? primary : primaryScript;
        if (source) {
            exposureHistory.push(
                source->attr("getExposureTime")().attr("microseconds").cast<std::uint32_t>(),
                source->attr("getSensitivity")().cast<std::uint32_t>(), t);
        }
    }

    auto features = group.features.find("trackedFeatures");
    const bool hasFeatures = features != group.features.end() && features->second.present;
    // Both stereo branches come before the test for features, so with useStereo set, tracked
    // features are passed over unless useFeatureTracker is set as well.
    if (c.useStereo && !c.useFeatureTracker && c.useGrayDepth) {
        if (!primary || !depth)
            util::throwHostError("the gray-depth path needs primary and depth frames");
        const ColorFormat format = colorFormatOf(*primary);
        checkDimensions(*depth, "depth", frameSize.width, frameSize.height);
        const ImageView depthView = imageView(*depth);
        checkDimensions(*primary, "primary stereo", trackingSize.width, trackingSize.height);
        callHook(hooks.monoPrimary, *primary);
        const ImageView image = imageView(*primary);
        const int width = primary->attr("getWidth")().cast<int>();
        const int height = primary->attr("getHeight")().cast<int>();
        const double scale = deviceCalibration.depthScale;
        // One width and height, read from primary, describe both buffers in this call, so depth
        // has to match primary in size.
        withoutLock([&] {
            vio->addFrameRGBDSameSize(t, width, height, image.data, depthView.data, format,
                                      ColorFormat::GRAY16, scale, 0);
        });
    } else if (c.useStereo && !c.useFeatureTracker) {
        if (!primary || !secondary)
            util::throwHostError("the stereo path needs primary and secondary frames");
        const ColorFormat format = colorFormatOf(*primary);
        checkDimensions(*primary, "primary stereo", trackingSize.width, trackingSize.height);
        checkDimensions(*secondary, "secondary stereo", trackingSize.width, trackingSize.height);
        callHook(hooks.monoPrimary, *primary);
        callHook(hooks.monoSecondary, *secondary);
        const ImageView first = imageView(*primary);
        const ImageView second = imageView(*secondary);
        const int width = primary->attr("getWidth")().cast<int>();
        const int height = primary->attr("getHeight")().cast<int>();
        withoutLock(
            [&] { vio->addFrameStereo(t, width, height, first.data, second.data, format, 0); });
    } else if (hasFeatures) {
        callHook(hooks.trackedFeatures, features->second.message);
        processFeatures(group, t);
    } else {
        if (!primary)
            util::throwHostError("the mono path needs primary frames");
        checkDimensions(*primary, "primary mono", trackingSize.width, trackingSize.height);
        const ImageView image = imageView(*primary);
        callHook(c.useColor ? hooks.color : hooks.monoPrimary, *primary);
        const ColorFormat format = colorFormatOf(*primary);
        withoutLock([&] {
            vio->addFrameMono(t, trackingSize.width, trackingSize.height, image.data, format, 0);
        });
    }
    return true;
}

// Sends the tracked points with the depth and images that the group offers. The caller must have
// checked that trackedFeatures is in the group, since at() throws otherwise.
void SessionImpl::processFeatures(const internal::SyncedGroup& group, double t) {
    const Configuration& c = configuration;
    const internal::SyncedFeatures& tracked = group.features.at("trackedFeatures");
    featureBuffer.clear();
    for (py::handle f : tracked.features) {
        py::object position = f.attr("position");
        featureBuffer.push_back({f.attr("id").cast<int>(), position.attr("x").cast<float>(),
                                 position.attr("y").cast<float>()});
    }
    // Taken after the loop, because push_back() can move the storage. The engine reads through
    // this pointer, so featureBuffer must not change before the call returns.
    const MonocularFeature* list = featureBuffer.data();
    const std::size_t count = featureBuffer.size();

    const py::object* primaryScript = find(group, "primaryScript");
    ImageView image;
    ColorFormat imageFormat = ColorFormat::NONE;
    // A script message of width 0 counts as no image: the format stays NONE, and the features are
    // still sent.
    if (primaryScript && primaryScript->attr("getWidth")().cast<int>() > 0) {
        image = imageView(*primaryScript);
        imageFormat = image.data ? colorFormatOf(*primaryScript) : ColorFormat::NONE;
    }
    const py::object* depth = find(group, "depth");
    const double scale = deviceCalibration.depthScale;
    if (c.useStereo) {
        if (!depth)
            util::throwHostError("the stereo feature path needs depth frames");
        checkDimensions(*depth, "depth", frameSize.width, frameSize.height);
        const ImageView depthView = imageView(*depth);
        // With color, points and image go with trackingSize and depth with frameSize. The other
        // stereo call gets frameSize alone.
        if (c.useColor) {
            withoutLock([&] {
                vio->addFrameUnalignedStereoDepth(
                    t, trackingSize.width, trackingSize.height, list, count, frameSize.width,
                    frameSize.height, depthView.data, ColorFormat::GRAY16,
                    static_cast<float>(scale), image.data, imageFormat, 0);
            });
            return;
        }
        const py::object* secondaryScript = find(group, "secondaryScript");
        ImageView second;
        if (secondaryScript && secondaryScript->attr("getWidth")().cast<int>() > 0)
            second = imageView(*secondaryScript);
        // Both key-frame images or neither: a lone one has no partner to pair with.
        const bool both = image.data && second.data;
        withoutLock([&] {
            vio->addFrameStereoDepth(t, frameSize.width, frameSize.height, list, count,
                                     depthView.data, ColorFormat::GRAY16,
                                     both ? image.data : nullptr, both ? second.data : nullptr,
                                     imageFormat, static_cast<float>(scale), 0);
        });
        return;
    }
    // Primary is optional here and only its dimensions are checked; the image passed on comes from
    // primaryScript.
    const py::object* primary = find(group, "primary");
    if (primary)
        checkDimensions(*primary, "primary mono (meta)", trackingSize.width, trackingSize.height);
    withoutLock([&] {
        vio->addFrameMonoFeatures(t, trackingSize.width, trackingSize.height, list, count,
                                  image.data, imageFormat, 0);
    });
}

}  // namespace daiPlugin
}  // namespace tavirel
