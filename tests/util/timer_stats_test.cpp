/*
 * Checks the collector of named timings: add() records a value, nextFrame() closes a frame, and
 * snapshot() gives the state to compare. The flag in the constructor decides whether the lists of
 * samples and frame sums are kept besides the totals. The last test covers the process-wide
 * collectors, which are switched on and off as a group.
 */
#include "util/timer_stats.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TimerStats, TotalsAndHistories) {
    util::TimerStats stats("Replay", true);
    stats.add("step", 1.5);
    stats.add("step", 2.5);
    stats.nextFrame();
    stats.add("step", 4.0);
    util::TimerStats::Snapshot s = stats.snapshot();
    EXPECT_EQ(s.title, "Replay");
    EXPECT_EQ(s.frameCount, 1.0);
    EXPECT_EQ(s.lastValues.at("step"), 4.0);
    EXPECT_EQ(s.totals.at("step").total, 8.0);
    EXPECT_EQ(s.totals.at("step").count, 3.0);
    EXPECT_EQ(s.samples.at("step"), (std::vector<double>{1.5, 2.5, 4.0}));
    // The first frame sums 1.5 + 2.5 = 4.0. The second 4.0 belongs to the frame still open, which
    // is listed here although frameCount is 1.
    EXPECT_EQ(s.frameValues.at("step"), (std::vector<double>{4.0, 4.0}));
}

TEST(TimerStats, LateNameStartsItsOwnFrameList) {
    util::TimerStats stats("late", true);
    for (int i = 0; i < 3; ++i)
        stats.nextFrame();
    stats.add("new", 2.0);
    stats.nextFrame();
    const util::TimerStats::Snapshot s = stats.snapshot();
    // The three frames before the first add are not filled in. The list starts with the 2.0 of
    // that frame, and nextFrame() opens a new one at 0.0, while frameCount counts all four calls.
    EXPECT_EQ(s.frameValues.at("new"), (std::vector<double>{2.0, 0.0}));
    EXPECT_EQ(s.frameCount, 4.0);
}

TEST(TimerStats, WithoutHistoryOnlyTotalsGrow) {
    util::TimerStats stats("plain", false);
    stats.add("a", 1.0);
    stats.nextFrame();
    stats.add("a", 2.0);
    const util::TimerStats::Snapshot s = stats.snapshot();
    EXPECT_TRUE(s.samples.empty());
    EXPECT_TRUE(s.frameValues.empty());
    EXPECT_EQ(s.frameCount, 1.0);
    EXPECT_EQ(s.totals.at("a").total, 3.0);
}

TEST(TimerStats, ConcurrentAddsAreAllCounted) {
    util::TimerStats stats("threads", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stats] {
            for (int i = 0; i < 1000; ++i)
                stats.add("x", 1.0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const util::TimerStats::Snapshot s = stats.snapshot();
    // Four threads add 1000 values each; an update lost to a race would leave fewer than 4000.
    EXPECT_EQ(s.totals.at("x").count, 4000.0);
    EXPECT_EQ(s.samples.at("x").size(), 4000u);
}

TEST(TimerStats, GlobalCollectorsExistOnlyWhileEnabled) {
    // The collectors are global, so the test first sets a known state whatever ran before it.
    util::disableGlobalTimerStats();
    EXPECT_EQ(util::globalTimerStats(util::TimerArea::Slam), nullptr);
    util::enableGlobalTimerStats(false);
    const std::pair<util::TimerArea, const char*> areas[] = {
        {util::TimerArea::VioFunctions, "VIO functions"},
        {util::TimerArea::VioTotal, "VIO total"},
        {util::TimerArea::Slam, "SLAM"},
        {util::TimerArea::Reconstruction, "Reconstruction"},
        {util::TimerArea::AutoExposure, "Auto exposure"},
        {util::TimerArea::Vps, "VPS"},
    };
    for (const auto& area : areas) {
        std::shared_ptr<util::TimerStats> stats = util::globalTimerStats(area.first);
        ASSERT_NE(stats, nullptr);
        EXPECT_EQ(stats->getTitle(), area.second);
    }
    // A new enable replaces the collectors; holders keep the old one.
    std::shared_ptr<util::TimerStats> old = util::globalTimerStats(util::TimerArea::Slam);
    // Marks the old collector with one frame, so that its replacement can be recognised by a count
    // of 0.
    old->nextFrame();
    util::enableGlobalTimerStats(false);
    // Holding the old pointer keeps its memory in use, so the new collector cannot get the same
    // address by chance.
    EXPECT_NE(util::globalTimerStats(util::TimerArea::Slam), old);
    EXPECT_EQ(util::globalTimerStats(util::TimerArea::Slam)->snapshot().frameCount, 0.0);
    EXPECT_EQ(old->snapshot().frameCount, 1.0);
    util::disableGlobalTimerStats();
    EXPECT_EQ(util::globalTimerStats(util::TimerArea::Slam), nullptr);
}

}  // namespace
