// An engine going down while SLAM runs: its final map reaches the host's
// mapper callback also with polled, blocking outputs whose host has stopped
// polling, and an engine destroyed from inside its own output callback goes
// down with the SLAM runner's thread. The back end runs the engine's real SLAM
// runner over a step that behaves as the SLAM step does towards the output
// processor: a mapper output per step, and at its shut-down a final one that
// it waits for until the host has had it (or it was released).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/types/mapper_output_task.hpp"
#include "slam/slam_runner_internal.hpp"
#include "tests/api/engine_fixtures.hpp"

namespace {

// Ends the process with a message when the guarded scope has not finished
// within the limit: a hang then fails the run instead of holding it up.
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
        : what(std::move(what)), thread([this, limit] { watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, limit, [this] { return done; }))
            return;
        // Standard output too: a test may be capturing standard error.
        for (std::FILE* stream : {stdout, stderr}) {
            std::fprintf(stream, "Watchdog: %s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stream);
        }
        std::_Exit(EXIT_FAILURE);
    }

    const std::string what;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
};

// Set once, waited for from another thread; shared, so that the setter may
// still be inside `set` when the waiter has gone on.
class Event {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        isSet = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return isSet; });
    }
    bool peek() {
        std::lock_guard<std::mutex> lock(mutex);
        return isSet;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isSet = false;
};

// What the SLAM side did, written on the SLAM thread.
struct SlamLog {
    std::mutex mutex;
    std::condition_variable changed;
    int steps = 0;
    bool stepDestroyed = false;
    // The final mapper output's task was delivered or released.
    bool finalCompleted = false;

    // A runner stopped before its first step has no step to shut down.
    void waitForFirstStep() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return steps > 0; });
    }
};

std::shared_ptr<const tavirel::mapping::MapperOutput> mapperOutput(bool final) {
    auto output = std::make_shared<tavirel::mapping::MapperOutput>();
    output->map = std::make_shared<tavirel::mapping::Map>();
    output->finalMap = final;
    return output;
}

class MappingStep : public slam::SyncSlam {
public:
    MappingStep(std::shared_ptr<SlamLog> log, api::OutputProcessor* processor)
        : log(std::move(log)), processor(processor) {}

    // As the SLAM step's shut-down: the final output, then a wait until its
    // task has been delivered or released.
    ~MappingStep() override {
        auto completed = std::make_shared<Event>();
        processor->addMapperOutput(std::make_shared<api::MapperOutputTask>(
            mapperOutput(true), [completed] { completed->set(); }));
        completed->wait();
        std::lock_guard<std::mutex> lock(log->mutex);
        log->finalCompleted = true;
        log->stepDestroyed = true;
    }

    bool process(const slam::Slam::Input&, slam::Slam::Result& result) override {
        result = slam::Slam::Result();
        processor->addMapperOutput(
            std::make_shared<api::MapperOutputTask>(mapperOutput(false), nullptr));
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->steps;
        log->changed.notify_all();
        return true;
    }
    const StepTimings& lastStepTimings() const override { return timings; }

private:
    const std::shared_ptr<SlamLog> log;
    api::OutputProcessor* const processor;
    StepTimings timings;
};

// The scripted back end with the SLAM runner beside it: every tenth step
// hands the runner an input.
class SlamBackEnd : public pipeline_test::ScriptedBackEnd {
public:
    SlamBackEnd(std::shared_ptr<pipeline_test::BackEndLog> log, std::shared_ptr<SlamLog> slamLog,
                const odometry::Parameters& parameters, api::OutputProcessor* processor)
        : ScriptedBackEnd(std::move(log), pipeline_test::BackEndScript()),
          runner(slam::createSlam(parameters, processor,
                                  [slamLog](const odometry::Parameters&, const slam::Slam::Input&,
                                            api::OutputProcessor* p, slam::DebugPublisher*) {
                                      return std::make_unique<MappingStep>(slamLog, p);
                                  })) {}

    int process(odometry::SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                odometry::Output& output) override {
        const int produced = ScriptedBackEnd::process(sample, poses, output);
        if (steps++ % 10 == 0) {
            auto input = std::make_shared<slam::Slam::Input>();
            input->frameNumber = steps;
            runner->addInput(std::move(input));
        }
        return produced;
    }

private:
    std::unique_ptr<slam::Slam> runner;
    int steps = 0;
};

tavirel::Vio::Builder slamBuilder(const std::shared_ptr<pipeline_test::BackEndLog>& log,
                                  const std::shared_ptr<SlamLog>& slamLog) {
    tavirel::Vio::Builder builder = engine_test::scriptedBuilder(log);
    api::builderData(builder).backEndFactory.create =
        [log, slamLog](const odometry::Parameters& parameters, api::OutputProcessor* processor) {
            return std::make_unique<SlamBackEnd>(log, slamLog, parameters, processor);
        };
    return builder;
}

