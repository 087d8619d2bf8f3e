// The VIO-to-SLAM channel with a scripted SLAM side: the synchronous channel
// steps inside send; the asynchronous one blocks a sender while every slot is
// taken, keeps only the newest response, delivers a failed step once and then
// closes without leaving a waiting receiver hanging, never exchanges the
// response being read, and carries a long stream of messages intact.
//
// Message i names key frame i as its only shared variable; the scripted step
// answers with that variable and a translation of (i, 2i, 3i), so that a
// response read in part from two steps shows.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "aft/channel.hpp"
#include "parameters/parameters.hpp"

namespace {

// What the scripted SLAM side did, shared with the test that no longer owns
// the side once the channel has it.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> gated;  // steps that wait until released
    int failAt = -1;      // this step sets `failed`
    int throwAt = -1;     // this step raises an error
    int lastEntered = 0;
    int lastFinished = 0;
    int processed = 0;
    bool outOfOrder = false;  // a step saw a message it should not have

    void gate(std::set<int> steps) {
        std::lock_guard<std::mutex> lock(mutex);
        gated = std::move(steps);
    }
    void release(int step) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gated.erase(step);
        }
        changed.notify_all();
    }
    void releaseAll() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gated.clear();
        }
        changed.notify_all();
    }
    void waitEntered(int step) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return lastEntered >= step; });
    }
    void waitFinished(int step) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return lastFinished >= step; });
    }
    int finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastFinished;
    }
    int processedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
};

class ScriptedSlam : public aft::SyncSlam {
public:
    explicit ScriptedSlam(std::shared_ptr<Script> script) : script(std::move(script)) {}

    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        const int step = stepOf(message);
        {
            std::unique_lock<std::mutex> lock(script->mutex);
            if (step != script->lastEntered + 1)
                script->outOfOrder = true;
            script->lastEntered = step;
            script->changed.notify_all();
            script->changed.wait(lock, [&] { return script->gated.count(step) == 0; });
        }
        if (step == script->throwAt)
            throw std::runtime_error("scripted step error");
        response.variables.assign(1, {slam::VariableId::kKeyFrame, step});
        response.alignment.translation = Eigen::Vector3d(step, 2 * step, 3 * step);
        response.failed = step == script->failAt;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            script->lastFinished = step;
            ++script->processed;
        }
        script->changed.notify_all();
    }

    static int stepOf(const aft::VioToSlamMessage& message) {
        if (message.sharedVariables.size() != 1)
            return -1;
        return message.sharedVariables.begin()->id;
    }

private:
    std::shared_ptr<Script> script;
};

// The step a response answers; −1 for one torn between two steps.
int stepOf(const aft::SlamToVioResponse& response) {
    if (response.variables.size() != 1)
        return -1;
    const int step = response.variables[0].id;
    if (response.alignment.translation != Eigen::Vector3d(step, 2 * step, 3 * step))
        return -1;
    return step;
}

aft::Channel::FillMessage fillStep(int step) {
    return [step](aft::VioToSlamMessage& message) {
        message.sharedVariables.clear();
        message.sharedVariables.insert({slam::VariableId::kKeyFrame, step});
    };
}

class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() : script(std::make_shared<Script>()) {}

    // A gated step would keep the worker, and with it the channel's
    // destruction, waiting.
    ~ChannelTest() override {
        script->releaseAll();
        channel.reset();
    }

    void create(bool async, bool nonBlocking = false, unsigned slots = 0) {
        parameters.slam.asyncChannel = async;
        parameters.slam.nonBlockingResponses = nonBlocking;
        parameters.slam.channelSlots = slots;
        channel = aft::createChannel(std::make_unique<ScriptedSlam>(script), parameters);
    }

    // The step of the response received, 0 when none was.
    int receiveStep(bool wait) {
        int step = 0;
        if (!channel->receive([&](aft::SlamToVioResponse& r) { step = stepOf(r); }, wait))
            return 0;
        return step;
    }

    // Waits for responses until the one of `step` has been seen.
    void receiveUntil(int step) {
        int seen = 0;
        while (seen < step) {
            const int got = receiveStep(true);
            ASSERT_GT(got, seen);
            seen = got;
        }
    }

    odometry::Parameters parameters;
    std::shared_ptr<Script> script;
    std::unique_ptr<aft::Channel> channel;
};

TEST_F(ChannelTest, SynchronousChannelStepsInsideSend) {
    create(false);
    EXPECT_EQ(receiveStep(false), 0);
    ASSERT_TRUE(channel->send(fillStep(1)));
    EXPECT_EQ(script->processedCount(), 1);
    EXPECT_EQ(receiveStep(false), 1);
    // Each response is handed out once.
    EXPECT_EQ(receiveStep(false), 0);
    try {
        receiveStep(true);
        FAIL() << "a waiting receive with nothing sent was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tavirel error: x:56");
    }
}

TEST_F(ChannelTest, AsynchronousChannelRefusesZeroSlots) {
    try {
        create(true, true, 0);
        FAIL() << "a channel without slots was created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tavirel error: x:128");
    }
}

