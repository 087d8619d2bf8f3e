/*
 * Drives the engine through its host interface, mostly over a scripted back end, and checks what
 * comes out in three places: the outputs the host gets, the log the back end writes, and
 * data.jsonl in the recording folder. Tests without a "vio" thread look at the results straight
 * after feeding; the threaded ones wait on a condition variable or destroy the engine first. A
 * recording is read after the engine is gone. The log is shared, so it can still be read then.
 */
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "odometry/debug_api.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/check_ids.hpp"

namespace {

using engine_test::internal;
using tavirel::Vio;
using test_support::errorOf;
using test_support::readLines;

// With these settings a test may look at outputs and at the back end's log right after feeding,
// with no wait. The closing newline lets a test append further YAML lines.
const std::string kSynchronous = "waitForFrames: false\nvioThread: false\n";

// Lines of data.jsonl that are outputs.
std::vector<nlohmann::json> outputLines(const std::string& folder) {
    // Sensor, trigger and version lines lack the two keys tested below and are dropped. A line
    // that is not valid JSON makes the parser throw, which fails the calling test rather than
    // being skipped.
    std::vector<nlohmann::json> outputs;
    for (const std::string& line : readLines(folder + "/data.jsonl")) {
        nlohmann::json value = nlohmann::json::parse(line);
        if (value.contains("status") && value.contains("position"))
            outputs.push_back(std::move(value));
    }
    return outputs;
}

// IMU samples at 100 Hz from `from` to `to` (inclusive), gravity up.
void feedImu(Vio& vio, int from, int to) {
    // Both ends count: 0 to 9 gives ten gyroscope and ten accelerometer samples, at 0.00 to 0.09
    // s. A following call must start one higher, or it repeats a time; `from` above `to` feeds
    // nothing.
    for (int i = from; i <= to; ++i) {
        vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
        vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
    }
}

// Waits until the back ends have built `count` trigger outputs.
bool waitForBuiltOutputs(const pipeline_test::BackEndLog& log, std::size_t count) {
    // The events are counted anew at each wake-up, under the log's mutex, so an output built
    // before the call counts too. Searching backwards from position 0 can match just at the start,
    // which makes it a prefix test. The result is false if the count is not reached within 60 s.
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.changed.wait_for(lock, std::chrono::seconds(60), [&] {
        std::size_t built = 0;
        for (const std::string& event : log.events)
            built += event.rfind("buildOutput", 0) == 0;
        return built >= count;
    });
}

class EngineTest : public ::testing::Test {
protected:
    // Takes the log that is current at the call. A test that wants a new log for a further engine
    // has to replace the member before it calls this.
    Vio::Builder builder() { return engine_test::scriptedBuilder(log); }

    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
    test_support::TempDir temp;
};

TEST_F(EngineTest, RecordingOnlyModeRecordsAndNeverOutputs) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = tavirel::Vio::builder()
                                   .setCalibrationJSON(engine_test::calibrationJson())
                                   .setConfigurationYAML("pollVioOutputs: true\n" + kSynchronous)
                                   .setRecordingFolder(folder)
                                   .setRecordingOnly(true)
                                   .build();
    EXPECT_TRUE(internal(*vio).getDebugParameters().recordingOnly);
    feedImu(*vio, 0, 9);
    vio->addTrigger(0.05, 3);
    vio->addSpeed(0.06, 1.5, 0.1);
    internal(*vio).addLidarSample(util::LidarSample());
    odometry::DebugAPI hook;
    internal(*vio).connectDebugAPI(hook);
    // Both operations need odometry, so they fail with the same numbered check. The lidar sample
    // and the debug hook above are passed without a guard: an exception from either would fail the
    // test.
    for (auto task : {&api::InternalAPI::lockBiases, &api::InternalAPI::conditionOnLastPose})
        EXPECT_EQ(errorOf<std::runtime_error>([&] { (internal(*vio).*task)(); }),
                  "Tavirel error: x:" + std::to_string(util::kCheckEngineWithoutOdometry));
    EXPECT_FALSE(internal(*vio).hasOutput());
    EXPECT_EQ(internal(*vio).getOutput(), nullptr);
    vio.reset();

    const std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    // One version line, 2 x 10 IMU samples, then the trigger and the speed: 23 lines, so the last
    // two are 21 and 22. The lidar sample and the refused calls leave none. Lines stand in the
    // order of the calls, not of their times: the trigger at 0.05 follows IMU samples up to 0.09.
    ASSERT_EQ(lines.size(), 1u + 20 + 2);
    EXPECT_EQ(lines[0], R"({"version":"1.0.0"})");
    EXPECT_EQ(lines[1], R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":0.0})");
    EXPECT_EQ(lines[2],
              R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.81]},"time":0.0})");
    EXPECT_EQ(lines[21], R"({"time":0.05,"trigger":{"tag":3}})");
    EXPECT_EQ(lines[22],
              R"({"sensor":{"type":"speed","values":[1.5],"variance":0.1},"time":0.06})");
    EXPECT_EQ(log->backEnds, 0);
}

