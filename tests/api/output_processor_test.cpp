/*
 * Exercises the queueing and delivery of VIO and mapper outputs between producer threads and a
 * host that either polls or registers callbacks. Each test builds a processor from two capacities
 * and a Mode, adds numbered outputs, and checks which numbers arrive, in which order and on which
 * thread. Gates hold a callback in place so that the queues fill to a known level, and delivery
 * logs collect results across threads. The rest covers discards, back pressure, errors thrown by
 * callbacks, and closing or destroying the processor while threads are waiting.
 */
#include "api/output_processor.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/delivery_log.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using api::OutputProcessor;
using test_api::currentThreadName;
using test_api::DeliveryLog;
using test_api::Gate;
using test_api::taggedOutput;
using test_support::messageOf;

// The polling and callback texts differ only in their suffix, which lets a test tell which
// delivery path discarded an output.
const std::string kPollingWarning =
    "Tavirel WARN: Discarding output! You are not reading outputs fast enough. (polling)\n";
const std::string kCallbackWarning =
    "Tavirel WARN: Discarding output! You are not reading outputs fast enough. (callback)\n";
const std::string kMapperWarning =
    "Tavirel WARN: Discarding mapper output! You are not reading outputs fast enough.\n";

// Tests initialise this by position: dropOldest, separateThreads, threaded, poll. Reordering the
// fields would silently change what each test runs. Mode{} means drop the oldest, with one shared
// output thread and callbacks.
struct Mode {
    bool dropOldest = true;
    bool separateThreads = false;
    bool threaded = true;
    bool poll = false;
};

std::unique_ptr<OutputProcessor> makeProcessor(int vioCapacity, int mapperCapacity,
                                               const Mode& mode) {
    return OutputProcessor::create(vioCapacity, mapperCapacity, mode.dropOldest,
                                   mode.separateThreads, mode.threaded, mode.poll);
}

// A mapper output task identified by `id`, counting its completion.
std::shared_ptr<api::MapperOutputTask> mapperTask(int id, DeliveryLog<int>* completions) {
    auto output = std::make_shared<tavirel::mapping::MapperOutput>();
    output->updatedKeyFrames = {id};
    // Stays empty when no log is given. Otherwise the task holds a raw pointer to the log, so the
    // log must outlive the last reference to the task.
    std::function<void()> completion;
    if (completions)
        completion = [completions, id] { completions->add(id); };
    return std::make_shared<api::MapperOutputTask>(output, completion);
}

// Relies on getOutput returning null at once when the queue is empty, so the loop drains what is
// there and never waits.
std::vector<int> pollAll(OutputProcessor& processor) {
    std::vector<int> tags;
    while (auto output = processor.getOutput())
        tags.push_back(output->tag);
    return tags;
}

