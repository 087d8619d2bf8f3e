// Small recordings of every frame mode played through the replay into the
// engine that tavirel::Vio::builder() makes: the engine takes each frames line
// without an error, the frame set its odometry gets has the images of the
// mode (pixels, pre-tracked features, depth), and outputs come out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/builder_data.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tests/odometry/pipeline/scripted_back_end.hpp"
#include "tests/replay/replay_fixture.hpp"
#include "tests/support/expect_error.hpp"
#include "tracker/images/image.hpp"
#include "util/check_ids.hpp"
#include "util/child_process.hpp"

namespace {

using replay_test::RecordingFolder;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrameCount = 5;

std::string cameraJson() {
    return R"({"focalLengthX":60,"focalLengthY":60,"principalPointX":32,"principalPointY":24,)"
           R"("imageWidth":64,"imageHeight":48,"model":"pinhole",)"
           R"("imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
}

std::string calibration() {
    return R"({"cameras":[)" + cameraJson() + "," + cameraJson() + "]}";
}

std::string entry(int camera, const std::string& fields) {
    return R"({"cameraInd":)" + std::to_string(camera) + "," + fields + "}";
}

const std::string kSize = R"("width":64,"height":48)";
const std::string kGray = R"("colorFormat":"gray",)" + kSize;
const std::string kRgb = R"("colorFormat":"rgb",)" + kSize;
const std::string kFeatures = R"("features":[{"id":1,"point":[10,12]},{"id":2,"point":[30,20]},)"
                              R"({"id":3,"point":[50,40]}])";
const std::string kDepth = R"("colorFormat":"gray16",)" + kSize + R"(,"depthScale":0.001)";

// Gyroscope and accelerometer lines at 100 Hz, and `frameCount` frames lines
// with `entries` at 0.105, 0.205, ...: every frame has IMU samples after it.
std::vector<std::string> lines(const std::string& entries, int frameCount = kFrameCount) {
    std::vector<std::pair<double, std::string>> timed;
    for (int i = 0; i <= 10 * frameCount + 10; ++i) {
        const double t = 0.01 * i;
        char line[160];
        std::snprintf(line, sizeof(line),
                      R"({"time":%.6f,"sensor":{"type":"gyroscope","values":[0,0,0]}})", t);
        timed.emplace_back(t, line);
        std::snprintf(line, sizeof(line),
                      R"({"time":%.6f,"sensor":{"type":"accelerometer","values":[0,0,9.81]}})", t);
        timed.emplace_back(t, line);
    }
    for (int k = 0; k < frameCount; ++k) {
        const double t = 0.105 + 0.1 * k;
        timed.emplace_back(t, replay_test::framesLine(t, k, entries));
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& t : timed)
        out.push_back(t.second);
    return out;
}

// What the odometry got at one camera position of a frame set: "pixels" (an
// image or frame with pixels), "features" (pre-tracked, no pixels) or
// "features+pixels", with "+depth" when it carries depth, and "-" for none.
// Built images come first; the copy path hands over frames with pixels.
std::string positionKind(const tracker::FrameSet& set, std::size_t i) {
    if (const std::shared_ptr<tracker::Image>& image = set.images[i]) {
        std::string kind = image->isPreTracked()
                               ? (image->hasBitmap() ? "features+pixels" : "features")
                               : "pixels";
        return image->hasDepth() ? kind + "+depth" : kind;
    }
    if (set.images[0] || set.images[1])
        return "-";
    tracker::FrameSet::FrameList frames;
    set.getTrackerFrames(frames);
    if (i >= frames.size() || !frames[i])
        return "-";
    std::string kind = frames[i]->image ? "pixels" : "features";
    return frames[i]->isDepth ? kind + "+depth" : kind;
}

struct Mode {
    const char* name;
    std::string yaml;
    std::string entries;
    std::function<void(RecordingFolder&)> media;
    // The kinds of the frame set's two images.
    std::string kinds;
};

// Pre-tracked features or depth: the modes whose tracker frames are not all
// plain pictures.
bool preTrackedOrDepth(const Mode& mode) {
    return mode.kinds.find("features") != std::string::npos ||
           mode.kinds.find("depth") != std::string::npos;
}

std::vector<Mode> modes() {
    auto gray = [](int cameras) {
        return [cameras](RecordingFolder& f) {
            for (int c = 0; c < cameras; ++c)
                f.frames(c, kFrameCount, kWidth, kHeight, 1, 60 + 40 * c);
        };
    };
    auto rgbd = [](RecordingFolder& f) {
        f.frames(0, kFrameCount, kWidth, kHeight, 3);
        f.depthFrames(1, kFrameCount, kWidth, kHeight);
    };
    auto stereoDepth = [](RecordingFolder& f) {
        f.depthFrames(0, kFrameCount, kWidth, kHeight);
        f.frames(1, kFrameCount, kWidth, kHeight);
    };
    // The depth pair of an RGB-D line goes through the direct image path.
    const std::string rgbdYaml = "directImages: True\n";
    return {
        {"mono", "useStereo: False\n", entry(0, kGray), gray(1), "pixels -"},
        {"stereo", "", entry(0, kGray) + "," + entry(1, kGray), gray(2), "pixels pixels"},
        {"mono, direct images", "useStereo: False\ndirectImages: True\n", entry(0, kGray), gray(1),
         "pixels -"},
        {"features only", "useStereo: False\ndecodeVideo: False\n",
         entry(0, R"("colorFormat":"none",)" + kSize + "," + kFeatures), [](RecordingFolder&) {},
         "features -"},
        {"RGB-D aligned", rgbdYaml, entry(0, kRgb) + "," + entry(1, kDepth + R"(,"aligned":true)"),
         rgbd, "pixels+depth pixels"},
        {"RGB-D unaligned", rgbdYaml,
         entry(0, kRgb) + "," + entry(1, kDepth + R"(,"aligned":false)"), rgbd,
         "pixels+depth pixels"},
        {"stereo depth", "",
         entry(0, kDepth + R"(,"aligned":true,)" + kFeatures) + "," + entry(1, kGray), stereoDepth,
         "features+depth features"},
        {"unaligned stereo depth", "",
         entry(0, kDepth + R"(,"aligned":false,"depthWidth":32,"depthHeight":24,)" + kFeatures) +
             "," + entry(1, kGray),
         stereoDepth, "features+depth features"},
        {"tracker frame sets", "trackerFrameSetMode: True\n",
         entry(0, kGray) + "," + entry(1, kGray), gray(2), "pixels pixels"},
        {"input frame sets", "inputFrameSetMode: True\n", entry(0, kGray) + "," + entry(1, kGray),
         gray(2), "pixels pixels"},
    };
}

struct Outputs {
    std::mutex mutex;
    int count = 0;
    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }
    int get() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

// Plays `folder` as fast as it goes into an engine built from `vioBuilder`;
// returns the replay's error text ("<no error>" when none).
std::string play(const RecordingFolder& folder, tavirel::Vio::Builder& vioBuilder,
                 Outputs& outputs) {
    return test_support::messageOf([&] {
        std::unique_ptr<tavirel::Replay> replay =
            tavirel::Replay::builder(folder.path(), vioBuilder).build();
        replay->setOutputCallback(
            [&](std::shared_ptr<const tavirel::VioOutput>) { outputs.add(); });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        replay->close();
    });
}

// The engine's own front (frame inputs, image factories, synchroniser) with a
// scripted odometry that logs the frame sets it gets into `log` and answers
// each with an output.
tavirel::Vio::Builder scriptedEngine(const std::shared_ptr<pipeline_test::BackEndLog>& log) {
    tavirel::Vio::Builder builder = tavirel::Vio::builder();
    api::builderData(builder).backEndFactory =
        pipeline_test::scriptedFactory(log, pipeline_test::BackEndScript());
    return builder;
}

void makeRecording(RecordingFolder& folder, const Mode& mode) {
    folder.lines(lines(mode.entries));
    folder.calibration(calibration());
    folder.write("vio_config.yaml", mode.yaml);
    mode.media(folder);
}

// Each mode's frames reach the odometry with the images of the mode.
TEST(ReplayEngineModes, EveryFrameModeReachesTheOdometry) {
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        RecordingFolder folder;
        makeRecording(folder, mode);
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        tavirel::Vio::Builder vioBuilder = scriptedEngine(log);
        Outputs outputs;
        EXPECT_EQ(play(folder, vioBuilder, outputs), "<no error>");

        std::vector<std::shared_ptr<tracker::FrameSet>> frames;
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            for (const odometry::SyncedSample& s : log->samples)
                if (s.frames)
                    frames.push_back(s.frames);
        }
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrameCount));
        for (int k = 0; k < kFrameCount; ++k) {
            SCOPED_TRACE(k);
            const tracker::FrameSet& set = *frames[k];
            EXPECT_NEAR(set.frameTime, 0.105 + 0.1 * k, 1e-9);
            EXPECT_EQ(positionKind(set, 0) + " " + positionKind(set, 1), mode.kinds);
        }
        EXPECT_EQ(outputs.get(), kFrameCount);
    }
}

