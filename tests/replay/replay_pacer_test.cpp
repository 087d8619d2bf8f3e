// Pacing of replayed frames against a scripted clock: waits, speeds, a speed
// changed while playing, long gaps.

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/player/replay_pacer.hpp"

namespace {

// A clock that moves only when told to or when slept on.
struct ScriptedClock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::vector<std::int64_t>> sleeps =
        std::make_shared<std::vector<std::int64_t>>();

    replay::ReplayClock clock() const {
        replay::ReplayClock c;
        auto n = now;
        auto s = sleeps;
        c.now = [n] { return n->load(); };
        c.sleepUntil = [n, s](std::int64_t until) {
            s->push_back(until - n->load());
            if (until > n->load())
                n->store(until);
        };
        return c;
    }
    void advance(double seconds) { *now += static_cast<std::int64_t>(std::llround(seconds * 1e9)); }
};

TEST(ReplayPacer, WaitsSpeedsAndGaps) {
    struct Step {
        double time;        // data time of the frames sample
        double speed;       // playback speed when it is paced
        double wallBefore;  // wall seconds that pass before it is paced
        double wait;        // the expected wait
        bool longGap;       // whether the long-gap warning is printed
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"real time", {{10.0, 1, 0, 0, false}, {10.5, 1, 0, 0.5, false}, {10.6, 1, 0, 0.1, false}}},
        {"twice as fast", {{10.0, 2, 0, 0, false}, {10.5, 2, 0, 0.25, false}}},
        {"half speed", {{10.0, 0.5, 0, 0, false}, {10.25, 0.5, 0, 0.5, false}}},
        {"late frames do not wait", {{10.0, 1, 0, 0, false}, {10.5, 1, 0.7, 0, false}}},
        {"as fast as possible",
         {{10.0, -1, 0, 0, false}, {10.5, -1, 0, 0, false}, {20, 0, 0, 0, false}}},
        {"long gap at real time",
         {{10.0, 1, 0, 0, false}, {15.0, 1, 0, 5.0, true}, {15.1, 1, 0, 0.1, false}}},
        // Skipping a gap moves the data start by the data time of the gap, so
        // the next frame is on time again.
        {"long gap at twice the speed",
         {{10.0, 2, 0, 0, false}, {15.0, 2, 0, 2.5, true}, {15.1, 2, 0, 0.05, false}}},
        // A new speed applies from the previous frame on.
        {"speed changed while playing",
         {{10.0, 1, 0, 0, false},
          {10.5, 1, 0, 0.5, false},
          {11.0, 2, 0, 0.25, false},
          {12.0, 0.5, 0, 2.0, true}}},
        {"pacing resumed after playing as fast as possible",
         {{10.0, -1, 0, 0, false}, {11.0, -1, 0, 0, false}, {11.5, 1, 0, 0.5, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock;
        replay::ReplayPacer pacer(clock.clock());
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.time);
            clock.advance(s.wallBefore);
            testing::internal::CaptureStderr();
            const double w = pacer.pace(s.time, s.speed);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NEAR(w, s.wait, 1e-9);
            if (s.longGap) {
                char expected[96];
                std::snprintf(expected, sizeof(expected),
                              "Tavirel WARN: Long gap in the data: %f seconds\n", s.wait);
                EXPECT_EQ(err, expected);
            } else {
                EXPECT_EQ(err, "");
            }
        }
        // Only waits within the long-gap limit sleep, exactly until due.
        for (std::int64_t slept : *clock.sleeps) {
            EXPECT_GT(slept, 0);
            EXPECT_LE(slept, 1000000000);
        }
    }
}

}  // namespace