TEST_F(EngineTest, OutputsAreDeliveredAndRecorded) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = builder()
                                   .setConfigurationYAML("pollVioOutputs: true\n" + kSynchronous)
                                   .setRecordingFolder(folder)
                                   .build();
    feedImu(*vio, 0, 4);
    // The trigger falls between the samples at 0.05 and 0.06 but is added before both. The output
    // must carry the trigger's own time, 0.055, not that of a neighbouring sample.
    vio->addTrigger(0.055, 7);
    feedImu(*vio, 5, 10);
    ASSERT_TRUE(internal(*vio).hasOutput());
    std::shared_ptr<const tavirel::VioOutput> output = internal(*vio).getOutput();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->tag, 7);
    EXPECT_DOUBLE_EQ(output->pose.time, 0.055);
    const std::string json = output->asJson();
    vio.reset();

    const std::vector<nlohmann::json> outputs = outputLines(folder);
    ASSERT_EQ(outputs.size(), 1u);
    // Both sides are parsed first, so key order and spacing do not matter, while a differing value
    // or a missing key does.
    EXPECT_EQ(outputs[0], nlohmann::json::parse(json));
    const std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"time":0.055,"trigger":{"tag":7}})"),
              lines.end());
}

TEST_F(EngineTest, InputsReachControlOnlyWithTheirSwitchOn) {
    struct Case {
        const char* switches;
        bool magnetometer;
        bool altitude;
    };
    const Case cases[] = {
        {"useMagnetometer: false\nuseAltitude: false", false, false},
        {"useMagnetometer: true\nuseAltitude: false", true, false},
        {"useMagnetometer: false\nuseAltitude: true", false, true},
    };
    for (const Case& c : cases) {
        // A new log for each case, set before builder() picks it up; otherwise samples of the case
        // before would count as well.
        log = std::make_shared<pipeline_test::BackEndLog>();
        std::unique_ptr<Vio> vio =
            builder().setConfigurationYAML(kSynchronous + c.switches).build();
        feedImu(*vio, 0, 2);
        vio->addMagnetometer(0.03, {20.0, 0.0, -40.0});
        vio->addAltitude(0.03, 12.5f);
        feedImu(*vio, 3, 8);
        std::lock_guard<std::mutex> lock(log->mutex);
        bool magnetometer = false;
        bool altitude = false;
        // One sample with the reading is enough for a switch that is on; with the switch off no
        // sample may have it.
        for (const odometry::SyncedSample& sample : log->samples) {
            magnetometer = magnetometer || sample.hasMagnetometer;
            altitude = altitude || sample.hasAltitude;
        }
        EXPECT_EQ(magnetometer, c.magnetometer) << c.switches;
        EXPECT_EQ(altitude, c.altitude) << c.switches;
    }
}

TEST_F(EngineTest, PostedTasksReachTheBackEnd) {
    std::unique_ptr<Vio> vio = builder().setConfigurationYAML(kSynchronous).build();
    odometry::DebugAPI hook;
    // Both tasks are posted before the first sample; the log is looked at after some IMU data has
    // gone through, and must then show that they were run on the back end.
    internal(*vio).lockBiases();
    internal(*vio).connectDebugAPI(hook);
    feedImu(*vio, 0, 3);
    const std::vector<std::string> events = log->eventsCopy();
    EXPECT_NE(std::find(events.begin(), events.end(), "lockBiases 0"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "connectDebugAPI 0 hook"), events.end());
}

TEST_F(EngineTest, ForwardingOperations) {
    std::unique_ptr<Vio> vio = builder().setConfigurationYAML("pollVioOutputs: true").build();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { vio->createVisualization("VIDEO"); }),
              "Tavirel error: Unsupported visualization type: VIDEO.");
    // Without a recording folder these write nothing and do not fail.
    vio->recordJsonString(R"({"a": 1})");
    internal(*vio).recordJson(nlohmann::json{{"a", 1}});
    // Polling and a callback exclude each other: an engine built for polling refuses the callback
    // with an exception instead of ignoring it.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { vio->setOutputCallback([](auto) {}); }),
              "Tavirel error: Output callback not supported with '-pollVioOutputs'");
}

