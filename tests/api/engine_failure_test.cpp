// An engine tells a failure that stopped its odometry for good, after which
// every input throws the same error, from an input that its checks refuse,
// which costs only that input.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using test_support::messageOf;

TEST(EngineFailure, AStoppedOdometryIsAFailureForGoodAndARefusedInputIsNot) {
    auto log = std::make_shared<pipeline_test::BackEndLog>();
    pipeline_test::BackEndScript script;
    script.failAt = 0.01 * 95;
    std::unique_ptr<tavirel::Vio> vio = engine_test::scriptedBuilder(log, script)
                                            .setConfigurationYAML("waitForFrames: false\n")
                                            .build();
    api::InternalAPI& engine = engine_test::internal(*vio);

    EXPECT_EQ(messageOf([&] {
                  vio->addAcc(0.0, {1e30, 0.0, 0.0});
              }).rfind("Tavirel error: Got unexpectedly large", 0),
              0u);
    EXPECT_FALSE(engine.hasFailed());

    // 100 Hz samples with triggers, the failing step's time among them (the
    // odometry takes up the stream near its end). An input may already meet
    // the failure.
    for (int i = 0; i <= 100; ++i) {
        const std::string error = messageOf([&] {
            vio->addGyro(0.01 * i, {0.0, 0.0, 0.0});
            vio->addAcc(0.01 * i, {0.0, 0.0, 9.81});
            vio->addTrigger(0.01 * i + 0.005, i);
        });
        if (error != "<no error>") {
            EXPECT_EQ(error, "scripted failure");
            break;
        }
    }
    // Until the odometry's thread has come to the failing step.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!engine.hasFailed() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(engine.hasFailed());
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(messageOf([&] { vio->addGyro(3.0, {0.0, 0.0, 0.0}); }), "scripted failure");
        EXPECT_EQ(messageOf([&] { engine.processQueuedInputs(); }), "scripted failure");
        EXPECT_TRUE(engine.hasFailed());
    }
}

}  // namespace
