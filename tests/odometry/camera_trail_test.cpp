#include "odometry/camera_trail.hpp"

#include <cmath>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tests/odometry/trail_fixtures.hpp"

namespace {

using odometry::CameraTrail;
using odometry::TrackObservation;
using trail_test::fill;
using trail_test::observation;
using trail_test::put;

// Frame numbers of a trail, newest first.
std::vector<int> frameNumbers(const CameraTrail& trail) {
    std::vector<int> numbers;
    for (int i = 0; i < trail.getFrameCount(); ++i)
        numbers.push_back(trail.getFrameNumber(i));
    return numbers;
}

std::string errorOf(const odometry::Parameters& parameters) {
    try {
        CameraTrail trail(parameters);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CameraTrail, StartsWithOneFrameAndChecksIndices) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 3;
    CameraTrail trail(parameters);
    EXPECT_EQ(trail.getFrameCount(), 1);
    EXPECT_EQ(trail.getFrameNumber(0), 0);
    EXPECT_EQ(trail.getTime(0), 0.0);
    EXPECT_EQ(trail.getFrameTime(0), 0.0);
    EXPECT_EQ(trail.getTrackSlots(), (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(trail.getFrame(-1), nullptr);
    EXPECT_EQ(trail.getFrame(1), nullptr);
    EXPECT_NE(trail.getFrame(0), nullptr);
    for (int index : {-1, 1}) {
        try {
            trail.getTime(index);
            ADD_FAILURE() << "index " << index;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
        EXPECT_THROW(trail.getFrameNumber(index), std::out_of_range);
        EXPECT_THROW(trail.getFrameTime(index), std::out_of_range);
        EXPECT_THROW(trail.tryRemoveFrame(index), std::out_of_range);
    }
}

TEST(CameraTrail, AddFrameDropsOnlyFromAFullTrail) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 20);
    // 20 frames: adding the 21st drops nothing.
    EXPECT_EQ(trail.addFrame(21, 2.1, 2.1), 20);
    put(trail, 0, 1, observation(0));
    EXPECT_EQ(trail.getFrameCount(), 21);
    // 21 frames: one is dropped first and its index returned.
    EXPECT_EQ(trail.addFrame(22, 2.2, 2.2), 16);
    EXPECT_EQ(trail.getFrameCount(), 21);
    EXPECT_EQ(trail.getFrameNumber(0), 22);
    EXPECT_EQ(trail.getTime(0), 2.2);
    EXPECT_TRUE(trail.getFrame(0)->observations.empty());
    EXPECT_FALSE(trail.getFrame(0)->zeroVerticalVelocityApplied);
}

TEST(CameraTrail, DefaultScheduleThinsTheOldEndGeometrically) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 21);
    std::vector<int> dropped;
    for (int n = 0; n < 20; ++n) {
        const int number = trail.getFrameNumber(0) + 1;
        dropped.push_back(trail.addFrame(number, 0.1 * number, 0.1 * number));
        put(trail, 0, 1, observation(0));
    }
    EXPECT_EQ(dropped, (std::vector<int>{16, 17, 16, 18, 16, 17, 16, 19, 16, 17,
                                         16, 18, 16, 17, 16, 20, 16, 17, 16, 18}));
    // The sixteen newest frames (before each addition) are never dropped.
    const std::vector<int> numbers = frameNumbers(trail);
    for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(numbers[i], 40 - i);
}

