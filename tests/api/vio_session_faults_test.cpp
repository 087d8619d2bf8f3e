// A session through the public engine interface that meets one fault of the
// host or of its data: a failing output callback, malformed frame sets, frame
// times going back or far ahead. Each is refused or reported once, and the
// session goes on, with the "vio" thread and without it. The scripted back
// end gives one output per processed frame, so what reached the odometry is
// exact.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavirel/vio.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using tavirel::ColorFormat;
using tavirel::Vio;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// IMU samples at 100 Hz, a frame every 10 of them, between two samples.
constexpr double kImuStep = 0.01;
constexpr int kImuPerFrame = 10;
constexpr double kFrameShift = 0.005;

const bool kVioThreadModes[] = {false, true};

std::string modeName(bool vioThread) {
    return vioThread ? "with the vio thread" : "without the vio thread";
}

// One engine with the scripted back end, the errors its input calls raised
// and the output times its callback got.
class Session {
public:
    Session(
        bool vioThread, const std::string& yaml, std::function<void(int)> onOutput = [](int) {},
        bool stereo = false) {
        Vio::Builder builder =
            engine_test::scriptedBuilder(log)
                .setCalibrationJSON(engine_test::calibrationJson(stereo ? std::vector<int>{-1, -1}
                                                                        : std::vector<int>{-1}))
                .setConfigurationYAML(std::string("useStereo: ") + (stereo ? "true" : "false") +
                                      "\nvioThread: " + (vioThread ? "true" : "false") +
                                      // Fed as fast as it goes: the "vio" thread
                                      // would drop frames.
                                      "\nblockingReplay: true\n" + yaml);
        vio = builder.build();
        vio->setOutputCallback([this, onOutput](std::shared_ptr<const tavirel::VioOutput> out) {
            int index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                index = static_cast<int>(outputTimes.size());
                outputTimes.push_back(out->pose.time);
            }
            onOutput(index);
        });
        pixels.assign(static_cast<std::size_t>(kWidth * kHeight), 0);
    }

    // Runs an input call, keeping its error.
    void call(const std::function<void()>& input) {
        const std::string error = test_support::messageOf(input);
        if (error != "<no error>")
            errors.push_back(error);
    }

    static double frameTime(int frame) { return frame * kImuPerFrame * kImuStep + kFrameShift; }

    // `frames` frames with their IMU samples; `frameInput(n, time)` feeds
    // frame n, by default a mono frame of changing pixels.
    void run(int frames, const std::function<void(int, double)>& frameInput = {}) {
        for (int i = 0; i <= frames * kImuPerFrame; ++i) {
            if (i % kImuPerFrame == 0 && i / kImuPerFrame < frames) {
                const int n = i / kImuPerFrame;
                if (frameInput)
                    frameInput(n, frameTime(n));
                else
                    monoFrame(n, frameTime(n));
            }
            const double t = i * kImuStep;
            call([&] { vio->addGyro(t, {0.0, 0.0, 0.0}); });
            call([&] { vio->addAcc(t, {0.0, 0.0, 9.81}); });
        }
    }

    void monoFrame(int n, double time) {
        std::fill(pixels.begin(), pixels.end(), static_cast<std::uint8_t>(n));
        call(
            [&] { vio->addFrameMono(time, kWidth, kHeight, pixels.data(), ColorFormat::GRAY, n); });
    }

    // A frame set of `count` entries over the pixels of frame n.
    void frameSet(int n, double time, std::size_t count) {
        std::fill(pixels.begin(), pixels.end(), static_cast<std::uint8_t>(n));
        std::vector<tavirel::InputFrame> entries(count);
        for (tavirel::InputFrame& e : entries) {
            e.data = pixels.data();
            e.width = kWidth;
            e.height = kHeight;
        }
        const tavirel::InputFrameSet input{entries.data(), count, time, n};
        call([&] { vio->addFrameSet(&input); });
    }

    // Lets the engine finish what the inputs made ready, then closes it.
    void finish() {
        call([&] { engine_test::internal(*vio).processQueuedInputs(); });
        vio.reset();
    }

    std::vector<double> outputs() const {
        std::lock_guard<std::mutex> lock(mutex);
        return outputTimes;
    }

    std::size_t processedFrames() const { return log->frameSets().size(); }

    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
    std::unique_ptr<Vio> vio;
    std::vector<std::string> errors;
    std::vector<std::uint8_t> pixels;

private:
    mutable std::mutex mutex;
    std::vector<double> outputTimes;
};

