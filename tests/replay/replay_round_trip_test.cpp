// A recording that the engine's own recorder wrote replays to the inputs the
// engine was given: every non-camera input kind, in order, with its values,
// and camera images at their own frame times when the recorder dropped one.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/player/internal_replay.hpp"
#include "tests/replay/recording_engine.hpp"
#include "tests/replay/replay_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using replay_test::format;

TEST(ReplayRoundTrip, RecorderLinesReplayToTheSameInputs) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    std::vector<std::string> expected;
    {
        std::unique_ptr<tavirel::Vio> engine = tavirel::Vio::builder()
                                                   .setCalibrationJSON(replay_test::kCalibration)
                                                   .setRecordingFolder(folder)
                                                   .setRecordingOnly(true)
                                                   .build();
        const tavirel::Matrix3x3 covariance{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        for (int i = 0; i < 3; ++i) {
            // The times 1.0, 1.25 and 1.5 and the values 0.5 + i and 9.5 + i are exact in binary,
            // so text written to the recording and read back prints the same digits. Gyro and
            // accelerometer share each time, which also tests that samples of equal time keep
            // their order.
            const double t = 1.0 + 0.25 * i;
            engine->addGyro(t, {0.5 + i, 0, 0});
            expected.push_back(format("addGyro %.3f %g", t, 0.5 + i));
            engine->addAcc(t, {9.5 + i, 0, 0});
            expected.push_back(format("addAcc %.3f %g", t, 9.5 + i));
        }
        engine->addMagnetometer(2.0, {1, 2, 3});
        expected.push_back("addMagnetometer 2.000");
        engine->addAltitude(2.1, 120.5f);
        expected.push_back("addAltitude 2.100 120.5");
        engine->addSpeed(2.2, 3.0, 0.25);
        expected.push_back("addSpeed 2.200 3 0.25");
        engine->addGnss(2.3, {60.25, 24.5, 10}, covariance);
        expected.push_back("addGnss3 2.300 60.25");
        // This overload also takes an orientation and one more number. The log tells the two
        // overloads apart by their argument count, addGnss3 and addGnss5.
        engine->addGnss(2.4, {60.5, 24.5, 10}, {0, 0, 0, 1}, covariance, 0.01);
        expected.push_back("addGnss5 2.400 60.5 0.01");
        engine->addVelocity(2.5, {1, 0, 0}, covariance);
        expected.push_back("addVelocity 2.500");
        engine->addTrigger(2.6, 7);
        expected.push_back("addTrigger 2.600 7");
    }

    auto log = std::make_shared<replay_test::EngineLog>();
    tavirel::Replay::Builder builder = tavirel::Replay::builder(folder, tavirel::Vio::builder());
    replay_test::useRecordingEngine(builder, log);
    std::unique_ptr<tavirel::Replay> replay = builder.build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    std::vector<std::string> calls;
    // The setter calls come from the set-up of the replay and not from the recording, so they are
    // left out. Comparing the whole vectors then checks order and count as well as values.
    for (const std::string& c : log->snapshot())
        if (c.rfind("set", 0) != 0)
            calls.push_back(c);
    EXPECT_EQ(calls, expected);
}

// The grey value of camera `camera`'s image of frame `k`.
int greyOf(int k, int camera) {
    // Frames differ by 30 and cameras by 10, so an image that lands on the wrong frame or camera
    // is told apart. The largest value here, frame 5 of camera 1, is 20 + 150 + 10 = 180 and fits
    // a byte.
    return 20 + 30 * k + 10 * camera;
}