TEST_F(EngineTest, HostJsonIsRecordedOrRefusedOnTheCallersThread) {
    const std::string folder = temp.file("rec");
    std::unique_ptr<Vio> vio = builder().setRecordingFolder(folder).build();
    vio->recordJsonString(R"({"note": "calibration board visible"})");
    // The text is cut off after the colon. Just the start of the message is compared, as what
    // follows it is left open here. That the error can be caught here shows that it is raised
    // within the call, not later on a writer thread.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  vio->recordJsonString("{\"note\": ");
              }).rfind("Tavirel error: recordJsonString needs one JSON value", 0),
              0u);
    // The keys are given as b, a but recorded as a, b, since nlohmann::json keeps object keys
    // sorted. The string recorded above keeps its own spacing instead.
    internal(*vio).recordJson(nlohmann::json{{"b", 2}, {"a", 1.0}});
    vio.reset();
    EXPECT_EQ(readLines(folder + "/data.jsonl"),
              (std::vector<std::string>{R"({"version":"1.0.0"})",
                                        R"({"note": "calibration board visible"})",
                                        R"({"a":1.0,"b":2})"}));
}

TEST_F(EngineTest, TeardownJoinsEveryThread) {
    // A sanitizer runtime may start a helper thread of its own at the process's
    // first thread; start one first, so that only the engine's threads count.
    std::thread([] {}).join();
    const int before = engine_test::threadCount();
    {
        // The callback uses these three by reference. They are declared before the engine, so they
        // are destroyed after it, when its threads have been joined.
        std::mutex mutex;
        std::condition_variable delivered;
        int outputs = 0;
        std::unique_ptr<Vio> vio = builder()
                                       .setConfigurationYAML(
                                           "waitForFrames: false\n"
                                           "separateOutputThreads: true")
                                       .setRecordingFolder(temp.file("rec"))
                                       .build();
        vio->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput>) {
            std::lock_guard<std::mutex> lock(mutex);
            ++outputs;
            delivered.notify_all();
        });
        // "vio", "vioOutput", "mapperOutput" and the recorder's writer.
        EXPECT_GE(engine_test::threadCount(), before + 4);
        feedImu(*vio, 0, 4);
        vio->addTrigger(0.025, 1);
        feedImu(*vio, 5, 20);
        // Declared after the engine, this lock is released before the engine is destroyed at the
        // end of the scope. Were it still held then, a callback waiting for the mutex could not
        // finish and the join would hang.
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(
            delivered.wait_for(lock, std::chrono::seconds(60), [&] { return outputs > 0; }));
    }
    EXPECT_EQ(engine_test::threadCount(), before);
    { std::unique_ptr<Vio> idle = builder().build(); }
    EXPECT_EQ(engine_test::threadCount(), before);
}

TEST_F(EngineTest, EveryOutputProducedBeforeTeardownIsRecorded) {
    for (int round = 0; round < 5; ++round) {
        const std::string folder = temp.file("rec" + std::to_string(round));
        std::unique_ptr<Vio> vio = builder()
                                       .setConfigurationYAML("waitForFrames: false")
                                       .setRecordingFolder(folder)
                                       .build();
        vio->setOutputCallback([](auto) {});
        for (int i = 0; i < 200; ++i) {
            vio->addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio->addAcc(0.01 * i, {0.0, 0.0, 9.81});
            vio->addTrigger(0.01 * i + 0.005, i);
        }
        // Destroyed without waiting for the inputs to be worked off, so teardown meets the "vio"
        // thread at a point that varies; hence the repeated rounds.
        vio.reset();
        std::size_t built = 0;
        // How many of the 200 triggers became outputs depends on timing, so the recording is held
        // against the number the back end built, not against 200.
        for (const std::string& event : log->eventsCopy())
            built += event.rfind("buildOutput", 0) == 0;
        EXPECT_EQ(outputLines(folder).size(), built) << "round " << round;
        log = std::make_shared<pipeline_test::BackEndLog>();
    }
}

TEST_F(EngineTest, TeardownReleasesAProducerWaitingForQueueRoom) {
    // Blocking outputs that nobody polls: the "vio" thread waits for room
    // until the engine is destroyed.
    std::unique_ptr<Vio> vio = builder()
                                   .setConfigurationYAML(
                                       "waitForFrames: false\npollVioOutputs: true\n"
                                       "dropOldestOutputs: false\n"
                                       "vioOutputQueueSize: 1")
                                   .build();
    feedImu(*vio, 0, 2);
    for (int i = 0; i < 5; ++i)
        vio->addTrigger(0.03 + 0.01 * i, i);
    feedImu(*vio, 3, 12);
    // The first output fills the queue; the second one's producer waits.
    ASSERT_TRUE(waitForBuiltOutputs(*log, 2));
    // There is nothing to compare: the test passes when this returns. Should the waiting producer
    // not be let go, joining its thread would block here.
    vio.reset();
}

}  // namespace
