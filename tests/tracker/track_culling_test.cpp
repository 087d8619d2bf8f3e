/*
 * Feeds hand-made tracks to cullTracks, shuffleTracks and checkView and checks which tracks
 * survive or how their status changes. These functions edit the list in place, so tests that need
 * the input again keep a copy. The scratch object lives across cullTracks calls: results must not
 * depend on what an earlier call left in it, and once it has grown, further calls must not
 * allocate.
 */
#include <gtest/gtest.h>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_statistics.hpp"

#include "tests/support/allocation_counter.hpp"

namespace {

using tracker::Feature;

// A second cameraIndex of -1 marks a one-camera track; its second point is still filled in, 10 px
// to the left, but belongs to no camera.
Feature track(std::int32_t id, float x, float y, bool stereo, std::uint64_t age) {
    Feature f;
    f.id = id;
    f.point = {Feature::Point{x, y}, Feature::Point{x - 10, y}};
    f.cameraIndex = {0, stereo ? 1 : -1};
    f.status = {tracker::kStatusTracked, stereo ? tracker::kStatusTracked : 0};
    f.age = age;
    return f;
}

std::vector<std::int32_t> idsOf(const std::vector<Feature>& tracks) {
    std::vector<std::int32_t> ids;
    for (const Feature& t : tracks)
        ids.push_back(t.id);
    return ids;
}

TEST(TrackCulling, DuplicatesMergeByObservationsThenAge) {
    struct Case {
        const char* name;
        int spacing;
        std::vector<Feature> tracks;
        std::vector<std::int32_t> survivors;
    };
    // The merge distance grows with spacing: spacing 0 merges at 1 px but not at 1.5, spacing 20
    // merges at 5 px, from offsets 3 and 4, but not at 6.
    const std::vector<Case> cases = {
        {"1 px at spacing 0", 0, {track(1, 10, 10, false, 3), track(2, 11, 10, false, 3)}, {1}},
        {"1.5 px at spacing 0",
         0,
         {track(1, 10, 10, false, 3), track(2, 11.5f, 10, false, 3)},
         {1, 2}},
        {"5 px at spacing 20", 20, {track(1, 10, 10, false, 3), track(2, 13, 14, false, 3)}, {1}},
        {"6 px at spacing 20",
         20,
         {track(1, 10, 10, false, 3), track(2, 16, 10, false, 3)},
         {1, 2}},
        {"two cameras win", 20, {track(1, 10, 10, false, 9), track(2, 12, 10, true, 1)}, {2}},
        {"older wins", 20, {track(1, 10, 10, false, 1), track(2, 12, 10, false, 5)}, {2}},
        {"other camera",
         20,
         {track(1, 10, 10, false, 1),
          [] {
              auto t = track(2, 10, 10, false, 1);
              t.cameraIndex[0] = 1;
              return t;
          }()},
         {1, 2}},
        // The closest pair goes first: 2 takes 3 out, then 1 and 2 are 4 px apart.
        {"closest first",
         20,
         {track(1, 10, 10, false, 9), track(2, 14, 10, false, 9), track(3, 15, 10, false, 1)},
         {1}},
    };
    odometry::Parameters p;
    tracker::CullScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Feature> tracks = c.tracks;
        tracker::CullContext context;
        context.spacing = c.spacing;
        context.frameCount = 1;
        tracker::cullTracks(tracks, context, p, scratch);
        EXPECT_EQ(idsOf(tracks), c.survivors);
        // Pre-tracked input is never merged.
        tracks = c.tracks;
        context.preTracked = true;
        tracker::cullTracks(tracks, context, p, scratch);
        EXPECT_EQ(tracks.size(), c.tracks.size());
    }
}