TEST(OutputProcessor, PollingDropModeKeepsTheNewest) {
    struct Case {
        int capacity;
        std::vector<int> kept;
        std::string warnings;
    };
    const Case cases[] = {
        {3, {3, 4, 5}, kPollingWarning},  // two discarded, the second not warned of
        {1, {5}, ""},                     // the newest only, silently
        {5, {1, 2, 3, 4, 5}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        // Five outputs go in before any read. With capacity 3, adding 4 pushes out 1 and adding 5
        // pushes out 2, which leaves 3, 4, 5. Capacity 1 acts as a "latest value" slot, where
        // replacement is normal and gives no warning.
        auto processor = makeProcessor(c.capacity, 4, Mode{true, false, true, true});
        EXPECT_FALSE(processor->hasOutput());
        testing::internal::CaptureStderr();
        for (int tag = 1; tag <= 5; ++tag)
            processor->addVioOutput(taggedOutput(tag));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_TRUE(processor->hasOutput());
        EXPECT_EQ(pollAll(*processor), c.kept);
        EXPECT_FALSE(processor->hasOutput());
        EXPECT_EQ(processor->getOutput(), nullptr);
    }
}

TEST(OutputProcessor, WaitForOutputGetsQueuedOutputsThenEmptyOnClose) {
    auto processor = makeProcessor(4, 4, Mode{true, false, false, true});
    std::shared_ptr<const tavirel::VioOutput> waited;
    // The host may begin waiting before or after the output is added, and must get 7 either way.
    // The join comes before `waited` is read, because the thread writes it without a lock.
    std::thread host([&] { waited = processor->waitForOutput(); });
    processor->addVioOutput(taggedOutput(7));
    host.join();
    ASSERT_NE(waited, nullptr);
    EXPECT_EQ(waited->tag, 7);

    // A host waiting when the processor closes gets an empty result; what was
    // queued is dropped, and from then on the queue reads as stopped.
    std::thread late([&] { waited = processor->waitForOutput(); });
    // The close may come before or after the late host starts to wait. Both orders must end in an
    // empty result, otherwise the join below would hang.
    processor->close();
    late.join();
    EXPECT_EQ(waited, nullptr);
    // After a close hasOutput() reports true although getOutput() gives null. Code that polls must
    // therefore check the pointer and not rely on hasOutput() alone.
    EXPECT_TRUE(processor->hasOutput());
    EXPECT_EQ(processor->getOutput(), nullptr);
    EXPECT_EQ(processor->waitForOutput(), nullptr);
    processor->addVioOutput(taggedOutput(9));
    EXPECT_EQ(processor->getOutput(), nullptr);
}

TEST(OutputProcessor, BlockingPollingAppliesBackPressureAndTeardownReleasesIt) {
    // With dropOldest false and capacity 1, a second output can neither enter the queue nor push
    // out the first, so its producer has to wait.
    auto processor = makeProcessor(1, 4, Mode{false, false, true, true});
    processor->addVioOutput(taggedOutput(1));
    // A second producer waits for space: it is through only after a read.
    std::thread producer([&] { processor->addVioOutput(taggedOutput(2)); });
    auto first = processor->getOutput();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tag, 1);
    // A plain getOutput() could run before the released producer has queued output 2 and return
    // null, so this read has to wait.
    auto second = processor->waitForOutput();
    producer.join();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->tag, 2);

    // Full again; a producer waiting now is released by the teardown, its
    // output dropped (as is one that arrives after the close).
    processor->addVioOutput(taggedOutput(3));
    // Whether this thread is already waiting or only arrives after the close, output 4 is dropped
    // and the call returns. Output 3, already queued, is not readable afterwards either.
    std::thread blocked([&] { processor->addVioOutput(taggedOutput(4)); });
    processor->close();
    blocked.join();
    EXPECT_EQ(processor->getOutput(), nullptr);
}

TEST(OutputProcessor, CallbackSettersAndCapacities) {
    {
        auto processor = makeProcessor(2, 2, Mode{true, false, true, true});
        // In polling mode the host fetches VIO outputs itself, so registering an output callback
        // is an error. Mapper callbacks remain allowed, as a later test shows.
        EXPECT_EQ(messageOf([&] { processor->setOutputCallback([](auto) {}); }),
                  "Tavirel error: Output callback not supported with '-pollVioOutputs'");
    }
    {
        auto processor = makeProcessor(2, 2, Mode{});
        processor->setOutputCallback([](auto) {});
        EXPECT_FALSE(processor->hasMapperCallback());
        processor->setMapperCallback([](auto) {});
        EXPECT_TRUE(processor->hasMapperCallback());
        // A single added output of either kind fixes both callbacks: this mapper output makes the
        // VIO setter throw as well.
        processor->addMapperOutput(mapperTask(1, nullptr));  // processing has started
        EXPECT_EQ(messageOf([&] { processor->setOutputCallback([](auto) {}); }),
                  "Tavirel error: Output callback must be set before any processing.");
        EXPECT_EQ(messageOf([&] { processor->setMapperCallback([](auto) {}); }),
                  "Tavirel error: Mapper callback must be set before any processing.");
    }
    // Only the VIO capacity is invalid here, yet the message reports both sizes.
    EXPECT_EQ(messageOf([] { makeProcessor(0, 4, Mode{}); }),
              "Tavirel error: Output queue sizes must be at least 1 (vioOutputQueueSize 0, "
              "mapperOutputQueueSize 4).");
}

