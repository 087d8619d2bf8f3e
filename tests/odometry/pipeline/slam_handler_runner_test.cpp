// How the filter session reaches its SLAM runner: only through the factory
// the engine layer hands down (a session without one runs without SLAM and
// says so), and the SLAM debug publisher of a connected hook goes to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "odometry/debug_api.hpp"
#include "odometry/pipeline/session.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tests/support/scripted_slam.hpp"

namespace {

// Compared for equality with everything captured on stderr, so the closing newline counts and any
// extra output fails the case.
const char kNoRunnerWarning[] =
    "Tavirel WARN: SLAM is not part of this build; the odometry runs without it\n";

// Kept outside the runner because the session takes ownership of the runner, while the test still
// has to read the counts.
struct RunnerRecord {
    int made = 0;
    int publisherCalls = 0;
    slam::DebugPublisher* publisher = nullptr;
};

class RecordingRunner : public slam::Slam {
public:
    // Holds a reference, so the record must outlive the session that owns the runner; both tests
    // declare it first.
    explicit RecordingRunner(RunnerRecord& record) : record(record) {}
    std::shared_ptr<AsyncResult> addInput(std::shared_ptr<const Input>) override {
        return std::make_shared<AsyncResult>();
    }
    // Stores the pointer without using it, since the test only checks its identity; the count
    // reveals repeated calls.
    void setDebugPublisher(slam::DebugPublisher* publisher) override {
        ++record.publisherCalls;
        record.publisher = publisher;
    }

private:
    RunnerRecord& record;
};

std::unique_ptr<odometry::BackEnd> session(const odometry::Parameters& p,
                                           const odometry::SessionOptions& options) {
    return odometry::createSession(
        p, nullptr,
        [](const odometry::Parameters&) {
            return std::make_unique<scripted::IdleTrackerControl>();
        },
        options);
}

odometry::Parameters slamOn() {
    odometry::Parameters p;
    p.slam.useSlam = true;
    return p;
}

TEST(SlamHandlerRunner, OnlyAHandedDownFactoryBuildsARunner) {
    const odometry::Parameters p = slamOn();
    RunnerRecord record;
    struct Case {
        const char* name;
        bool factory;
        bool factoryGivesRunner;
        const char* warning;
        int made;
    };
    const Case cases[] = {
        {"no factory", false, false, kNoRunnerWarning, 0},
        {"a factory that gives none", true, false, kNoRunnerWarning, 0},
        {"a factory that gives a runner", true, true, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place before each session is built, so a count from one case cannot carry
        // into the next.
        record = RunnerRecord();
        odometry::SessionOptions options;
        if (c.factory) {
            const bool gives = c.factoryGivesRunner;
            // The explicit return type is needed because the two returns, nullptr and a
            // RecordingRunner pointer, would not deduce to one type.
            options.slamFactory = [&record, gives](
                                      const odometry::Parameters&,
                                      api::OutputProcessor*) -> std::unique_ptr<slam::Slam> {
                // Returns before the count, so `made` stays 0 here even though the factory was
                // called; it counts runners, not calls.
                if (!gives)
                    return nullptr;
                ++record.made;
                return std::make_unique<RecordingRunner>(record);
            };
        }
        // Capture starts before the session is built, because the warning is expected during
        // creation, not on a later call.
        testing::internal::CaptureStderr();
        std::unique_ptr<odometry::BackEnd> backEnd = session(p, options);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(record.made, c.made);
    }
}

TEST(SlamHandlerRunner, AConnectedHookGivesTheRunnerItsSlamPublisher) {
    const odometry::Parameters p = slamOn();
    RunnerRecord record;
    odometry::SessionOptions options;
    options.slamFactory = [&record](const odometry::Parameters&, api::OutputProcessor*) {
        return std::make_unique<RecordingRunner>(record);
    };
    std::unique_ptr<odometry::BackEnd> backEnd = session(p, options);
    // Two separate publishers, so comparing addresses shows which of the hook's two fields reached
    // the runner.
    test_support::RecordingDebugPublisher runnerSide, backEndSide;
    odometry::DebugAPI hook;
    hook.slamPublisher = &runnerSide;
    hook.backEndSlamPublisher = &backEndSide;
    // The call takes the address of a pointer to the hook, hence this named variable.
    odometry::DebugAPI* holder = &hook;
    backEnd->connectDebugAPI(&holder);
    EXPECT_EQ(record.publisherCalls, 1);
    EXPECT_EQ(record.publisher, &runnerSide);
}

}  // namespace