TEST(CameraTrail, ScheduleWithAKeptBlockAndAPeriod) {
    struct Case {
        int length, thinned, kept, period;
        std::vector<int> dropped;
    };
    const Case cases[] = {
        // a = 14: odd counts take a, even ones the thinned levels.
        {20, 4, 2, 2, {14, 16, 14, 17, 14, 16, 14, 18}},
        // No thinned frames: always the frame at a.
        {5, 0, 0, 2, {5, 5, 5}},
        {6, 0, 2, 3, {4, 4, 4}},
        // One thinned frame: odd counts take L − 1, even ones L.
        {3, 1, 0, 2, {2, 3, 2}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = c.length;
        parameters.odometry.keyFrameCullingLevels = c.thinned;
        parameters.odometry.keyFrameThinningWindow = c.kept;
        parameters.odometry.keyFrameThinningStride = c.period;
        CameraTrail trail(parameters);
        fill(trail, c.length + 1);
        std::vector<int> dropped;
        for (std::size_t n = 0; n < c.dropped.size(); ++n) {
            const int number = trail.getFrameNumber(0) + 1;
            dropped.push_back(trail.addFrame(number, number, number));
            put(trail, 0, 1, observation(0));
        }
        EXPECT_EQ(dropped, c.dropped)
            << "L " << c.length << " n " << c.thinned << " b " << c.kept << " c " << c.period;
    }
}

TEST(CameraTrail, RefusesThinningThatReachesTheNewestFrame) {
    struct Case {
        int length, thinned, kept, period, slots;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {20, 4, 0, 2, 0, ""},
        {20, 4, 15, 0, 0,
         "Tavirel error: keyFrameThinningStride must be at least 1 when keyFrameThinningWindow is "
         "set, got 0."},
        {20, 4, 0, 0, 0, ""},  // the period only counts with a kept block
        {5, 4, 0, 2, 0, ""},   // a = 1: the previous frame may go, the newest not
        {5, 5, 0, 2, 0,
         "Tavirel error: keyFrameCullingLevels (5) plus keyFrameThinningWindow (0) must be below "
         "cameraTrailLength (5): the camera trail would drop its newest frame."},
        {20, 4, 16, 2, 0,
         "Tavirel error: keyFrameCullingLevels (4) plus keyFrameThinningWindow (16) must be below "
         "cameraTrailLength (20): the camera trail would drop its newest frame."},
        {20, -1, 0, 2, 0,
         "Tavirel error: keyFrameCullingLevels and keyFrameThinningWindow must not be negative, "
         "got -1 and 0."},
        {20, 4, -2, 2, 0,
         "Tavirel error: keyFrameCullingLevels and keyFrameThinningWindow must not be negative, "
         "got 4 and -2."},
        {0, 0, 0, 2, 0, "Tavirel error: cameraTrailLength must be at least 1, got 0."},
        {20, 4, 0, 2, -1, "Tavirel error: statePointCount must not be negative, got -1."},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = c.length;
        parameters.odometry.keyFrameCullingLevels = c.thinned;
        parameters.odometry.keyFrameThinningWindow = c.kept;
        parameters.odometry.keyFrameThinningStride = c.period;
        parameters.odometry.statePointCount = c.slots;
        EXPECT_EQ(errorOf(parameters), c.error)
            << "L " << c.length << " n " << c.thinned << " b " << c.kept << " c " << c.period;
    }
}

TEST(CameraTrail, EmptyFrameRuleComesBeforeTheSchedule) {
    struct Case {
        bool keepEmptyFrames;
        std::vector<int> protectedIndices;  // of the full trail, before the drop
        int dropped;
        int nextDrop;  // the drop after, frame 3 filled again
    };
    const Case cases[] = {
        {false, {}, 20, 16},
        {false, {20}, 19, 16},
        {false, {20, 19, 18}, 17, 16},
        {false, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4}, 3, 16},
        // Frames 20 … 3 protected: the schedule decides; every frame it offers is
        // protected, so after 21 attempts the frame at a = 16 goes regardless
        // (and the next count, 22, offers 17).
        {false, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3}, 16, 17},
        // Rule switched off: the schedule decides.
        {true, {}, 16, 17},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.keepEmptyTrailFrames = c.keepEmptyFrames;
        CameraTrail trail(parameters);
        fill(trail, 21);
        trail.getFrame(3)->observations.clear();
        for (int index : c.protectedIndices)
            trail.addProtectedFrame(trail.getFrameNumber(index));
        EXPECT_EQ(trail.addFrame(100, 100, 100), c.dropped) << c.protectedIndices.size();
        // The counter does not move when the rule decides: the schedule's next
        // drop is then its first one.
        trail.releaseProtectedFramesBefore(1000);
        for (int i = 0; i < trail.getFrameCount(); ++i)
            put(trail, i, 1, observation(0));
        EXPECT_EQ(trail.addFrame(101, 101, 101), c.nextDrop) << c.protectedIndices.size();
    }
}