// The host's callback throws once, at its 5th output: the error reaches the
// host once, from an input call (or as a warning when the engine closes
// first), and every later output still arrives, in every output-delivery
// mode.
TEST(VioSessionFaults, ACallbackErrorReachesTheHostOnceAndTheSessionGoesOn) {
    const int frames = 40;
    for (const bool vioThread : kVioThreadModes) {
        // A blocking output queue: the outputs of a host that feeds faster
        // than its callback are all delivered.
        for (const char* delivery :
             {"threadedOutput: true\ndropOldestOutputs: false\n", "threadedOutput: false\n"}) {
            SCOPED_TRACE(modeName(vioThread) + ", " + delivery);
            Session clean(vioThread, delivery);
            clean.run(frames);
            clean.finish();
            ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
            ASSERT_GE(clean.outputs().size(), static_cast<std::size_t>(frames - 1));

            Session failing(vioThread, delivery, [](int index) {
                if (index == 4)
                    throw std::runtime_error("the host's callback failed");
            });
            testing::internal::CaptureStderr();
            failing.run(frames);
            failing.finish();
            const std::string warnings = testing::internal::GetCapturedStderr();
            // An output thread may deliver the failing output after the
            // last input call: then the error comes as a warning at the close.
            const bool warned = warnings.find(
                                    "Tavirel WARN: An output callback failed: the host's callback "
                                    "failed") != std::string::npos;
            if (warned) {
                EXPECT_TRUE(failing.errors.empty()) << failing.errors.front();
            } else {
                ASSERT_EQ(failing.errors.size(), 1u);
                EXPECT_EQ(failing.errors[0], "the host's callback failed");
            }
            EXPECT_EQ(failing.outputs(), clean.outputs());
        }
    }
}

// Malformed frame sets, in the middle of a stereo session, are refused at
// the call with a clear error every time, and the good frame sets around
// them all reach the odometry.
TEST(VioSessionFaults, MalformedFrameSetsAreRefusedAtTheCall) {
    struct Case {
        const char* what;
        std::function<void(tavirel::InputFrame*, tavirel::InputFrameSet&)> spoil;
        std::string error;
    };
    const tavirel::MonocularFeature feature{1, 10.0f, 10.0f};
    const Case cases[] = {
        {"no entries",
         [](tavirel::InputFrame*, tavirel::InputFrameSet& set) { set.frameCount = 0; },
         "Tavirel error: A frame set needs at least one frame (got 0)."},
        {"no frame list",
         [](tavirel::InputFrame*, tavirel::InputFrameSet& set) { set.frames = nullptr; },
         "Tavirel error: A frame set needs at least one frame (got 2, no frame list)."},
        {"first entry without pixels or features",
         [](tavirel::InputFrame* e, tavirel::InputFrameSet&) { e[0].data = nullptr; },
         "Tavirel error: Frame 0 of the frame set has neither pixels nor features."},
        {"second entry without pixels or features",
         [](tavirel::InputFrame* e, tavirel::InputFrameSet&) { e[1].data = nullptr; },
         "Tavirel error: Frame 1 of the frame set has neither pixels nor features."},
        {"a feature count without the list",
         [](tavirel::InputFrame* e, tavirel::InputFrameSet&) {
             e[1].data = nullptr;
             e[1].featureCount = 3;
         },
         "Tavirel error: Frame 1 of the frame set has 3 features but no feature list."},
        {"an unknown kind of extra data instead of pixels",
         [&](tavirel::InputFrame* e, tavirel::InputFrameSet&) {
             e[0].data = nullptr;
             e[0].extraData = &feature;
             e[0].extraDataType = 3;
         },
         "Tavirel error: Frame 0 of the frame set has neither pixels nor features."},
    };
    const int frames = 30;
    for (const bool vioThread : kVioThreadModes) {
        SCOPED_TRACE(modeName(vioThread));
        Session session(
            vioThread, "", [](int) {}, true);
        std::vector<std::string> expected;
        std::size_t good = 0;
        session.run(frames, [&](int n, double time) {
            // The first set is malformed too: the sets after it must not
            // depend on it.
            if (n % 2 == 0 && n > 0) {
                session.frameSet(n, time, 2);
                ++good;
                return;
            }
            const Case& c =
                n == 0 ? cases[2] : cases[static_cast<std::size_t>(n / 2) % std::size(cases)];
            std::fill(session.pixels.begin(), session.pixels.end(), static_cast<std::uint8_t>(n));
            tavirel::InputFrame entries[2];
            for (tavirel::InputFrame& e : entries) {
                e.data = session.pixels.data();
                e.width = kWidth;
                e.height = kHeight;
            }
            tavirel::InputFrameSet input{entries, 2, time, n};
            c.spoil(entries, input);
            expected.push_back(c.error);
            session.call([&] { session.vio->addFrameSet(&input); });
        });
        session.finish();
        EXPECT_EQ(session.errors, expected);
        // The last frame set may wait for an IMU sample after its time.
        EXPECT_GE(session.processedFrames() + 1, good);
        EXPECT_GE(session.outputs().size() + 1, good);
    }
}