TEST(OutputProcessor, WithoutCallbackOrPollingOutputsVanish) {
    auto processor = makeProcessor(2, 2, Mode{});
    DeliveryLog<int> completions;
    processor->addVioOutput(taggedOutput(1));
    // The log is read with snapshot() and not waitFor(), so the completion must have run before
    // addMapperOutput returns, even though this mode is threaded.
    processor->addMapperOutput(mapperTask(1, &completions));
    // The task is let go at once, so its completion has already run.
    EXPECT_EQ(completions.snapshot(), std::vector<int>{1});
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_EQ(processor->getOutput(), nullptr);
}

TEST(OutputProcessor, InlineCallbacksRunOnTheProducersThread) {
    // With threaded false the callback runs inside the add call. That is why plain vectors need no
    // lock here, and why four outputs arrive in spite of a capacity of 2.
    auto processor = makeProcessor(2, 2, Mode{true, false, false, false});
    std::vector<int> tags;
    std::vector<std::thread::id> threads;
    std::vector<std::int64_t> mapperIds;
    processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
        tags.push_back(output->tag);
        threads.push_back(std::this_thread::get_id());
    });
    processor->setMapperCallback(
        [&](auto output) { mapperIds.push_back(output->updatedKeyFrames.at(0)); });
    for (int tag = 1; tag <= 4; ++tag)
        processor->addVioOutput(taggedOutput(tag));
    processor->addMapperOutput(mapperTask(9, nullptr));
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
    EXPECT_EQ(mapperIds, std::vector<std::int64_t>{9});
    // An inline callback's error reaches the producer directly.
    auto failing = makeProcessor(2, 2, Mode{true, false, false, false});
    // There is no output thread to store the exception for later, so it passes straight out of the
    // addVioOutput call that triggered it.
    failing->setOutputCallback([](auto) { throw std::runtime_error("host failure"); });
    EXPECT_EQ(messageOf([&] { failing->addVioOutput(taggedOutput(1)); }), "host failure");
}

TEST(OutputProcessor, OutputThreadsDeliverInOrder) {
    struct Case {
        Mode mode;
        const char* vioThread;
        const char* mapperThread;
    };
    // dropOldest is false in both cases, so a full queue of 3 makes the producer wait and all 50
    // outputs must arrive. The thread names show whether one shared thread or two separate ones
    // did the delivery.
    const Case cases[] = {
        {Mode{false, false, true, false}, "allOutput", "allOutput"},
        {Mode{false, true, true, false}, "vioOutput", "mapperOutput"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vioThread);
        auto processor = makeProcessor(3, 3, c.mode);
        DeliveryLog<int> tags;
        DeliveryLog<std::string> vioNames, mapperNames;
        DeliveryLog<int> mapperIds;
        processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
            // The name is logged before the tag. Once the tag log holds 50 entries the name log
            // does too, so it can be read below without waiting. The mapper callback keeps the
            // same order.
            vioNames.add(currentThreadName());
            tags.add(output->tag);
        });
        processor->setMapperCallback([&](auto output) {
            mapperNames.add(currentThreadName());
            mapperIds.add(static_cast<int>(output->updatedKeyFrames.at(0)));
        });
        for (int i = 1; i <= 50; ++i) {
            processor->addVioOutput(taggedOutput(i));
            // Every tenth VIO output is followed by a mapper output: i = 10 gives id 1, and i = 50
            // gives id 5.
            if (i % 10 == 0)
                processor->addMapperOutput(mapperTask(i / 10, nullptr));
        }
        std::vector<int> expected;
        for (int i = 1; i <= 50; ++i)
            expected.push_back(i);
        EXPECT_EQ(tags.waitFor(50), expected);
        EXPECT_EQ(mapperIds.waitFor(5), (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(vioNames.snapshot(), std::vector<std::string>(50, c.vioThread));
        EXPECT_EQ(mapperNames.snapshot(), std::vector<std::string>(5, c.mapperThread));
    }
}

TEST(OutputProcessor, PollingModeStillDeliversMapperOutputsOnItsThread) {
    // separateThreads is false, yet the thread is named "mapperOutput" and not "allOutput", since
    // the polled VIO outputs are not delivered by a thread.
    auto processor = makeProcessor(3, 3, Mode{true, false, true, true});
    DeliveryLog<std::string> names;
    processor->setMapperCallback([&](auto) { names.add(currentThreadName()); });
    processor->addMapperOutput(mapperTask(1, nullptr));
    EXPECT_EQ(names.waitFor(1), std::vector<std::string>{"mapperOutput"});
}