TEST(CameraTrail, ProtectedFramesAreSkippedAndTheCounterMovesOn) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 21);
    const int at16 = trail.getFrameNumber(16);
    trail.addProtectedFrame(at16);
    // e = 1 offers 16 (protected), e = 2 offers 17.
    EXPECT_EQ(trail.addFrame(100, 100, 100), 17);
    put(trail, 0, 1, observation(0));
    EXPECT_NE(trail.findFrame(at16), -1);
    // e = 3 offers 16 again: now another frame, not protected.
    EXPECT_EQ(trail.addFrame(101, 101, 101), 16);
    EXPECT_NE(trail.findFrame(at16), -1);
}

TEST(CameraTrail, ReleasingProtectedFramesStopsAtTheFirstKeptOne) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 21);
    // Frame numbers 0 … 20; protect 5, 7 and 9 (ascending).
    for (int number : {5, 7, 9})
        trail.addProtectedFrame(number);
    trail.releaseProtectedFramesBefore(8);
    EXPECT_FALSE(trail.tryRemoveFrame(trail.findFrame(9)));
    EXPECT_TRUE(trail.tryRemoveFrame(trail.findFrame(7)));
    EXPECT_TRUE(trail.tryRemoveFrame(trail.findFrame(5)));
}

TEST(CameraTrail, SlamProtectionCountsOnlyInItsModes) {
    struct Case {
        bool fixedMap, slamEnabled;
        int mode;
        int dropped;
    };
    const Case cases[] = {
        {true, false, 1, 17}, {true, false, 2, 17}, {false, true, 5, 17}, {true, true, 6, 17},
        {true, false, 0, 16}, {true, false, 3, 16}, {true, true, 4, 16},  {false, false, 2, 16},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.slamEnabled = c.slamEnabled;
        parameters.slam.slamOdometryUpdateMode = c.mode;
        CameraTrail trail(parameters);
        fill(trail, 21);
        trail.setSlamProtectedFrames({trail.getFrameNumber(16)});
        EXPECT_EQ(trail.addFrame(100, 100, 100), c.dropped)
            << c.fixedMap << c.slamEnabled << " mode " << c.mode;
    }
}

TEST(CameraTrail, RemovingFramesMovesOlderOnesForward) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 5);
    EXPECT_EQ(frameNumbers(trail), (std::vector<int>{4, 3, 2, 1, 0}));
    trail.removeSecondFrame();
    EXPECT_EQ(frameNumbers(trail), (std::vector<int>{4, 2, 1, 0}));
    EXPECT_EQ(trail.removeFrame(2), 2);
    EXPECT_EQ(frameNumbers(trail), (std::vector<int>{4, 2, 0}));
    EXPECT_THROW(trail.removeFrame(3), std::out_of_range);
}

TEST(CameraTrail, TrackSlots) {
    for (int slots : {0, 2}) {
        odometry::Parameters parameters;
        parameters.odometry.statePointCount = slots;
        CameraTrail trail(parameters);
        if (slots == 0) {
            EXPECT_EQ(trail.assignTrackSlot(7), -1);
            continue;
        }
        EXPECT_EQ(trail.assignTrackSlot(7), 0);
        EXPECT_EQ(trail.assignTrackSlot(7), 1);
        EXPECT_EQ(trail.assignTrackSlot(8), -1);
        std::map<int, int> slotMap = {{99, 99}};
        trail.buildTrackSlotMap(slotMap);
        EXPECT_EQ(slotMap, (std::map<int, int>{{7, 1}}));  // the later slot wins
        trail.clearTrackSlots();
        EXPECT_EQ(trail.getTrackSlots(), (std::vector<std::int32_t>{-1, -1}));
    }
}