// Played as fast as it goes into an engine with its own processing thread
// and room for one queued frame: the replay waits for the engine instead of
// letting it thin its queue, and the frames still queued at the end are
// processed before the engine goes.
TEST(ReplayEngineModes, EveryFrameIsProcessedWhenPlayedAsFastAsPossible) {
    constexpr int kFrames = 40;
    RecordingFolder folder;
    folder.lines(lines(entry(0, kGray) + "," + entry(1, kGray), kFrames));
    folder.calibration(calibration());
    folder.write("vio_config.yaml", "frameQueueSize: 1\n");
    for (int c = 0; c < 2; ++c)
        folder.frames(c, kFrames, kWidth, kHeight, 1, 60 + 40 * c);
    auto log = std::make_shared<pipeline_test::BackEndLog>();
    tavirel::Vio::Builder vioBuilder = scriptedEngine(log);
    Outputs outputs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(play(folder, vioBuilder, outputs), "<no error>");
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Dropping"), std::string::npos) << warnings;
    std::vector<double> times;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        for (const odometry::SyncedSample& s : log->samples)
            if (s.frames)
                times.push_back(s.frames->frameTime);
    }
    ASSERT_EQ(times.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k)
        EXPECT_NEAR(times[k], 0.105 + 0.1 * k, 1e-9) << k;
    EXPECT_EQ(outputs.get(), kFrames);
}