TEST(OutputProcessor, AllOutputThreadInterleavesBusyQueues) {
    auto processor = makeProcessor(3, 3, Mode{true, false, true, false});
    Gate gate;
    DeliveryLog<std::string> deliveries;
    processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
        deliveries.add("V" + std::to_string(output->tag));
        if (output->tag == 1)
            gate.pass();
    });
    processor->setMapperCallback(
        [&](auto output) { deliveries.add("M" + std::to_string(output->updatedKeyFrames.at(0))); });
    processor->addVioOutput(taggedOutput(1));
    gate.waitForArrivals(1);  // the thread holds V1; both queues fill up behind it
    // Mapper outputs 1 to 3 are all queued before VIO outputs 2 to 4, and each set exactly fills
    // its queue of 3. Delivery by arrival would give M1 M2 M3 V2 V3 V4; the expected order shows
    // that the thread alternates between the queues while both hold something.
    for (int i = 1; i <= 3; ++i)
        processor->addMapperOutput(mapperTask(i, nullptr));
    for (int i = 2; i <= 4; ++i)
        processor->addVioOutput(taggedOutput(i));
    gate.open();
    EXPECT_EQ(deliveries.waitFor(7),
              (std::vector<std::string>{"V1", "M1", "V2", "M2", "V3", "M3", "V4"}));
}

TEST(OutputProcessor, FullCallbackQueuesDropTheOldestWithWarnings) {
    // Separate threads let each callback be held at its own gate, so the two queues fill
    // independently, with room for 2 VIO outputs and 1 mapper output.
    auto processor = makeProcessor(2, 1, Mode{true, true, true, false});
    Gate vioGate, mapperGate;
    DeliveryLog<int> tags, mapperIds, completions;
    processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
        if (output->tag == 1)
            vioGate.pass();
        tags.add(output->tag);
    });
    processor->setMapperCallback([&](auto output) {
        const int id = static_cast<int>(output->updatedKeyFrames.at(0));
        if (id == 1)
            mapperGate.pass();
        mapperIds.add(id);
    });
    testing::internal::CaptureStderr();
    processor->addVioOutput(taggedOutput(1));
    processor->addMapperOutput(mapperTask(1, &completions));
    // Both first outputs must have left their queues before more are added. If one still occupied
    // a slot, different outputs would be discarded and the counts below would not hold.
    vioGate.waitForArrivals(1);
    mapperGate.waitForArrivals(1);
    // Output 1 is in the callback, so 2 and 3 fill the queue, 4 pushes out 2 and 5 pushes out 3.
    // These two discards produce one warning, since only the first is reported at this count.
    for (int tag = 2; tag <= 5; ++tag)
        processor->addVioOutput(taggedOutput(tag));  // 2 and 3 are discarded
    for (int id = 2; id <= 3; ++id)
        processor->addMapperOutput(mapperTask(id, &completions));  // 2 is discarded
    // A discarded task is let go at once: its completion runs.
    EXPECT_EQ(completions.waitFor(1), std::vector<int>{2});
    // Repeated discards are warned of at the 1st, 10th, 100th, ...
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kCallbackWarning + kMapperWarning);
    vioGate.open();
    mapperGate.open();
    EXPECT_EQ(tags.waitFor(3), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(mapperIds.waitFor(2), (std::vector<int>{1, 3}));
    // A task may be let go slightly after its callback has logged the id. Destroying the processor
    // first ensures that completions 1 and 3 have run, and that nothing still refers to the log
    // when it goes out of scope.
    processor.reset();
    EXPECT_EQ(completions.snapshot(), (std::vector<int>{2, 1, 3}));
}