TEST(CameraTrail, RemoveLostTracks) {
    struct Case {
        bool keep;
        bool allowMissingCameras;
        std::vector<int> slots;           // after the call
        std::vector<std::size_t> counts;  // observations per frame after the call
    };
    // Track 1 in every frame, track 2 only in the older two, track 3 only newest.
    const Case cases[] = {
        {true, false, {1, -1}, {2, 1, 1}},
        {true, true, {1, -1}, {2, 2, 2}},
        {false, false, {-1, -1}, {2, 0, 0}},
        {false, true, {-1, -1}, {2, 2, 2}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.statePointCount = 2;
        parameters.tracker.allowMissingCameras = c.allowMissingCameras;
        CameraTrail trail(parameters);
        fill(trail, 3, 1);
        put(trail, 1, 2, observation(0));
        put(trail, 2, 2, observation(0));
        put(trail, 0, 3, observation(0));
        trail.assignTrackSlot(1);
        trail.assignTrackSlot(2);
        trail.removeLostTracks(c.keep);
        EXPECT_EQ(trail.getTrackSlots(), std::vector<std::int32_t>(c.slots.begin(), c.slots.end()))
            << c.keep << c.allowMissingCameras;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(trail.getFrame(i)->observations.size(), c.counts[i])
                << c.keep << c.allowMissingCameras << " frame " << i;
    }
}

// A long run of frames against a plain model of the clean-up: tracks come and
// go, some frames are not appended, older frames gain an observation or lose
// the ones of a camera between clean-ups, and now and then every track is
// released. After each clean-up every frame holds exactly the tracks the model
// keeps.
TEST(CameraTrail, RemoveLostTracksOverALongRun) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    // Per frame, newest first: track id → camera of block 0.
    std::vector<std::map<int, int>> model(1);
    std::mt19937 random(11);
    std::vector<int> alive;
    int nextId = 1;
    const auto chance = [&random](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(step);
        // Tracks end and start; the newest frame sees every living track.
        std::vector<int> kept;
        for (int id : alive) {
            if (!chance(12))
                kept.push_back(id);
        }
        alive = kept;
        while (alive.size() < 40)
            alive.push_back(nextId++);
        for (int id : alive) {
            const int camera = id % 7 == 0 ? 1 : 0;
            if (!trail.findObservation(0, id))
                put(trail, 0, id, observation(camera));
            model[0].emplace(id, camera);
        }
        // Between clean-ups an older frame may gain an observation, or every
        // observation of camera 1 may be withdrawn.
        if (trail.getFrameCount() > 2 && chance(10)) {
            const int index = 1 + step % (trail.getFrameCount() - 1);
            const int id = chance(50) ? alive.front() : nextId + 1000;
            put(trail, index, id, observation(0));
            model[static_cast<std::size_t>(index)][id] = 0;
        }
        if (chance(5)) {
            trail.removeReferences(1);
            for (std::map<int, int>& frame : model) {
                for (auto it = frame.begin(); it != frame.end();)
                    it = it->second == 1 ? frame.erase(it) : std::next(it);
            }
        }
        const bool keep = step % 37 != 36;
        trail.removeLostTracks(keep);
        for (std::size_t i = 1; i < model.size(); ++i) {
            for (auto it = model[i].begin(); it != model[i].end();)
                it = keep && model[0].count(it->first) ? std::next(it) : model[i].erase(it);
        }
        ASSERT_EQ(static_cast<std::size_t>(trail.getFrameCount()), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            std::map<int, int> held;
            for (const auto& [id, o] : trail.getFrame(static_cast<int>(i))->observations)
                held.emplace(id, o.cameraIndex[0]);
            ASSERT_EQ(held, model[i]) << "frame " << i;
        }
        // Most frames are appended; a stationary filter keeps the trail still.
        if (chance(85)) {
            const int number = trail.getFrameNumber(0) + 1;
            const bool full = trail.getFrameCount() > parameters.odometry.cameraTrailLength;
            const int removed = trail.addFrame(number, 0.1 * number, 0.1 * number);
            if (full)
                model.erase(model.begin() + removed);
            model.insert(model.begin(), std::map<int, int>());
        }
    }
}