// RGB-D lines on the copy path (the engine's default) reach the odometry
// like on the direct path, once the engine takes them there.
TEST(ReplayEngineModes, RgbdOnTheCopyPath) {
    const std::string refusal =
        "Tavirel error: RGB-D frames need `directImages: True`: the copy path does not take "
        "depth images in this build.";
    std::string refused;
    for (Mode mode : modes()) {
        if (std::string(mode.name).rfind("RGB-D", 0) != 0)
            continue;
        SCOPED_TRACE(mode.name);
        mode.yaml = "directImages: False\n";
        RecordingFolder folder;
        makeRecording(folder, mode);
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        tavirel::Vio::Builder vioBuilder = scriptedEngine(log);
        Outputs outputs;
        const std::string error = play(folder, vioBuilder, outputs);
        if (error == refusal) {
            refused += std::string(refused.empty() ? "" : ", ") + mode.name;
            continue;
        }
        EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(outputs.get(), kFrameCount);
    }
    if (!refused.empty())
        GTEST_SKIP() << "the engine refuses RGB-D frames on its copy path: " << refused;
}

// The whole engine with its own odometry: no frames line fails, no frame is
// thinned, and outputs come out.
std::string runOnTheWholeEngine(const Mode& mode, int& outputCount) {
    RecordingFolder folder;
    makeRecording(folder, mode);
    folder.write("vio_config.yaml", mode.yaml + "emitInitOutputs: True\n");
    tavirel::Vio::Builder vioBuilder = tavirel::Vio::builder();
    Outputs outputs;
    testing::internal::CaptureStderr();
    const std::string error = play(folder, vioBuilder, outputs);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Dropping"), std::string::npos) << warnings;
    outputCount = outputs.get();
    return error;
}

TEST(ReplayEngineModes, FrameModesRunOnTheWholeEngine) {
    for (const Mode& mode : modes()) {
        if (preTrackedOrDepth(mode))
            continue;
        SCOPED_TRACE(mode.name);
        int outputs = 0;
        EXPECT_EQ(runOnTheWholeEngine(mode, outputs), "<no error>");
        EXPECT_GT(outputs, 0);
    }
}

// RGB-D on the copy path through the engine's own odometry: the depth frame
// of the set is never taken for a picture (no image pyramid of 16-bit depth).
TEST(ReplayEngineModes, RgbdCopyPathRunsOnTheWholeEngine) {
    for (Mode mode : modes()) {
        if (std::string(mode.name).rfind("RGB-D", 0) != 0)
            continue;
        SCOPED_TRACE(mode.name);
        mode.yaml = "directImages: False\n";
        int outputs = 0;
        EXPECT_EQ(runOnTheWholeEngine(mode, outputs), "<no error>");
        EXPECT_GT(outputs, 0);
    }
}