TEST(OutputProcessor, CallbackErrorOnAThreadReachesTheNextProducerOnce) {
    // A VIO capacity of 8 leaves room for all four outputs, so none is discarded however slowly
    // the thread runs.
    auto processor = makeProcessor(8, 2, Mode{});
    DeliveryLog<int> tags;
    processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
        tags.add(output->tag);
        if (output->tag == 1)
            throw std::runtime_error("host failure");
    });
    std::vector<std::string> errors;
    // Depending on timing, the stored error comes out of the call for output 2 or the one for
    // output 3. Collecting errors over all the calls lets the test require exactly one without
    // fixing which call gets it.
    auto add = [&](int tag) {
        const std::string error = messageOf([&] { processor->addVioOutput(taggedOutput(tag)); });
        if (error != "<no error>")
            errors.push_back(error);
    };
    add(1);
    add(2);
    tags.waitFor(2);  // the error of output 1 is stored before output 2 is delivered
    add(3);
    add(4);
    EXPECT_EQ(errors, std::vector<std::string>{"host failure"});
    // Delivery goes on, and the outputs of the failing calls were queued.
    EXPECT_EQ(tags.waitFor(4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(OutputProcessor, OrderlyCloseDeliversQueuedOutputsAndReleasesWaitingProducers) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate);
        // Back pressure with room for one output: output 1 is held in the callback, 2 fills the
        // queue, and 3 has no place to go until the callback returns.
        auto processor = makeProcessor(1, 2, Mode{false, separate, true, false});
        Gate gate;
        DeliveryLog<int> tags;
        processor->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> output) {
            if (output->tag == 1)
                gate.pass();
            tags.add(output->tag);
        });
        processor->addVioOutput(taggedOutput(1));
        gate.waitForArrivals(1);
        processor->addVioOutput(taggedOutput(2));  // queued: the queue is full now
        // The gate opens only after this thread has finished, so the queue stays full until then.
        // Output 3 can therefore only end by being dropped at the close, whether it was already
        // waiting or arrives later.
        std::thread producer([&] { processor->addVioOutput(taggedOutput(3)); });
        // Once the close has released the waiting producer, let the callback go.
        std::thread opener([&] {
            producer.join();
            gate.open();
        });
        // The close has to release waiting producers before it waits for the callback. In the
        // opposite order the callback would wait for the gate, the gate for the producer and the
        // producer for the close, and the test would hang.
        processor->close();
        opener.join();
        // Output 2 was queued when the close began and still reached the host;
        // output 3 came too late.
        EXPECT_EQ(tags.snapshot(), (std::vector<int>{1, 2}));
        // An output added after the close is ignored without an error, and the callback is not
        // called again.
        processor->addVioOutput(taggedOutput(4));
        EXPECT_EQ(tags.snapshot(), (std::vector<int>{1, 2}));
    }
}

TEST(OutputProcessor, ClosingFromInsideACallbackIsRefused) {
    // The refusal must hold both for a callback on an output thread and for one running inside the
    // add call.
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded);
        auto processor = makeProcessor(2, 2, Mode{true, false, threaded, false});
        DeliveryLog<std::string> errors;
        processor->setOutputCallback(
            [&](auto) { errors.add(messageOf([&] { processor->close(); })); });
        processor->addVioOutput(taggedOutput(1));
        EXPECT_EQ(errors.waitFor(1),
                  std::vector<std::string>{
                      "Tavirel error: The engine cannot be closed from inside its own output "
                      "callback."});
        // The refused attempt must leave the processor in a state where a close from outside the
        // callback still works.
        processor->close();
    }
}

TEST(OutputProcessor, DestroyedFromItsOwnOutputThreadWithoutSelfJoin) {
    std::unique_ptr<OutputProcessor> processor = makeProcessor(4, 2, Mode{});
    DeliveryLog<int> destroyed;
    processor->setOutputCallback([&](auto) {
        // This runs the destructor on the output thread itself. A thread cannot join itself, so
        // the destructor has to let the thread finish on its own after the callback returns.
        processor.reset();
        destroyed.add(1);
    });
    testing::internal::CaptureStderr();
    processor->addVioOutput(taggedOutput(1));
    // The log entry is made after reset() has returned, so the destructor's warning is already
    // written when the captured text is read.
    destroyed.waitFor(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: The engine was destroyed from inside its own output callback: the "
              "queued outputs are dropped, and the output thread ends when the callback "
              "returns.\n");
    EXPECT_EQ(processor, nullptr);
}

}  // namespace