TEST(CameraTrail, RemoveReferencesOfOneCamera) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 2, -1);
    put(trail, 0, 1, observation(0, 1)).pointValid = true;
    put(trail, 1, 1, observation(1, 0));
    put(trail, 1, 2, observation(0));
    trail.removeReferences(1);
    // Block 1 made by camera 1: that block goes, the observation stays.
    const TrackObservation* kept = trail.findObservation(0, 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->cameraIndex[1], -1);
    EXPECT_FALSE(kept->pointValid);
    EXPECT_EQ(kept->cameras[1].pixel, Eigen::Vector2d(-1, -1));
    EXPECT_EQ(kept->cameraIndex[0], 0);
    // Block 0 made by camera 1: the observation goes.
    EXPECT_EQ(trail.findObservation(1, 1), nullptr);
    EXPECT_NE(trail.findObservation(1, 2), nullptr);
}

TEST(CameraTrail, FrameQueries) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 4, -1);  // numbers 3, 2, 1, 0
    for (int i = 0; i < 4; ++i)
        trail.getFrame(i)->time = 3 - i;
    EXPECT_EQ(trail.findFrame(2), 1);
    EXPECT_EQ(trail.findFrame(9), -1);
    struct Case {
        double t;
        int closest;
    };
    // Equally near two frames: the newer one.
    const Case cases[] = {{3.1, 0}, {1.9, 1}, {-5, 3}, {2.5, 0}, {1.5, 1}, {0.5, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(trail.findClosestFrame(c.t), c.closest) << c.t;

    // Between frame sets: the front frame still says 3 s, its copy (index 1)
    // holds that frame set's pose, and the filter is at 3.045 s.
    trail.getFrame(1)->time = 3;
    const Case poses[] = {{3.0, 1}, {3.03, 0}, {3.1, 0}, {1.2, 2}, {-1, 3}};
    for (const Case& c : poses)
        EXPECT_EQ(trail.findClosestPose(c.t, 3.045), c.closest) << c.t;
    EXPECT_EQ(trail.findClosestPose(3.0, 3.0), 0);  // the current pose first
    trail.getFrame(1)->time = 2;

    put(trail, 1, 5, observation(0));
    put(trail, 2, 5, observation(0));
    EXPECT_EQ(trail.lastFrameWithTrack(5), 2);
    EXPECT_EQ(trail.lastFrameWithTrack(6), 4);
}

TEST(CameraTrail, FindTrackPoint) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 5, -1);
    // Track 1: absent in frame 0, no depth in frame 1, depth 4 in frame 2, absent
    // in frame 3, depth in frame 4.
    put(trail, 1, 1, observation(0));
    put(trail, 2, 1, observation(2)).point = Eigen::Vector3d(0.25, -0.5, 0.25);
    put(trail, 4, 1, observation(0)).point = Eigen::Vector3d(0, 0, 1);
    struct Case {
        int start, end;
        bool found;
        int frameIndex;
    };
    const Case cases[] = {
        {0, 0, true, 2},    // absence in frame 0 skipped, frame 1 without depth passed over
        {0, 2, false, -1},  // range exhausted
        {3, 0, false, -1},  // absence in frame 3 stops the scan
        {4, 5, true, 4},
    };
    for (const Case& c : cases) {
        Eigen::Vector3d point(-9, -9, -9);
        int camera = -9, frame = -1;
        EXPECT_EQ(trail.findTrackPoint(1, c.start, c.end, point, camera, frame), c.found)
            << c.start << ".." << c.end;
        if (!c.found)
            continue;
        EXPECT_EQ(frame, c.frameIndex);
        if (c.frameIndex == 2) {
            EXPECT_EQ(camera, 2);
            EXPECT_TRUE(point.isApprox(Eigen::Vector3d(1, -2, 4), 1e-12)) << point.transpose();
        }
    }
}