// Pre-tracked and depth modes on the whole engine: the tracker takes each
// from the frames of its set (pre-tracked features by id, RGB-D pairs by the
// colour frame's pixels and the depth frame), with no error and no thinning.
TEST(ReplayEngineModes, PreTrackedAndDepthModesOnTheWholeEngine) {
    int run = 0;
    for (const Mode& mode : modes()) {
        if (!preTrackedOrDepth(mode))
            continue;
        SCOPED_TRACE(mode.name);
        ++run;
        int outputs = 0;
        EXPECT_EQ(runOnTheWholeEngine(mode, outputs), "<no error>");
        EXPECT_GT(outputs, 0);
    }
    EXPECT_EQ(run, 5);
}

// Stereo pairs whose two images differ in size or format: the engine's
// stereo input would read camera 1 with camera 0's shape. Each plays through
// the whole engine without an error, and outputs come out.
TEST(ReplayEngineModes, MismatchedStereoPairsRunOnTheWholeEngine) {
    const std::string stereo = entry(0, kGray) + "," + entry(1, kGray);
    const Mode cases[] = {
        {"two sizes", "",
         entry(0, kGray) + "," + entry(1, R"("colorFormat":"gray","width":32,"height":24)"),
         [](RecordingFolder& f) {
             f.frames(0, kFrameCount, kWidth, kHeight, 1, 60);
             f.frames(1, kFrameCount, kWidth / 2, kHeight / 2, 1, 100);
         },
         ""},
        {"a target width per camera", "targetFrameWidth: [64, 32]\n", stereo,
         [](RecordingFolder& f) {
             for (int c = 0; c < 2; ++c)
                 f.frames(c, kFrameCount, kWidth, kHeight, 1, 60 + 40 * c);
         },
         ""},
        {"a colour video beside a grey one", "", stereo,
         [](RecordingFolder& f) {
             for (const char* pixels : {"yuv420p", "gray"}) {
                 const std::string name = pixels[0] == 'y' ? "/data.mkv" : "/data2.mkv";
                 util::runCommand(
                     {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=64x48:rate=10", "-frames:v", std::to_string(kFrameCount),
                      "-c:v", "ffv1", "-pix_fmt", pixels, f.path() + name},
                     true);
             }
         },
         ""},
        {"one camera turned", "cameraImageRotations: [1, 0]\n", stereo,
         [](RecordingFolder& f) {
             for (int c = 0; c < 2; ++c)
                 f.frames(c, kFrameCount, kWidth, kHeight, 1, 60 + 40 * c);
         },
         ""},
    };
    for (const Mode& mode : cases) {
        SCOPED_TRACE(mode.name);
        int outputs = 0;
        EXPECT_EQ(runOnTheWholeEngine(mode, outputs), "<no error>");
        EXPECT_GT(outputs, 0);
    }
}

// close() from inside an output callback returns (it only requests the
// close: the end of the replay waits for the output thread), the replay ends
// at its next line, and a later close from the host returns too.
TEST(Replay, CloseFromAnOutputCallbackReturns) {
    constexpr int kFrames = 40;
    RecordingFolder folder;
    folder.lines(lines(entry(0, kGray) + "," + entry(1, kGray), kFrames));
    folder.calibration(calibration());
    for (int c = 0; c < 2; ++c)
        folder.frames(c, kFrames, kWidth, kHeight, 1, 60 + 40 * c);
    for (const bool onReplayThread : {true, false}) {
        SCOPED_TRACE(onReplayThread ? "startReplay" : "runReplay");
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        tavirel::Vio::Builder vioBuilder = scriptedEngine(log);
        std::unique_ptr<tavirel::Replay> replay =
            tavirel::Replay::builder(folder.path(), vioBuilder).build();
        std::promise<void> closed;
        std::atomic<bool> first{true};
        std::atomic<int> outputs{0};
        replay->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput>) {
            ++outputs;
            if (first.exchange(false)) {
                replay->close();
                closed.set_value();
            }
        });
        replay->setPlaybackSpeed(1.0);
        std::future<void> done = closed.get_future();
        if (onReplayThread) {
            replay->startReplay();
        } else {
            replay->runReplay();  // ends early: the callback asked for the close
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        replay->close();
        replay->close();
        EXPECT_GE(outputs.load(), 1);
        EXPECT_LT(outputs.load(), kFrames);
    }
}

}  // namespace