// A frame set that saw nothing (feature lists, all empty, and no pixels)
// is completed and shown to the frame-set callback, but the odometry never
// sees it; the frames after it go on.
TEST(VioSessionFaults, AFrameSetOfEmptyFeatureListsNeverReachesTheOdometry) {
    for (const bool vioThread : kVioThreadModes) {
        SCOPED_TRACE(modeName(vioThread));
        Session session(vioThread, "");
        std::mutex mutex;
        std::vector<int> completed;
        engine_test::internal(*session.vio)
            .setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> set) {
                std::lock_guard<std::mutex> lock(mutex);
                completed.push_back(set->frameNumber);
            });
        const tavirel::MonocularFeature none[1] = {{0, 0.0f, 0.0f}};
        session.run(10, [&](int n, double time) {
            if (n != 4) {
                session.monoFrame(n, time);
                return;
            }
            tavirel::InputFrame entry;
            entry.width = kWidth;
            entry.height = kHeight;
            entry.features = none;
            entry.featureCount = 0;
            const tavirel::InputFrameSet input{&entry, 1, time, n};
            session.call([&] { session.vio->addFrameSet(&input); });
        });
        session.finish();
        EXPECT_TRUE(session.errors.empty()) << session.errors.front();
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_NE(std::find(completed.begin(), completed.end(), 4), completed.end());
        }
        std::vector<int> processed;
        for (const auto& set : session.log->frameSets())
            processed.push_back(set->frameNumber);
        EXPECT_EQ(std::count(processed.begin(), processed.end(), 4), 0);
        EXPECT_GE(processed.size(), 8u);
    }
}

// With the output front end, every second frame stamped half a second in
// the past is discarded by the synchroniser: it gets no output, and no
// output goes back in time.
TEST(VioSessionFaults, DiscardedFramesGetNoFrontEndOutputs) {
    const int frames = 40;
    for (const bool vioThread : kVioThreadModes) {
        SCOPED_TRACE(modeName(vioThread));
        Session session(vioThread, "useOutputFrontEnd: true\n");
        testing::internal::CaptureStderr();
        session.run(frames,
                    [&](int n, double time) { session.monoFrame(n, n % 2 ? time - 0.5 : time); });
        session.finish();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find("Duplicate or unordered frame timestamps"), std::string::npos);
        EXPECT_TRUE(session.errors.empty()) << session.errors.front();
        const std::vector<double> outputs = session.outputs();
        EXPECT_TRUE(std::is_sorted(outputs.begin(), outputs.end()));
        EXPECT_LE(outputs.size(), static_cast<std::size_t>(frames / 2));
        EXPECT_GE(outputs.size(), static_cast<std::size_t>(frames / 2 - 3));
        for (const double t : outputs) {
            const long frame = std::lround((t - kFrameShift) / (kImuPerFrame * kImuStep));
            EXPECT_NEAR(Session::frameTime(static_cast<int>(frame)), t, 1e-9);
            EXPECT_EQ(frame % 2, 0) << "an output at " << t;
        }
    }
}

// One frame time far ahead (a clock glitch) is discarded with a warning;
// it does not become the newest frame time, so the frames after it all
// reach the odometry.
TEST(VioSessionFaults, AFrameFarAheadDoesNotStopTheFramesAfterIt) {
    const int frames = 30;
    for (const double ahead : {1e15, 1e6}) {
        for (const bool vioThread : kVioThreadModes) {
            SCOPED_TRACE(modeName(vioThread) + ", " + std::to_string(ahead) + " s");
            Session session(vioThread, "");
            testing::internal::CaptureStderr();
            session.run(frames, [&](int n, double time) {
                session.monoFrame(n, n == 10 ? time + ahead : time);
            });
            session.finish();
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_NE(warnings.find("s ahead of the newest IMU sample, discarded frame count 1"),
                      std::string::npos)
                << warnings;
            EXPECT_TRUE(session.errors.empty()) << session.errors.front();
            std::vector<int> processed;
            for (const auto& set : session.log->frameSets())
                processed.push_back(set->frameNumber);
            EXPECT_EQ(std::count(processed.begin(), processed.end(), 10), 0);
            EXPECT_GE(processed.size(), static_cast<std::size_t>(frames - 2));
            ASSERT_FALSE(processed.empty());
            EXPECT_GE(processed.back(), frames - 2);
        }
    }
}

}  // namespace