// Two seconds of IMU samples at 100 Hz, gravity up, with a trigger (an
// output) after each.
void feed(tavirel::Vio& vio) {
    for (int i = 0; i < 200; ++i) {
        vio.addGyro(0.01 * i, {0.0, 0.0, 0.0});
        vio.addAcc(0.01 * i, {0.0, 0.0, 9.81});
        vio.addTrigger(0.01 * i + 0.005, i);
    }
}

bool waitForBuiltOutputs(const pipeline_test::BackEndLog& log, std::size_t count) {
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.changed.wait_for(lock, std::chrono::seconds(60), [&] {
        std::size_t built = 0;
        for (const std::string& event : log.events)
            built += event.rfind("buildOutput", 0) == 0;
        return built >= count;
    });
}

struct MapperFlags {
    std::mutex mutex;
    std::vector<bool> finalFlags;

    void add(bool final) {
        std::lock_guard<std::mutex> lock(mutex);
        finalFlags.push_back(final);
    }
    std::vector<bool> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return finalFlags;
    }
};

// A host polls blocking outputs, then stops polling while the odometry waits
// for room in the full queue, and destroys the engine: the odometry is let go
// and SLAM's final map still reaches the mapper callback, once and last.
TEST(EngineShutDown, TheFinalMapReachesAHostThatStoppedPollingBlockingOutputs) {
    for (const int polled : {0, 3}) {
        SCOPED_TRACE(polled);
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        auto slamLog = std::make_shared<SlamLog>();
        auto mapper = std::make_shared<MapperFlags>();
        std::unique_ptr<tavirel::Vio> vio =
            slamBuilder(log, slamLog)
                .setConfigurationYAML(
                    "waitForFrames: false\npollVioOutputs: true\ndropOldestOutputs: false\n"
                    "vioOutputQueueSize: 1\n")
                .setMapperCallback(
                    [mapper](std::shared_ptr<const tavirel::mapping::MapperOutput> output) {
                        mapper->add(output->finalMap);
                    })
                .build();
        api::InternalAPI& polling = engine_test::internal(*vio);
        feed(*vio);
        for (int i = 0; i < polled; ++i)
            ASSERT_NE(polling.waitForOutput(), nullptr);
        // One output fills the queue, the next one's producer waits.
        ASSERT_TRUE(waitForBuiltOutputs(*log, static_cast<std::size_t>(polled) + 2));
        {
            Watchdog watchdog("the first SLAM step");
            slamLog->waitForFirstStep();
        }
        {
            Watchdog watchdog("destroying the engine");
            vio.reset();
        }
        const std::vector<bool> flags = mapper->snapshot();
        ASSERT_FALSE(flags.empty());
        EXPECT_TRUE(flags.back());
        EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
        std::lock_guard<std::mutex> lock(slamLog->mutex);
        EXPECT_GT(slamLog->steps, 0);
        EXPECT_TRUE(slamLog->stepDestroyed);
    }
}

// The host destroys its engine from inside the output callback while SLAM
// runs and outputs pile up behind the callback: the destruction returns, the
// SLAM runner's thread has ended (the step goes after it) and the step's wait
// for its final output was let go.
TEST(EngineShutDown, AnEngineDestroyedFromItsOwnOutputCallbackWhileSlamRunsGoesDown) {
    const char* const configurations[] = {
        "",
        "dropOldestOutputs: false\n",
        "separateOutputThreads: true\n",
        "separateOutputThreads: true\ndropOldestOutputs: false\n",
    };
    for (const char* yaml : configurations) {
        SCOPED_TRACE(yaml);
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        auto slamLog = std::make_shared<SlamLog>();
        auto mapper = std::make_shared<MapperFlags>();
        auto fed = std::make_shared<Event>();
        auto destroyed = std::make_shared<Event>();
        std::unique_ptr<tavirel::Vio> vio =
            slamBuilder(log, slamLog)
                .setConfigurationYAML(std::string("waitForFrames: false\n") + yaml)
                .setMapperCallback(
                    [mapper](std::shared_ptr<const tavirel::mapping::MapperOutput> output) {
                        mapper->add(output->finalMap);
                    })
                .build();
        std::unique_ptr<tavirel::Vio>* owner = &vio;
        vio->setOutputCallback([owner, fed, destroyed](std::shared_ptr<const tavirel::VioOutput>) {
            if (destroyed->peek())
                return;
            // The host feeds on while this callback holds the outputs up.
            fed->wait();
            owner->reset();
            destroyed->set();
        });
        testing::internal::CaptureStderr();
        {
            Watchdog watchdog("destroying the engine from its output callback");
            feed(*vio);
            slamLog->waitForFirstStep();
            fed->set();
            destroyed->wait();
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vio, nullptr);
        EXPECT_NE(warnings.find("The engine was destroyed from inside its own output callback"),
                  std::string::npos)
            << warnings;
        std::lock_guard<std::mutex> lock(slamLog->mutex);
        EXPECT_TRUE(slamLog->stepDestroyed);
        EXPECT_TRUE(slamLog->finalCompleted);
    }
}

}  // namespace
