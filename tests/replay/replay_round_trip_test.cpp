// A recording that the engine's own recorder wrote replays to the inputs the
// engine was given: every non-camera input kind, in order, with its values.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    for (const std::string& c : log->snapshot())
        if (c.rfind("set", 0) != 0)
            calls.push_back(c);
    EXPECT_EQ(calls, expected);
}

}  // namespace