TEST(CameraTrail, RecentReferenceAndTrackEnds) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 4, -1);
    // Track 1: frame 0 only in block 1, frames 1 and 2 with camera 3 in block 0.
    put(trail, 0, 1, observation(-1, 0));
    TrackObservation o = observation(3);
    o.cameras[0].pixel = Eigen::Vector2d(12.5, 7);
    o.cameras[0].normalized = Eigen::Vector2d(0.5, 0.25);
    put(trail, 1, 1, o);
    o.cameras[0].normalized = Eigen::Vector2d(-0.5, 0.75);
    put(trail, 2, 1, o);

    int camera = -1, frame = -1;
    Eigen::Vector2f pixel;
    ASSERT_TRUE(trail.findRecentTrackReference(1, camera, pixel, frame));
    EXPECT_EQ(camera, 3);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(pixel, Eigen::Vector2f(12.5f, 7.0f));
    EXPECT_FALSE(trail.findRecentTrackReference(2, camera, pixel, frame));

    int newest = -1, oldest = -1;
    Eigen::Vector2d first, last;
    ASSERT_TRUE(trail.findTrackEnds(1, newest, oldest, camera, first, last));
    EXPECT_EQ(newest, 1);
    EXPECT_EQ(oldest, 2);
    EXPECT_EQ(camera, 3);
    EXPECT_EQ(first, Eigen::Vector2d(0.5, 0.25));
    EXPECT_EQ(last, Eigen::Vector2d(-0.5, 0.75));
    // One observation: both ends are the same frame.
    put(trail, 3, 2, observation(0));
    EXPECT_FALSE(trail.findTrackEnds(2, newest, oldest, camera, first, last));
    EXPECT_FALSE(trail.findTrackEnds(9, newest, oldest, camera, first, last));
}

TEST(CameraTrail, GetTracksListsPixelsNewestFirst) {
    odometry::Parameters parameters;
    CameraTrail trail(parameters);
    fill(trail, 3, -1);
    for (int i = 0; i < 3; ++i)
        put(trail, i, 1, observation(0)).cameras[0].pixel = Eigen::Vector2d(i, 10 * i);
    put(trail, 2, 2, observation(0));
    std::map<int, CameraTrail::DebugTrack> tracks = {{42, {}}};
    trail.getTracks(tracks);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[1].inNewestFrame);
    EXPECT_FALSE(tracks[2].inNewestFrame);
    EXPECT_EQ(tracks[1].points, (std::vector<Eigen::Vector2d>{{0, 0}, {1, 10}, {2, 20}}));
    EXPECT_EQ(tracks[2].points.size(), 1u);
}

// Track 1 over frames with the given times, oldest first; block 0 moves +0.1 in
// x per frame (newer is larger), block 1 (when present) +0.2 in y. Row
// fractions 0.75 in frame 0 and 0.25 in the others.
struct VelocityTrail {
    VelocityTrail(const odometry::Parameters& parameters, const std::vector<double>& times,
                  bool secondCamera = true, bool secondInFrame1 = true)
        : trail(parameters) {
        trail.getFrame(0)->time = times[0];
        for (std::size_t n = 1; n < times.size(); ++n)
            trail.addFrame(static_cast<int>(n), times[n], times[n]);
        for (int i = 0; i < trail.getFrameCount(); ++i) {
            const bool second = secondCamera && (i != 1 || secondInFrame1);
            TrackObservation& o = put(trail, i, 1, observation(0, second ? 1 : -1));
            o.cameras[0].measuredNormalized = Eigen::Vector2d(1 - 0.1 * i, 0);
            o.cameras[1].measuredNormalized =
                second ? Eigen::Vector2d(0, 1 - 0.2 * i) : Eigen::Vector2d(-1, -1);
            for (int k = 0; k < 2; ++k) {
                if (o.cameraIndex[k] < 0)
                    continue;
                o.cameras[k].normalized = o.cameras[k].measuredNormalized;
                o.cameras[k].rowFraction = i == 0 ? 0.75 : 0.25;
            }
        }
    }
    const TrackObservation& at(int i) { return *trail.findObservation(i, 1); }
    CameraTrail trail;
};