TEST_F(ChannelTest, WithOneSlotASecondSendWaitsForTheFirstStep) {
    create(true);
    script->gate({1});
    ASSERT_TRUE(channel->send(fillStep(1)));
    script->waitEntered(1);

    int finishedAtFill = -1;
    bool sendReturned = false;
    std::mutex returnedMutex;
    std::thread sender([&] {
        const bool sent = channel->send([&](aft::VioToSlamMessage& message) {
            finishedAtFill = script->finished();
            fillStep(2)(message);
        });
        std::lock_guard<std::mutex> lock(returnedMutex);
        sendReturned = sent;
    });
    // Not a timing check: the sender gets ample time to (wrongly) take a slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(returnedMutex);
        EXPECT_FALSE(sendReturned);
    }
    script->release(1);
    sender.join();
    EXPECT_TRUE(sendReturned);
    // The second message was written only into the slot the first step gave back.
    EXPECT_EQ(finishedAtFill, 1);
    receiveUntil(2);
    EXPECT_FALSE(script->outOfOrder);
}

TEST_F(ChannelTest, ReceiveWithoutWaitReturnsAtOnceAndWithWaitOnPublication) {
    create(true);
    script->gate({1});
    EXPECT_EQ(receiveStep(false), 0);
    ASSERT_TRUE(channel->send(fillStep(1)));
    script->waitEntered(1);
    EXPECT_EQ(receiveStep(false), 0);
    std::thread releaser([&] { script->release(1); });
    EXPECT_EQ(receiveStep(true), 1);
    releaser.join();
    EXPECT_EQ(receiveStep(false), 0);
}

TEST_F(ChannelTest, OnlyTheNewestResponseIsSeen) {
    create(true);
    script->gate({3});
    for (int step = 1; step <= 3; ++step)
        ASSERT_TRUE(channel->send(fillStep(step)));
    // The worker publishes a step's response before it takes the next
    // message, so step 2 is out once step 3 has begun.
    script->waitEntered(3);
    EXPECT_EQ(receiveStep(false), 2);
    EXPECT_EQ(receiveStep(false), 0);
    script->release(3);
    EXPECT_EQ(receiveStep(true), 3);
}

TEST_F(ChannelTest, FailedStepIsDeliveredOnceThenTheChannelIsClosed) {
    create(true);
    script->failAt = 2;
    ASSERT_TRUE(channel->send(fillStep(1)));
    ASSERT_TRUE(channel->send(fillStep(2)));
    int failedSeen = 0;
    int lastStep = 0;
    // Step 1's response may have been replaced by step 2's before it was read.
    while (channel->receive(
        [&](aft::SlamToVioResponse& r) {
            lastStep = stepOf(r);
            failedSeen += r.failed ? 1 : 0;
        },
        true)) {
    }
    EXPECT_EQ(lastStep, 2);
    EXPECT_EQ(failedSeen, 1);

    bool filled = false;
    EXPECT_FALSE(channel->send([&](aft::VioToSlamMessage&) { filled = true; }));
    EXPECT_FALSE(filled);
    EXPECT_EQ(receiveStep(true), 0);
    EXPECT_EQ(receiveStep(false), 0);
    EXPECT_EQ(script->processedCount(), 2);
}

TEST_F(ChannelTest, ErrorOfAStepReachesTheReceiverOnce) {
    create(true);
    script->throwAt = 1;
    ASSERT_TRUE(channel->send(fillStep(1)));
    try {
        receiveStep(true);
        FAIL() << "the step's error was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "scripted step error");
    }
    EXPECT_EQ(receiveStep(true), 0);
    EXPECT_FALSE(channel->send(fillStep(2)));
}

TEST_F(ChannelTest, PublishedResponseIsNotExchangedWhileBeingRead) {
    create(true, true, 2);
    ASSERT_TRUE(channel->send(fillStep(1)));
    script->waitFinished(1);
    script->gate({2, 3});
    ASSERT_TRUE(channel->send(fillStep(2)));
    ASSERT_TRUE(channel->send(fillStep(3)));

    int before = 0;
    int after = 0;
    ASSERT_TRUE(channel->receive(
        [&](aft::SlamToVioResponse& r) {
            before = stepOf(r);
            script->release(2);
            script->release(3);
            script->waitFinished(2);
            // Room for the worker to exchange and to write step 3 into what is
            // being read, were it allowed to.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            after = stepOf(r);
        },
        true));
    EXPECT_EQ(before, 1);
    // Step 3's response may already be gone when this fails.
    ASSERT_EQ(after, 1);
    receiveUntil(3);
}

TEST_F(ChannelTest, TenThousandMessagesArriveIntactAndInOrder) {
    constexpr int kMessages = 10000;
    create(true, true, 16);
    int lastSeen = 0;
    bool torn = false;
    bool backwards = false;
    const aft::Channel::ReadResponse read = [&](aft::SlamToVioResponse& r) {
        const int step = stepOf(r);
        torn = torn || step < 0;
        backwards = backwards || step <= lastSeen;
        lastSeen = step;
    };
    for (int step = 1; step <= kMessages; ++step) {
        ASSERT_TRUE(channel->send(fillStep(step)));
        channel->receive(read, false);
    }
    while (lastSeen < kMessages && !torn && !backwards)
        ASSERT_TRUE(channel->receive(read, true));
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(lastSeen, kMessages);
    EXPECT_EQ(script->processedCount(), kMessages);
    EXPECT_FALSE(script->outOfOrder);
}

}  // namespace
