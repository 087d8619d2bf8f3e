// An engine that has failed for good (an error stopped its odometry, as a map
// file that cannot be read stops it at the first SLAM step) ends the replay at
// once: the replay reports that error to the host as it reports any engine
// error, and reads no further into the recording; a sample that the engine
// merely refuses still costs only itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replay/player/internal_replay.hpp"
#include "replay/player/replay_builder_data.hpp"
#include "tests/replay/recording_engine.hpp"
#include "tests/replay/replay_fixture.hpp"

namespace {

using replay_test::EngineLog;
using replay_test::gyroLine;
using replay_test::RecordingFolder;

constexpr int kLines = 200;

// Gyroscope lines at 0.01 s steps, from 0.01 s.
void writeGyroRecording(RecordingFolder& folder) {
    std::vector<std::string> lines;
    for (int i = 1; i <= kLines; ++i)
        lines.push_back(gyroLine(0.01 * i));
    folder.lines(lines);
    folder.calibration();
}

// The input calls the engine logged.
std::vector<std::string> inputCalls(EngineLog& log) {
    std::vector<std::string> calls;
    for (const std::string& call : log.snapshot())
        if (call.rfind("add", 0) == 0)
            calls.push_back(call);
    return calls;
}

struct PlayedReplay {
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    std::unique_ptr<replay::InternalReplay> replay;
    std::atomic<int> samplesRead{0};
    std::string thrown;
    std::string warnings;
};

std::unique_ptr<PlayedReplay> build(const std::string& folder, const std::string& yaml) {
    auto run = std::make_unique<PlayedReplay>();
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    tavirel::Replay::Builder builder = tavirel::Replay::builder(folder, vio);
    replay_test::useRecordingEngine(builder, run->log);
    std::unique_ptr<tavirel::Replay> r = builder.build();
    run->replay.reset(dynamic_cast<replay::InternalReplay*>(r.release()));
    PlayedReplay* self = run.get();
    run->replay->setInputCallback([self](const odometry::InputSample&) { ++self->samplesRead; });
    run->replay->setPlaybackSpeed(-1.0);
    return run;
}

TEST(ReplayEngineFailure, AnEngineThatFailedForGoodEndsTheReplayWithItsError) {
    RecordingFolder folder;
    writeGyroRecording(folder);
    // Inline jobs and jobs on the replay queue's worker, which the reader
    // runs ahead of.
    for (const char* yaml : {"replayQueueSize: 0\n", "replayQueueSize: 4\n"}) {
        SCOPED_TRACE(yaml);
        std::unique_ptr<PlayedReplay> run = build(folder.path(), yaml);
        run->log->failForGood = "addGyro 0.050";
        run->log->failure = "Tavirel error: failed to read map from /no/such/map.bin";
        testing::internal::CaptureStderr();
        try {
            run->replay->runReplay();
        } catch (const std::runtime_error& e) {
            run->thrown = e.what();
        }
        run->warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run->thrown, "Tavirel error: failed to read map from /no/such/map.bin");
        // The failed engine gets no further input, nothing is skipped, and
        // the engine is gone when runReplay returns.
        EXPECT_EQ(run->log->callsAfterFailure.load(), 0);
        EXPECT_EQ(run->replay->skippedInput().samples, 0u);
        EXPECT_EQ(run->warnings.find("Skipping"), std::string::npos) << run->warnings;
        EXPECT_TRUE(run->log->destroyed);
        // At most the queue's jobs beyond the failing line were read.
        EXPECT_LE(run->samplesRead.load(), 5 + 4);
        const std::vector<std::string> calls = inputCalls(*run->log);
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls.back(), "addGyro 0.040 1");
        // Closing afterwards neither fails nor reports the error again.
        testing::internal::CaptureStderr();
        run->replay->close();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// Played on its own thread, the replay ends on the failure too, and says why.
TEST(ReplayEngineFailure, AReplayThreadEndsOnAFailedEngine) {
    RecordingFolder folder;
    writeGyroRecording(folder);
    std::unique_ptr<PlayedReplay> run = build(folder.path(), "");
    run->log->failForGood = "addGyro 0.050";
    run->log->failure = "Tavirel error: the odometry failed";
    testing::internal::CaptureStderr();
    run->replay->startReplay();
    // Closed early, the replay would end before the failure: wait for the
    // end the failure brings.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run->log->destroyed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run->replay->close();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        warnings.find("Tavirel WARN: The replay stopped on an error: Tavirel error: the odometry "
                      "failed"),
        std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("Skipping"), std::string::npos) << warnings;
    EXPECT_EQ(run->log->callsAfterFailure.load(), 0);
    EXPECT_EQ(run->replay->skippedInput().samples, 0u);
    EXPECT_TRUE(run->log->destroyed);
}

// A refused sample is no failure of the engine: the replay goes on past it.
TEST(ReplayEngineFailure, ARefusedSampleStillCostsOnlyItself) {
    RecordingFolder folder;
    writeGyroRecording(folder);
    std::unique_ptr<PlayedReplay> run = build(folder.path(), "");
    run->log->refuse = "addGyro 0.050";
    testing::internal::CaptureStderr();
    run->replay->runReplay();
    testing::internal::GetCapturedStderr();
    // Every line was read.
    EXPECT_GE(run->samplesRead.load(), kLines);
    EXPECT_EQ(run->replay->skippedInput().samples, 1u);
    EXPECT_EQ(inputCalls(*run->log).size(), static_cast<std::size_t>(kLines - 1));
}

}  // namespace
