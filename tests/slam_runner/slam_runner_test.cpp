// The SLAM runner driven with a scripted step: where and in what order steps
// run, what reaches the step, what shut-down keeps and drops, and how pool
// exhaustion and step errors come back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam_runner.hpp"
#include "slam/slam_runner_internal.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using slam::Slam;

// A gate that steps can be held at until the test opens it.
class Latch {
public:
    void open() {
        {
            // The flag changes under the mutex, so a waiter cannot miss the wake-up between
            // testing its condition and going to sleep. It is never cleared again, so steps that
            // arrive after opening pass straight through.
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    // Called by a held step.
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        // Counting before waiting lets waitUntilHeld see the arrival. Both conditions share one
        // condition variable, which is why notify_all is used: a single wake-up could go to the
        // wrong waiter.
        ++held;
        changed.notify_all();
        changed.wait(lock, [this] { return opened; });
    }
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        // The count never goes down, so this also returns at once when the step arrived before the
        // call.
        changed.wait(lock, [this] { return held > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    int held = 0;
};

// What the scripted steps saw; written by the thread that runs SLAM.
struct StepLog {
    std::mutex mutex;
    int built = 0;
    int destroyed = 0;
    std::vector<int> processed;
    // Addresses only, to compare with the object a future delivers; the log does not own the
    // results.
    std::vector<const Slam::Result*> filled;
    std::set<std::thread::id> threads;
    slam::DebugPublisher* publisher = nullptr;
    api::OutputProcessor* outputProcessor = nullptr;
    // What had been processed when the step was destroyed.
    std::vector<int> processedAtDestruction;

    // Returns a copy made under the lock, because the SLAM thread may append while the test reads.
    std::vector<int> processedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
};

// Steps keep references to the script and the log, and the step's destructor still writes to the
// log. Both must outlive the runner, so the tests declare them before it.
struct Script {
    // The step of this frame number waits at `latch` (-1: none).
    int holdFrame = -1;
    // The step of this frame number fails (-1: none).
    int failFrame = -1;
    Latch latch;
};

class ScriptedSyncSlam : public slam::SyncSlam {
public:
    ScriptedSyncSlam(StepLog& log, Script& script) : log(log), script(script) {}
    ~ScriptedSyncSlam() override {
        std::lock_guard<std::mutex> lock(log.mutex);
        ++log.destroyed;
        log.processedAtDestruction = log.processed;
    }

    bool process(const Slam::Input& input, Slam::Result& result) override {
        // Holding and failing come before the log is locked and written. A held step therefore
        // does not block processedCopy, and a failed frame never shows up in processed.
        if (input.frameNumber == script.holdFrame)
            script.latch.hold();
        if (input.frameNumber == script.failFrame)
            util::throwError("scripted failure at frame %d", input.frameNumber);
        // Starting from an empty result makes one key frame the exact content, even if the object
        // was filled by an earlier step.
        result = Slam::Result();
        result.keyFrames.emplace_back();
        result.keyFrames.back().frameNumber = input.frameNumber;
        std::lock_guard<std::mutex> lock(log.mutex);
        log.processed.push_back(input.frameNumber);
        log.filled.push_back(&result);
        log.threads.insert(std::this_thread::get_id());
        return true;
    }
    const StepTimings& lastStepTimings() const override { return timings; }

private:
    StepLog& log;
    Script& script;
    StepTimings timings;
};

// Counts each build and notes the pointers passed at that moment, so a test can tell when the step
// was created and with what. The lock is needed because the runner may call this from its own
// thread.
slam::SyncSlamFactory scriptedFactory(StepLog& log, Script& script) {
    return [&log, &script](const odometry::Parameters&, const Slam::Input&,
                           api::OutputProcessor* outputProcessor, slam::DebugPublisher* publisher) {
        std::lock_guard<std::mutex> lock(log.mutex);
        ++log.built;
        log.publisher = publisher;
        log.outputProcessor = outputProcessor;
        return std::make_unique<ScriptedSyncSlam>(log, script);
    };
}

// asyncChannel selects the runner: steps on a thread of their own when true, inside addInput when
// false.
odometry::Parameters parameters(bool threaded) {
    odometry::Parameters p;
    p.slam.asyncChannel = threaded;
    return p;
}

std::shared_ptr<const Slam::Input> input(int frameNumber) {
    auto in = std::make_shared<Slam::Input>();
    in->frameNumber = frameNumber;
    return in;
}

// A wait of zero seconds only polls, so this never blocks, even while a step is held at the latch.
bool ready(const Slam::AsyncResult& handle) {
    return handle.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Linux: a thread that sleeps in the kernel (here: in join) shows state 'S'.
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state follows after one space: in "7 (a)
    // b) S 1" it is S. An unreadable file gives '?', and the caller polls again.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(SlamRunner, InlineFutureIsReadyOnReturnWithTheResultTheStepFilled) {
    const odometry::Parameters p = parameters(false);
    StepLog log;
    Script script;
    std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
    for (int frame : {3, 4}) {
        std::shared_ptr<Slam::AsyncResult> handle = runner->addInput(input(frame));
        ASSERT_TRUE(ready(*handle));
        std::shared_ptr<const Slam::Result> result = handle->future.get();
        ASSERT_EQ(result->keyFrames.size(), 1u);
        EXPECT_EQ(result->keyFrames[0].frameNumber, frame);
        // The address is compared as well: the future hands out the very object the step filled,
        // not a copy.
        EXPECT_EQ(result.get(), log.filled.back());
    }
    // Two inputs, one build: the step is kept between calls.
    EXPECT_EQ(log.built, 1);
    EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(log.outputProcessor, nullptr);
}

TEST(SlamRunner, ThreadedAddInputReturnsWhileAStepIsHeldAndResultsComeInOrder) {
    const odometry::Parameters p = parameters(true);
    StepLog log;
    Script script;
    script.holdFrame = 1;
    std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    handles.push_back(runner->addInput(input(1)));
    // Makes sure that step 1 is really running when inputs 2 to 6 arrive, so the test shows that
    // addInput does not wait for it.
    script.latch.waitUntilHeld();
    for (int frame = 2; frame <= 6; ++frame)
        handles.push_back(runner->addInput(input(frame)));
    for (const auto& handle : handles)
        EXPECT_FALSE(ready(*handle));
    script.latch.open();
    for (int frame = 1; frame <= 6; ++frame) {
        std::shared_ptr<const Slam::Result> result = handles[frame - 1]->future.get();
        ASSERT_EQ(result->keyFrames.size(), 1u);
        EXPECT_EQ(result->keyFrames[0].frameNumber, frame);
    }
    EXPECT_EQ(log.processedCopy(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // A single thread ran all six steps, and the next check shows that it was not the caller's.
    EXPECT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);
}

TEST(SlamRunner, ShutDownFinishesTheCurrentStepDropsTheQueueAndStillDestroysTheStep) {
    const odometry::Parameters p = parameters(true);
    StepLog log;
    Script script;
    script.holdFrame = 1;
    std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    handles.push_back(runner->addInput(input(1)));
    // Without this wait, input 1 might still be in the queue at shut-down and be dropped with the
    // others.
    script.latch.waitUntilHeld();
    for (int frame = 2; frame <= 4; ++frame)
        handles.push_back(runner->addInput(input(frame)));

    std::atomic<long> destroyerTid{0};
    // Destroying the runner blocks until the held step ends, and this test has to open the latch
    // itself, so the reset runs on a second thread.
    std::thread destroyer([&] {
        // The kernel's thread id is what /proc lists; std::thread::id cannot be used for that. The
        // value 0 means that the destroyer has not started yet.
        destroyerTid = static_cast<long>(syscall(SYS_gettid));
        runner.reset();
    });
    // The destroyer sleeps only once it has asked the thread to stop and
    // joins it; only then may the held step end.
    while (destroyerTid == 0 || threadState(destroyerTid) != 'S')
        std::this_thread::yield();
    script.latch.open();
    destroyer.join();

    EXPECT_EQ(log.destroyed, 1);
    // The step was destroyed after frame 1 had been processed and before any queued frame was.
    EXPECT_EQ(log.processedAtDestruction, std::vector<int>{1});
    ASSERT_TRUE(ready(*handles[0]));
    EXPECT_EQ(handles[0]->future.get()->keyFrames.at(0).frameNumber, 1);
    // Dropped inputs leave their futures pending. A future that received an exception would count
    // as ready too, so this also rules out a broken promise.
    for (std::size_t i = 1; i < handles.size(); ++i)
        EXPECT_FALSE(ready(*handles[i])) << "frame " << i + 1;
}

TEST(SlamRunner, ARunnerThatNeverGotAnInputBuildsNoStep) {
    for (bool threaded : {false, true}) {
        const odometry::Parameters p = parameters(threaded);
        StepLog log;
        Script script;
        // The runner is destroyed straight after creation; the factory must wait for the first
        // input before it is called.
        slam::createSlam(p, nullptr, scriptedFactory(log, script)).reset();
        EXPECT_EQ(log.built, 0) << threaded;
        EXPECT_EQ(log.destroyed, 0) << threaded;
    }
}

// The engine's own step, had it been built, would save its map here.
TEST(SlamRunner, TheEngineRunnerWithoutInputsSavesNoMap) {
    test_support::TempDir dir;
    for (bool threaded : {false, true}) {
        odometry::Parameters p = parameters(threaded);
        p.slam.mapSavePath = dir.file("map.bin");
        // No factory is passed here, so the runner would build the engine's own step.
        slam::createSlam(p, nullptr).reset();
        EXPECT_FALSE(std::ifstream(p.slam.mapSavePath).good()) << threaded;
    }
}

TEST(SlamRunner, OnlyThePublisherSetBeforeTheFirstInputReachesTheStep) {
    test_support::RecordingDebugPublisher first, late;
    struct Case {
        const char* name;
        bool setBefore;
        slam::DebugPublisher* expected;
    };
    const Case cases[] = {{"set before and replaced after", true, &first},
                          {"set only after", false, nullptr}};
    for (const Case& c : cases) {
        for (bool threaded : {false, true}) {
            const odometry::Parameters p = parameters(threaded);
            StepLog log;
            Script script;
            std::unique_ptr<Slam> runner =
                slam::createSlam(p, nullptr, scriptedFactory(log, script));
            if (c.setBefore)
                runner->setDebugPublisher(&first);
            // Waiting for the result guarantees that the step has been built before the publisher
            // is replaced, also in the threaded run.
            runner->addInput(input(1))->future.get();
            runner->setDebugPublisher(&late);
            runner->addInput(input(2))->future.get();
            // Resetting ends the SLAM thread first, so the log can be read below without its lock.
            runner.reset();
            EXPECT_EQ(log.built, 1) << c.name;
            EXPECT_EQ(log.publisher, c.expected) << c.name << " threaded " << threaded;
        }
    }
}

TEST(SlamRunner, TheHundredAndFirstOutstandingResultFailsAndLeavesTheQueueUnchanged) {
    const std::string expected =
        "Tavirel error: Allocator `SLAM async result store` reached max capacity: 100.";
    for (bool threaded : {false, true}) {
        const odometry::Parameters p = parameters(threaded);
        StepLog log;
        Script script;
        // Threaded: nothing completes while the handles pile up.
        script.holdFrame = threaded ? 1 : -1;
        std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
        std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
        for (int frame = 1; frame <= 100; ++frame)
            handles.push_back(runner->addInput(input(frame)));
        try {
            runner->addInput(input(101));
            ADD_FAILURE() << "the 101st input was accepted, threaded " << threaded;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
        script.latch.open();
        // Steps run in input order, so once the last accepted one is done the other 99 are done
        // too.
        handles.back()->future.wait();
        std::vector<int> all(100);
        for (int i = 0; i < 100; ++i)
            all[i] = i + 1;
        // The list ends at 100: the refused input 101 was not queued, and no accepted one was
        // lost.
        EXPECT_EQ(log.processedCopy(), all) << "threaded " << threaded;
        // Once the handles are given back every later input runs, also on the
        // async results the refused call added to the pool.
        handles.clear();
        for (int frame = 102; frame <= 110; ++frame) {
            // The handle goes out of scope at the end of each round, so these inputs never pile up
            // towards the limit again.
            std::shared_ptr<Slam::AsyncResult> handle = runner->addInput(input(frame));
            EXPECT_EQ(handle->future.get()->keyFrames.at(0).frameNumber, frame);
        }
    }
}

TEST(SlamRunner, AnErrorOnTheSlamThreadReachesItsFutureAndTheNextInputRuns) {
    const odometry::Parameters p = parameters(true);
    StepLog log;
    Script script;
    script.failFrame = 2;
    std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
    // Capturing has to start before the failing input is added, since its step may run at once on
    // the other thread.
    testing::internal::CaptureStderr();
    std::shared_ptr<Slam::AsyncResult> one = runner->addInput(input(1));
    std::shared_ptr<Slam::AsyncResult> two = runner->addInput(input(2));
    std::shared_ptr<Slam::AsyncResult> three = runner->addInput(input(3));
    EXPECT_EQ(one->future.get()->keyFrames.at(0).frameNumber, 1);
    try {
        two->future.get();
        ADD_FAILURE() << "the failed step delivered a result";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tavirel error: scripted failure at frame 2");
    }
    EXPECT_EQ(three->future.get()->keyFrames.at(0).frameNumber, 3);
    // The third result has arrived by now, so the message of the second step has already been
    // written. It carries its own prefix and the bare error text, unlike what() above.
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Tavirel ERROR: SLAM step failed: scripted failure at frame 2\n");
    EXPECT_EQ(log.processedCopy(), (std::vector<int>{1, 3}));
}

// Inline, the error is the caller's: it leaves addInput.
TEST(SlamRunner, AnInlineStepErrorLeavesAddInput) {
    const odometry::Parameters p = parameters(false);
    StepLog log;
    Script script;
    script.failFrame = 1;
    std::unique_ptr<Slam> runner = slam::createSlam(p, nullptr, scriptedFactory(log, script));
    // The exception passes through addInput itself, so the caller gets no handle for this frame.
    // The same runner must then accept the next input.
    EXPECT_THROW(runner->addInput(input(1)), std::runtime_error);
    EXPECT_EQ(runner->addInput(input(2))->future.get()->keyFrames.at(0).frameNumber, 2);
}

}  // namespace