TEST(CameraTrail, TrackVelocitiesWithoutReadoutTime) {
    odometry::Parameters parameters;
    VelocityTrail v(parameters, {0.0, 0.1, 0.2});  // frame 0 at 0.2, frame 2 at 0
    std::vector<CameraTrail::VelocityDebugEntry> debug;
    v.trail.updateTrackVelocities(1, 0.0, &debug);
    // Frame 0 from frames 0 and 1; frame 1 from frames 0 and 2 (central).
    EXPECT_TRUE(v.at(0).cameras[0].velocity.isApprox(Eigen::Vector2d(1, 0), 1e-12));
    EXPECT_TRUE(v.at(1).cameras[0].velocity.isApprox(Eigen::Vector2d(1, 0), 1e-12));
    EXPECT_TRUE(v.at(0).cameras[1].velocity.isApprox(Eigen::Vector2d(0, 2), 1e-12));
    // No readout time: the coordinates stay as measured.
    EXPECT_EQ(v.at(0).cameras[0].normalized, v.at(0).cameras[0].measuredNormalized);
    EXPECT_EQ(v.at(1).cameras[1].normalized, v.at(1).cameras[1].measuredNormalized);
    // Frame 2 is not touched.
    EXPECT_EQ(v.at(2).cameras[0].velocity, Eigen::Vector2d::Zero());
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].measuredNormalized, v.at(0).cameras[0].measuredNormalized);
    EXPECT_EQ(debug[0].velocity, v.at(0).cameras[0].velocity);
}