// The cap is 200 x 0.25 = 50 one-camera tracks. Of the 80 made here, with ages 0 to 79, those aged
// 30 and up stay; the 30 stereo tracks do not count against it, although their age is 0.
TEST(TrackCulling, OneCameraTracksAreCappedYoungestFirstAndEndedTracksReported) {
    odometry::Parameters p;  // 200 tracks, share 0.25
    std::vector<Feature> tracks;
    for (int i = 0; i < 80; ++i)
        tracks.push_back(track(i + 1, 8.0f * i, 3.0f * i, false, static_cast<std::uint64_t>(i)));
    for (int i = 0; i < 30; ++i)
        tracks.push_back(track(100 + i, 8.0f * i, 400, true, 0));
    Feature lost = track(500, 300, 300, false, 4);
    lost.status[0] = tracker::kStatusLost;
    tracks.push_back(lost);
    const auto stats = tracker::TrackStatistics::create(640, 480);
    for (const Feature& t : tracks)
        stats->trackStarted(0.0, t);
    tracker::CullContext context;
    context.frameCount = 2;
    context.statistics = stats.get();
    context.time = 1.0;
    tracker::CullScratch scratch;
    tracker::cullTracks(tracks, context, p, scratch);
    int oneCamera = 0;
    for (const Feature& t : tracks) {
        if (t.cameraIndex[1] < 0) {
            ++oneCamera;
            EXPECT_GE(t.age, 30u);  // the 30 youngest went
        }
    }
    EXPECT_EQ(oneCamera, 50);
    EXPECT_EQ(tracks.size(), 80u);
    // The lost track ended; the culled ones were forgotten.
    EXPECT_EQ(stats->eventCount(), 1u);
    // 111 tracks were started: one ended as lost and 30 were forgotten by the cap, which leaves 80
    // open. Forgetting adds no event, hence the single one above.
    EXPECT_EQ(stats->openTrackCount(), 80u);
    // One camera: no cap.
    context.frameCount = 1;
    // The 40 tracks added next were never started in the statistics, so it is detached; a null
    // pointer turns reporting off.
    context.statistics = nullptr;
    for (int i = 0; i < 40; ++i)
        tracks.push_back(track(600 + i, 5.0f * i, 100.0f + 2.5f * i, false, 0));
    tracker::cullTracks(tracks, context, p, scratch);
    EXPECT_EQ(tracks.size(), 120u);
}

TEST(TrackCulling, ShuffleIsSeededAndCullingAllocatesNothingOnceWarm) {
    std::vector<Feature> a, b;
    for (int i = 0; i < 200; ++i)
        a.push_back(track(i + 1, float(i % 20) * 30, float(i / 20) * 40, i % 3 == 0, i % 7));
    b = a;
    std::mt19937 ra(5), rb(5);
    tracker::shuffleTracks(a, ra);
    tracker::shuffleTracks(b, rb);
    EXPECT_EQ(idsOf(a), idsOf(b));
    // Packs the first two ids into one number, unique because ids stay below 1000; 2001 would mean
    // the order still begins 1, 2.
    EXPECT_NE(idsOf(a)[0] + idsOf(a)[1] * 1000, 1 + 2 * 1000);

    odometry::Parameters p;
    tracker::CullScratch scratch;
    tracker::CullContext context;
    context.spacing = 30;
    context.frameCount = 2;
    std::vector<Feature> work;
    work.reserve(a.size());
    work = a;
    tracker::cullTracks(work, context, p, scratch);  // warm-up
    // Culling may have shortened the list, so it is filled again to give the measured call the
    // full load.
    work = a;
    std::size_t allocations = 0;
    {
        const test_support::AllocationCounter counter;
        tracker::shuffleTracks(work, ra);
        tracker::cullTracks(work, context, p, scratch);
        allocations = counter.count();
    }
#if TAVIREL_COUNT_ALLOCATIONS
    EXPECT_EQ(allocations, 0u);
#else
    (void)allocations;
#endif
}

TEST(TrackCulling, ViewCheckUsesTheCentralFractionAndRays) {
    tracker::FrameSet set;
    test_support::fill(set, {test_support::colour(), test_support::colour()});
    test_support::giveCameras(set);
    test_support::configureRig(set);
    std::vector<tracker::Frame*> frames;
    set.getTrackerFrames(frames);

    odometry::Parameters p;
    p.tracker.centralImageFraction = 0.5;  // x in [160, 480), y in [120, 360)
    // Tracks 2 and 4 test the edges of the central region: x = 159 is just outside, (479.9, 359.9)
    // just inside.
    std::vector<Feature> tracks = {track(1, 200, 200, true, 0), track(2, 159, 200, false, 0),
                                   track(3, 300, 200, true, 0), track(4, 479.9f, 359.9f, false, 0)};
    tracks[2].point[1] = {100, 200};  // second observation outside
    const auto before = tracks;
    tracker::checkView(tracks, {frames[0], nullptr}, p);  // absent frames are skipped
    // Track 3 is outside only in the second camera, whose frame is absent here, so it keeps its
    // status.
    EXPECT_EQ(tracks[2].status[0], 1);
    tracker::checkView(tracks, frames, p);
    EXPECT_EQ(tracks[0].status, (std::array<std::int32_t, 2>{1, 1}));
    // Both entries are set, even the second one, which was 0 for this one-camera track.
    EXPECT_EQ(tracks[1].status, (std::array<std::int32_t, 2>{6, 6}));
    // One observation outside is enough: the first camera sees this track at (300, 200), well
    // inside.
    EXPECT_EQ(tracks[2].status, (std::array<std::int32_t, 2>{6, 6}));
    EXPECT_EQ(tracks[3].status[0], 1);
    // Off: nothing changes.
    tracks = before;
    tracker::checkView(tracks, frames, odometry::Parameters{});
    EXPECT_EQ(tracks[1].status[0], 1);
}

}  // namespace
