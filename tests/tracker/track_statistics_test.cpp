#include <gtest/gtest.h>

#include "tracker/tracking/track_statistics.hpp"

namespace {

using tracker::Feature;
using tracker::TrackStatistics;

Feature at(std::int32_t id, float x, float y) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    return f;
}

TEST(TrackStatistics, GridHasFifteenCellsAlongTheLongerSide) {
    struct Case {
        int w, h;
        double cellWidth, cellHeight;
        Eigen::Index rows, columns;
    };
    const std::vector<Case> cases = {
        {720, 720, 48.0, 48.0, 15, 15},
        {1280, 720, 1280.0 / 15, 90.0, 8, 15},
        {640, 480, 640.0 / 15, 480.0 / 11, 11, 15},
        {480, 640, 480.0 / 11, 640.0 / 15, 15, 11},
    };
    for (const Case& c : cases) {
        const auto summary = TrackStatistics::create(c.w, c.h)->summary(0.0);
        EXPECT_DOUBLE_EQ(summary->cellWidth, c.cellWidth) << c.w;
        EXPECT_DOUBLE_EQ(summary->cellHeight, c.cellHeight) << c.w;
        EXPECT_EQ(summary->startTotals.rows(), c.rows);
        EXPECT_EQ(summary->startTotals.cols(), c.columns);
        EXPECT_EQ(summary->recentEndTotals.rows(), c.rows);
    }
}

TEST(TrackStatistics, LengthsByCellAndWindow) {
    const auto stats = TrackStatistics::create(640, 480);
    stats->trackStarted(0.0, at(1, 10, 10));
    stats->trackStarted(0.5, at(1, 300, 300));  // a second start keeps the first
    stats->trackEnded(1.0, at(1, 13, 14));
    auto s = stats->summary(1.0);
    EXPECT_DOUBLE_EQ(s->startTotals(0, 0), 5.0);
    EXPECT_DOUBLE_EQ(s->endTotals(0, 0), 5.0);
    EXPECT_DOUBLE_EQ(s->recentStartTotals(0, 0), 5.0);
    EXPECT_DOUBLE_EQ(s->startTotals.sum(), 5.0);

    // The window: an event exactly 15 s old is dropped, a newer one kept.
    s = stats->summary(1.0 + 14.999);
    EXPECT_DOUBLE_EQ(s->recentStartTotals(0, 0), 5.0);
    s = stats->summary(16.0);
    EXPECT_DOUBLE_EQ(s->recentStartTotals.sum(), 0.0);
    EXPECT_DOUBLE_EQ(s->startTotals(0, 0), 5.0);  // all-time totals stay

    // Ended without a start: the standard out-of-range error.
    EXPECT_THROW(stats->trackEnded(17.0, at(99, 1, 1)), std::out_of_range);
    // A track followed out of the image counts in the border cell.
    stats->trackStarted(17.0, at(2, 630, 470));
    stats->trackEnded(17.5, at(2, 700, 490));
    s = stats->summary(17.5);
    EXPECT_GT(s->endTotals(10, 14), 0.0);
    stats->trackStarted(18.0, at(3, 5, 5));
    stats->trackEnded(18.5, at(3, -40, -3));
    EXPECT_GT(stats->summary(18.5)->endTotals(0, 0), 0.0);
}

// Over a long run without summaries, old events and forgotten tracks do not
// accumulate.
TEST(TrackStatistics, MemoryStaysBoundedOverALongRun) {
    const auto stats = TrackStatistics::create(640, 480);
    std::int32_t id = 1;
    for (int frame = 0; frame < 30 * 600; ++frame) {  // ten minutes at 30 Hz
        const double t = frame / 30.0;
        for (int k = 0; k < 4; ++k, ++id)
            stats->trackStarted(t, at(id, 100, 100));
        stats->trackEnded(t, at(id - 1, 120, 100));
        stats->forgetTrack(id - 2);  // culled
        stats->forgetTrack(id - 3);
        stats->trackEnded(t, at(id - 4, 90, 100));
    }
    EXPECT_EQ(stats->openTrackCount(), 0u);
    EXPECT_LE(stats->eventCount(), 2u * 30u * 15u + 2u);
    stats->forgetTrack(123456789);  // unknown ids are ignored
}

}  // namespace