TEST(CameraTrail, RollingShutterCorrection) {
    struct Case {
        bool correction;
        double readout;
        Eigen::Vector2d velocity0;    // block 0, frame 0
        Eigen::Vector2d normalized0;  // block 0, frame 0, corrected
    };
    // Frames 0.1 s apart; frame 0 read at row 0.75, frame 1 at 0.25: with readout
    // r the effective time step is 0.1 + 0.5 r.
    const Case cases[] = {
        {true, 0.1, {0.1 / 0.15, 0}, {1 - 0.25 * 0.1 * (0.1 / 0.15), 0}},
        {false, 0.1, {1, 0}, {1, 0}},
        {true, 0.0, {1, 0}, {1, 0}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.rollingShutterCorrection = c.correction;
        VelocityTrail v(parameters, {0.0, 0.1});
        v.trail.updateTrackVelocities(1, c.readout);
        EXPECT_TRUE(v.at(0).cameras[0].velocity.isApprox(c.velocity0, 1e-12))
            << v.at(0).cameras[0].velocity.transpose();
        EXPECT_TRUE(v.at(0).cameras[0].normalized.isApprox(c.normalized0, 1e-12))
            << v.at(0).cameras[0].normalized.transpose();
        // Frame 1 (row 0.25) is moved the other way, by its own velocity (frame
        // 0's, as there is no frame 2).
        const double shift = c.correction ? (0.25 - 0.5) * c.readout : 0.0;
        const Eigen::Vector2d expected1 =
            v.at(1).cameras[0].measuredNormalized - shift * v.at(1).cameras[0].velocity;
        EXPECT_TRUE(v.at(1).cameras[0].normalized.isApprox(expected1, 1e-12));
    }
}

TEST(CameraTrail, TrackVelocitiesSkipBadTimeStepsAndEmptyBlocks) {
    odometry::Parameters parameters;
    {
        // Frame 1 not earlier than frame 0: nothing at all.
        VelocityTrail v(parameters, {0.1, 0.1});
        std::vector<CameraTrail::VelocityDebugEntry> debug;
        v.trail.updateTrackVelocities(1, 0.1, &debug);
        EXPECT_EQ(v.at(0).cameras[0].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[0].normalized, v.at(0).cameras[0].measuredNormalized);
        EXPECT_TRUE(debug.empty());
    }
    {
        // Frame 2 not earlier than frame 0: the operation stops there. Frame 0's
        // block-0 velocity, written before, stays; frame 1's is not written, the
        // other camera is not processed, nothing is corrected or reported.
        VelocityTrail v(parameters, {0.3, 0.1, 0.2});
        std::vector<CameraTrail::VelocityDebugEntry> debug;
        v.trail.updateTrackVelocities(1, 0.1, &debug);
        // 0.1 in x over 0.1 s plus the readout offset (0.75 − 0.25) × 0.1 s.
        EXPECT_TRUE(v.at(0).cameras[0].velocity.isApprox(Eigen::Vector2d(0.1 / 0.15, 0), 1e-12));
        EXPECT_EQ(v.at(1).cameras[0].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(1).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[0].normalized, v.at(0).cameras[0].measuredNormalized);
        EXPECT_EQ(v.at(1).cameras[0].normalized, v.at(1).cameras[0].measuredNormalized);
        EXPECT_TRUE(debug.empty());
    }
    {
        // A readout offset that cancels the first camera's time step (0.01 − 0.5 ×
        // 0.02 = 0): the operation stops before anything is written (nothing
        // divides by zero), the second camera included.
        VelocityTrail v(parameters, {0.0, 0.01});
        v.trail.getFrame(0)->observations[1].cameras[0].rowFraction = 0.25;
        v.trail.getFrame(1)->observations[1].cameras[0].rowFraction = 0.75;
        v.trail.getFrame(0)->observations[1].cameras[1].rowFraction = 0.5;
        v.trail.getFrame(1)->observations[1].cameras[1].rowFraction = 0.5;
        v.trail.updateTrackVelocities(1, 0.02);
        EXPECT_EQ(v.at(0).cameras[0].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[0].normalized, v.at(0).cameras[0].measuredNormalized);
        EXPECT_EQ(v.at(0).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[1].normalized, v.at(0).cameras[1].measuredNormalized);
    }
    {
        // The same in the second camera only: the first camera's velocities stay,
        // and no camera is corrected.
        VelocityTrail v(parameters, {0.0, 0.01});
        v.trail.getFrame(0)->observations[1].cameras[1].rowFraction = 0.25;
        v.trail.getFrame(1)->observations[1].cameras[1].rowFraction = 0.75;
        v.trail.updateTrackVelocities(1, 0.02);
        EXPECT_TRUE(v.at(0).cameras[0].velocity.allFinite());
        EXPECT_NE(v.at(0).cameras[0].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(1).cameras[0].velocity, v.at(0).cameras[0].velocity);
        EXPECT_EQ(v.at(0).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[0].normalized, v.at(0).cameras[0].measuredNormalized);
    }
    {
        // Block 1 empty in frame 1: it keeps its placeholders in both frames' sense
        // (frame 1's stays −1, −1; frame 0's block 1 is not corrected).
        VelocityTrail v(parameters, {0.0, 0.1}, true, false);
        v.trail.updateTrackVelocities(1, 0.1);
        EXPECT_EQ(v.at(1).cameras[1].normalized, Eigen::Vector2d(-1, -1));
        EXPECT_EQ(v.at(1).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[1].velocity, Eigen::Vector2d::Zero());
        EXPECT_EQ(v.at(0).cameras[1].normalized, v.at(0).cameras[1].measuredNormalized);
        EXPECT_NE(v.at(0).cameras[0].velocity, Eigen::Vector2d::Zero());
    }
    {
        // One-camera track: block 1 stays empty.
        VelocityTrail v(parameters, {0.0, 0.1}, false);
        v.trail.updateTrackVelocities(1, 0.1);
        EXPECT_EQ(v.at(0).cameras[1].normalized, Eigen::Vector2d(-1, -1));
        EXPECT_EQ(v.at(0).cameras[1].velocity, Eigen::Vector2d::Zero());
    }
    {
        // Track missing in frame 1: nothing.
        VelocityTrail v(parameters, {0.0, 0.1});
        v.trail.getFrame(1)->observations.clear();
        v.trail.updateTrackVelocities(1, 0.1);
        EXPECT_EQ(v.at(0).cameras[0].velocity, Eigen::Vector2d::Zero());
    }
}

}  // namespace