// A camera image that does not fit its video (another size than the video's
// first) is not written: the recorder says which camera lost it, and the
// replay skips that frame set. Every other frames line gets the images of its
// own time, not those of the next frame.
TEST(ReplayRoundTrip, ADroppedImageLeavesEveryLaterImageAtItsOwnTime) {
    constexpr int kFrames = 6;
    constexpr int kDropped = 2;
    struct Case {
        const char* name;
        int cameras;
        int droppedCamera;
    };
    const Case cases[] = {{"mono input", 1, 0}, {"frame set, camera 1 drops", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string folder = dir.file("recording");
        {
            // The recorder must be gone before the replay reads the folder, hence the inner block.
            odometry::Parameters parameters;
            std::unique_ptr<recorder::Recorder> recorder =
                recorder::Recorder::create(folder, parameters);
            const recorder::Intrinsics none;
            for (int k = 0; k < kFrames; ++k) {
                const double t = 1.0 + 0.1 * k;
                // The entries only point at these pixels, so the buffers must live until the
                // record call below. Growing the outer vector moves the inner ones without moving
                // their buffers, so camera 0's pointer stays valid when camera 1 is added.
                std::vector<std::vector<std::uint8_t>> pixels;
                tavirel::InputFrame entries[2];
                for (int camera = 0; camera < c.cameras; ++camera) {
                    // Frame 0 fixes the video size at 32x24, so 16x12 at frame 2 is the image that
                    // does not fit.
                    const bool drop = k == kDropped && camera == c.droppedCamera;
                    const int width = drop ? 16 : 32;
                    const int height = drop ? 12 : 24;
                    pixels.emplace_back(static_cast<std::size_t>(width * height),
                                        static_cast<std::uint8_t>(greyOf(k, camera)));
                    entries[camera].data = pixels.back().data();
                    entries[camera].width = width;
                    entries[camera].height = height;
                    entries[camera].colorFormat = tavirel::ColorFormat::GRAY;
                }
                if (c.cameras == 1)
                    recorder->recordMonoFrame(t, entries[0].width, entries[0].height,
                                              pixels[0].data(), &none, tavirel::ColorFormat::GRAY,
                                              10.0f);
                else
                    recorder->recordFrameSet({entries, 2, t, k}, 10.0f);
            }
        }
        dir.write("recording/calibration.json", replay_test::kCalibration);
        // The mono recording has images of camera 0 alone, so stereo is turned off.
        if (c.cameras == 1)
            dir.write("recording/vio_config.yaml", "useStereo: False\n");

        auto log = std::make_shared<replay_test::EngineLog>();
        tavirel::Replay::Builder builder =
            tavirel::Replay::builder(folder, tavirel::Vio::builder());
        replay_test::useRecordingEngine(builder, log);
        std::unique_ptr<tavirel::Replay> replay = builder.build();
        replay->setPlaybackSpeed(-1);
        replay->runReplay();

        std::vector<int> played;
        for (const std::string& call : log->snapshot()) {
            double t = 0.0;
            int px[2] = {0, 0};
            int matched = 0;
            // The scan counts the time and the grey values, so one less is the number of images
            // read. A setter call gives -1, and a 16x12 image stops the match after the time and
            // gives 0.
            if (c.cameras == 1)
                matched = std::sscanf(call.c_str(), "addFrameMono %lf 32x24 px%d", &t, &px[0]) - 1;
            else
                matched = std::sscanf(call.c_str(), "addFrameStereo %lf 32x24 px%d,%d", &t, &px[0],
                                      &px[1]) -
                          1;
            if (matched != c.cameras) {
                EXPECT_EQ(call.rfind("set", 0), 0u) << call;
                continue;
            }
            // Rounding is needed because (1.3 - 1.0) / 0.1 may come out just under 3.
            const int k = static_cast<int>(std::lround((t - 1.0) / 0.1));
            played.push_back(k);
            // The tolerance of 3 allows for small changes of value in the stored video, and is
            // still well below the step of 10 between cameras.
            for (int camera = 0; camera < c.cameras; ++camera)
                EXPECT_LE(std::abs(px[camera] - greyOf(k, camera)), 3)
                    << "camera " << camera << " at " << t;
        }
        // Frame 2 is missing in both cases: in the frame set case camera 0's good image is lost
        // along with camera 1's.
        EXPECT_EQ(played, (std::vector<int>{0, 1, 3, 4, 5}));
    }
}

}  // namespace
