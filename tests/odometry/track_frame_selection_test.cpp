/*
 * Runs the frame selection and the track queries of a camera trail on small hand-built trails and
 * compares the results with listed values. A test builds a Selection, puts observations of track 1
 * into chosen frames, sets their used flags or cameras, and then calls the trail. Frame index 0 is
 * the newest frame and larger indices are older. A selection comes back as a layout value, a list
 * of (frame, camera) entries and a count, and its mode decides whether used observations still
 * take part. The later tests feed such lists back in to mark observations, gather coordinates and
 * copy stereo points.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/camera_trail.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/trail_fixtures.hpp"
#include "util/check_ids.hpp"

namespace {

using odometry::CameraTrail;
using odometry::TrackFrameRef;
using odometry::TrackObservation;
using trail_test::fill;
using trail_test::observation;
using trail_test::put;

// (frame index, camera) pairs of a selection.
std::vector<std::pair<int, int>> pairs(const std::vector<TrackFrameRef>& selection) {
    std::vector<std::pair<int, int>> result;
    for (const TrackFrameRef& ref : selection)
        result.emplace_back(ref.frameIndex, static_cast<int>(ref.cameraIndex));
    return result;
}

using Pairs = std::vector<std::pair<int, int>>;

// A trail of `frames` frames without observations.
struct Selection {
    explicit Selection(const odometry::Parameters& parameters, int frames = 6) : trail(parameters) {
        // A negative id makes fill add frames without observations, so a test decides by its own
        // puts which frames hold the track. The default of six frames gives the indices 0 to 5.
        fill(trail, frames, -1);
    }
    int select(int mode, bool stereo, unsigned seed = 0) {
        // The generator is seeded anew on each call, so two calls with the same seed start from
        // the same state and can differ only through the trail. The list and the count land in the
        // members below, and the layout is returned.
        std::mt19937 generator(seed);
        return trail.selectTrackFrames(1, selection, mode, generator, stereo, count);
    }
    CameraTrail trail;
    std::vector<TrackFrameRef> selection;
    // No selection has a count of -1, so a call that leaves the count unwritten fails the
    // comparison.
    int count = -1;
};

// Mode 0 takes the frames whose observation is unused and adds the oldest one that holds the track
// even when it is used. Mode 1 ignores the used flags. With frames 0 and 2 used, mode 0 gives 1, 3
// and 4: frame 4 is both unused and the oldest, yet is listed once.
TEST(TrackFrameSelection, ModesZeroAndOne) {
    struct Case {
        int mode;
        std::vector<int> usedFrames;
        std::vector<int> expectedFrames;
    };
    // Track 1 seen in frames 0 to 4 by camera 0.
    const Case cases[] = {
        {0, {1, 2, 3, 4}, {0, 4}},  // unused plus the oldest
        {0, {}, {0, 1, 2, 3, 4}},
        {0, {0, 2}, {1, 3, 4}},
        {1, {1, 2, 3, 4}, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        Selection s(parameters);
        // The trail has six frames but the track stops at frame 4, so the oldest frame meant here
        // is the oldest holding the track, not the end of the trail.
        for (int i = 0; i < 5; ++i)
            put(s.trail, i, 1, observation(0));
        for (int i : c.usedFrames)
            s.trail.findObservation(i, 1)->used = true;
        EXPECT_EQ(s.select(c.mode, false), odometry::kTrackFramesSingle);
        Pairs expected;
        for (int i : c.expectedFrames)
            expected.emplace_back(i, 0);
        EXPECT_EQ(pairs(s.selection), expected) << "mode " << c.mode;
        EXPECT_EQ(s.count, static_cast<int>(c.expectedFrames.size()));
    }
}

// The size is the share of the unused frames: 0.75 of 4 gives 3, 0.75 of 1 gives 1 and 1.5 from
// two frames gives 2. Frame 0 takes a place within that size even when it is used. With frame 2
// alone unused, the single place therefore goes to frame 0 and frame 2 drops out.
TEST(TrackFrameSelection, RandomShareAlwaysHoldsTheNewestFrame) {
    struct Case {
        std::vector<int> unusedFrames;  // the others hold the track, used
        double fraction;
        std::size_t expectedCount;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, 0.75, 3}, {{1, 2, 3, 4}, 0.75, 3}, {{2}, 0.75, 1},
        {{1, 3}, 0.75, 2},       {{0, 1, 2, 3}, 2.0, 4},  // a share above 1 takes every candidate
    };
    for (const Case& c : cases) {
        for (unsigned seed : {0u, 1u, 7u, 12345u}) {
            odometry::Parameters parameters;
            parameters.odometry.trackFrameSelectionFraction = c.fraction;
            Selection s(parameters);
            // The track is first stored as used in five frames, then the flag is cleared for the
            // candidates. The others still hold the track, which is what lets a used frame 0 be
            // forced in.
            for (int i = 0; i < 5; ++i)
                put(s.trail, i, 1, observation(0)).used = true;
            for (int i : c.unusedFrames)
                s.trail.findObservation(i, 1)->used = false;
            EXPECT_EQ(s.select(2, false, seed), odometry::kTrackFramesSingle);
            // A fatal check, because front() below must not be called on an empty list.
            ASSERT_EQ(s.selection.size(), c.expectedCount) << "seed " << seed;
            EXPECT_EQ(s.count, static_cast<int>(c.expectedCount));
            EXPECT_EQ(s.selection.front().frameIndex, 0) << "seed " << seed;
            // Strictly rising indices show that the list is sorted whatever the order of the
            // draws, and that no frame is drawn twice.
            for (std::size_t i = 1; i < s.selection.size(); ++i)
                EXPECT_LT(s.selection[i - 1].frameIndex, s.selection[i].frameIndex);
            // Same generator state, same trail: same selection.
            const Pairs first = pairs(s.selection);
            // Repeating the call also shows that selecting does not change the used flags, since
            // that would alter the candidates of the second run.
            s.select(2, false, seed);
            EXPECT_EQ(pairs(s.selection), first);
        }
    }
}

TEST(TrackFrameSelection, RandomShareDrawsFromTheGenerator) {
    odometry::Parameters parameters;
    Selection s(parameters);
    // Frame 0 is left without the track so that the outcome depends on the draws alone. The
    // default share of five candidates gives four draws.
    for (int i = 1; i < 6; ++i)
        put(s.trail, i, 1, observation(0));
    // Candidates 1 … 5, four draws: j = output mod remaining, the last candidate
    // moving into the gap.
    std::mt19937 reference(3);
    std::vector<int> candidates = {1, 2, 3, 4, 5};
    std::vector<int> expected;
    for (int n = 0; n < 4; ++n) {
        // One generator output is spent per draw, and the expected list relies on that. If j is 1
        // in {1, 2, 3, 4, 5}, frame 2 is drawn and the list becomes {1, 5, 3, 4}, so the next
        // remainder is taken over four.
        const std::size_t j = reference() % candidates.size();
        expected.push_back(candidates[j]);
        candidates[j] = candidates.back();
        candidates.pop_back();
    }
    // The trail returns its entries in frame order, so the draws are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    // The seed has to match that of the reference generator above.
    s.select(2, false, 3);
    std::vector<int> selected;
    for (const TrackFrameRef& ref : s.selection)
        selected.push_back(ref.frameIndex);
    // Frame 0 does not hold the track: it is not forced in.
    EXPECT_EQ(selected, expected);
}

TEST(TrackFrameSelection, NothingToSelect) {
    struct Case {
        int mode;
        bool trackPresent;  // in frames 0 … 2, all used
    };
    // In mode 2 a used frame 0 is not forced in when there are no unused frames at all: the share
    // of nothing stays empty. The other three cases have no observation of the track in the trail.
    const Case cases[] = {{2, true}, {0, false}, {1, false}, {2, false}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        Selection s(parameters);
        if (c.trackPresent) {
            for (int i = 0; i < 3; ++i)
                put(s.trail, i, 1, observation(0)).used = true;
        }
        // An entry left over from earlier must be gone afterwards, so the selection replaces the
        // list instead of appending to it. Asking for stereo still yields the one-series layout
        // when nothing is selected.
        s.selection.push_back({9, 9});
        EXPECT_EQ(s.select(c.mode, true), odometry::kTrackFramesSingle);
        EXPECT_TRUE(s.selection.empty()) << "mode " << c.mode;
        EXPECT_EQ(s.count, 0);
    }
}

TEST(TrackFrameSelection, UnknownModeIsAnInternalCheck) {
    odometry::Parameters parameters;
    Selection s(parameters);
    put(s.trail, 0, 1, observation(0));
    // The two values lie directly outside the valid modes 0 to 2.
    for (int mode : {-1, 3}) {
        try {
            s.select(mode, false);
            // Reached only when the call did not throw. A try block is used because the message is
            // compared as well: selection and displacement report different check numbers for the
            // same bad mode.
            ADD_FAILURE() << "mode " << mode;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tavirel error: x:" + std::to_string(util::kCheckTrackFrameSelectionMode));
        }
        try {
            s.trail.trackDisplacement(1, 1.0f, mode);
            ADD_FAILURE() << "mode " << mode;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tavirel error: x:" + std::to_string(util::kCheckTrackDisplacementMode));
        }
    }
}

TEST(TrackFrameSelection, Layouts) {
    struct Case {
        bool perCamera;
        bool stereo;
        // A camera of -1 leaves that block of the observation empty.
        std::vector<std::pair<int, int>> cameras;  // per frame 0 … 3: block 0, block 1
        int layout;
        Pairs expected;
        // For two series this is the number of frames seen by both cameras, not the number of
        // entries: eight entries over four frames count 4. For one series it equals the number of
        // entries.
        int count;
    };
    // A single series follows one camera number through either block. In the last case camera 1
    // leads from block 1 of frame 0, is found in block 0 of frame 1, is missing in frame 2 and is
    // back in block 1 of frame 3.
    const Case cases[] = {
        // Every observation stereo: two series over the same frames.
        {false,
         true,
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}},
         1,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}},
         4},
        // Stereo not asked for: one series.
        {false, false, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4},
        // One mono observation: one series.
        {false, true, {{0, 1}, {0, -1}, {0, 1}, {0, 1}}, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4},
        // Per camera: block-0 cameras, then block-1 cameras; count = stereo frames.
        {true,
         true,
         {{0, 1}, {0, -1}, {0, 1}, {0, -1}},
         0,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {2, 1}},
         2},
        // The entries carry the camera of each block, not the block number.
        {true,
         true,
         {{2, 3}, {2, 3}, {2, -1}, {2, 3}},
         0,
         {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {0, 3}, {1, 3}, {3, 3}},
         3},
        // Per camera without stereo: one series.
        {true, false, {{0, 1}, {0, -1}, {0, 1}, {0, -1}}, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4},
        // A stereo frame of another camera pair breaks the two series: one series
        // over the frames that saw the track with the first camera.
        {false, true, {{0, 1}, {2, 3}, {0, 1}, {1, 0}}, 2, {{0, 0}, {2, 0}, {3, 0}}, 3},
        // First observation only in block 1: its camera leads.
        {false, true, {{-1, 1}, {1, -1}, {0, -1}, {0, 1}}, 2, {{0, 1}, {1, 1}, {3, 1}}, 3},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.tracker.perCameraTrackFrames = c.perCamera;
        Selection s(parameters);
        for (int i = 0; i < 4; ++i)
            put(s.trail, i, 1, observation(c.cameras[i].first, c.cameras[i].second));
        // Mode 1 keeps the used flags and the generator out of the result, so the cases differ
        // only in cameras and switches.
        EXPECT_EQ(s.select(1, c.stereo), c.layout) << c.perCamera << c.stereo;
        EXPECT_EQ(pairs(s.selection), c.expected) << c.perCamera << c.stereo;
        EXPECT_EQ(s.count, c.count) << c.perCamera << c.stereo;
    }
}

TEST(TrackFrameSelection, MarkTrackUsed) {
    struct Case {
        int mode;
        std::vector<int> usedAfter;  // frames 0 … 3
    };
    // The track is in frames 0, 1 and 3; the list names frames 1 and 2.
    const Case cases[] = {{0, {0, 1, 3}}, {2, {1}}, {1, {}}, {5, {}}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        Selection s(parameters);
        for (int i : {0, 1, 3})
            put(s.trail, i, 1, observation(0));
        s.trail.markTrackUsed(1, {{1, 0}, {2, 0}}, c.mode);
        std::vector<int> used;
        for (int i : {0, 1, 3}) {
            if (s.trail.findObservation(i, 1)->used)
                used.push_back(i);
        }
        EXPECT_EQ(used, c.usedAfter) << "mode " << c.mode;
    }
    odometry::Parameters parameters;
    Selection s(parameters);
    // Six frames end at index 5, so index 6 is out of range. The track being absent from the whole
    // trail does not hide that.
    EXPECT_THROW(s.trail.markTrackUsed(1, {{6, 0}}, 2), std::out_of_range);
}

TEST(TrackFrameSelection, CollectTrackObservationsByCamera) {
    odometry::Parameters parameters;
    Selection s(parameters);
    for (int i = 0; i < 3; ++i) {
        TrackObservation& o = put(s.trail, i, 1, observation(2, 5));
        // Block and frame both show in the values, so a mix-up of either is visible. Entry {1, 5}
        // must read block 1 of frame 1, which gives (-1, 0.25) and velocity (21, 0).
        o.cameras[0].normalized = Eigen::Vector2d(i, 0.5);
        o.cameras[1].normalized = Eigen::Vector2d(-i, 0.25);
        o.cameras[0].velocity = Eigen::Vector2d(10 + i, 0);
        o.cameras[1].velocity = Eigen::Vector2d(20 + i, 0);
    }
    // Camera 7 matches neither block: the pair is dropped.
    std::vector<TrackFrameRef> selection = {{0, 2}, {1, 5}, {2, 7}, {2, 2}};
    // The old entries must vanish, as the outputs are overwritten. The selection itself is
    // shortened in place, which keeps it parallel to the coordinates.
    std::vector<Eigen::Vector2d> coordinates = {{9, 9}}, velocities = {{9, 9}};
    Eigen::VectorXd stacked;
    s.trail.collectTrackObservations(1, selection, coordinates, velocities, stacked);
    EXPECT_EQ(pairs(selection), (Pairs{{0, 2}, {1, 5}, {2, 2}}));
    EXPECT_EQ(coordinates, (std::vector<Eigen::Vector2d>{{0, 0.5}, {-1, 0.25}, {2, 0.5}}));
    EXPECT_EQ(velocities, (std::vector<Eigen::Vector2d>{{10, 0}, {21, 0}, {12, 0}}));
    // Two numbers per kept entry, in selection order: three entries make six.
    Eigen::VectorXd expected(6);
    expected << 0, 0.5, -1, 0.25, 2, 0.5;
    EXPECT_EQ(stacked, expected);

    std::vector<TrackFrameRef> outside = {{7, 2}};
    EXPECT_THROW(s.trail.collectTrackObservations(1, outside, coordinates, velocities, stacked),
                 std::out_of_range);
    // Frame 4 exists but does not hold the track, so the failure comes from the map lookup and not
    // from the frame index. The text compared below is that of the map's own exception, so another
    // container would change it.
    std::vector<TrackFrameRef> absent = {{4, 2}};
    try {
        s.trail.collectTrackObservations(1, absent, coordinates, velocities, stacked);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "absl::container_internal::raw_hash_map<>::at");
    }
}

// The fields of the triangulation's camera-pose record that the copy fills.
struct PoseRecord {
    bool hasStereo = false;
    // No test point has this value, so finding it afterwards proves that the copy left the field
    // alone.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Constant(-7);
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

TEST(TrackFrameSelection, CopyTrackObservationData) {
    odometry::Parameters parameters;
    Selection s(parameters);
    for (int i = 0; i < 3; ++i) {
        TrackObservation& o = put(s.trail, i, 1, observation(0, 1));
        // Frame 1 has no valid point. Its record must stay untouched while the entry after it is
        // still filled, and the call returns false because one selected entry lacked a point.
        o.pointValid = i != 1;
        o.point = Eigen::Vector3d(i, 2 * i, 0.5);
        o.pointJacobian.setConstant(i + 1);
        o.pointCovariance = (i + 1) * Eigen::Matrix3d::Identity();
    }
    const std::vector<TrackFrameRef> selection = {{0, 0}, {1, 0}, {2, 0}};
    std::vector<PoseRecord> records(3);
    EXPECT_FALSE(s.trail.copyTrackObservationData(1, selection, records));
    EXPECT_TRUE(records[0].hasStereo);
    EXPECT_FALSE(records[1].hasStereo);
    EXPECT_EQ(records[1].stereoPoint, Eigen::Vector3d::Constant(-7));
    EXPECT_TRUE(records[2].hasStereo);
    EXPECT_EQ(records[2].stereoPoint, Eigen::Vector3d(2, 4, 0.5));
    EXPECT_EQ(records[2].stereoPointJacobian, (Eigen::Matrix<double, 3, 4>::Constant(3)));
    EXPECT_EQ(records[2].stereoPointCovariance, 3 * Eigen::Matrix3d::Identity());
    // Both selected frames have a valid point, so the result is true. More records than entries
    // are accepted.
    EXPECT_TRUE(s.trail.copyTrackObservationData(1, {{0, 0}, {2, 1}}, records));

    std::vector<PoseRecord> shortList(2);
    EXPECT_THROW(s.trail.copyTrackObservationData(1, selection, shortList), std::out_of_range);
    // The first record is still empty, so the length is checked before anything is copied.
    EXPECT_FALSE(shortList[0].hasStereo);
    EXPECT_THROW(s.trail.copyTrackObservationData(1, {{8, 0}}, records), std::out_of_range);
}

// The displacement of a pair is |dx| + |dy|: 3 + 4 = 7 between frames 0 and 1, and 7 + 24 = 31
// between frames 1 and 2. With both pairs present the result is 7, neither their sum nor their
// mean.
TEST(TrackFrameSelection, TrackDisplacement) {
    struct Case {
        int mode;
        bool perCamera;
        std::vector<std::pair<int, int>> cameras;  // frames 0 … 2: block 0, block 1
        std::vector<bool> used;
        float weight;
        float expected;
    };
    // Pixels: frame 0 (10, 10), frame 1 (13, 6), frame 2 (20, 30).
    const Case cases[] = {
        {1, false, {{0, -1}, {0, -1}, {0, -1}}, {false, false, false}, 1.0f, 7.0f},
        // Another camera in frame 1: no pair with it; frame 2 pairs with frame 1
        // only when they share the camera.
        {1, false, {{0, -1}, {1, -1}, {1, -1}}, {false, false, false}, 1.0f, 31.0f},
        {1, false, {{0, -1}, {1, -1}, {2, -1}}, {false, false, false}, 1.0f, 0.0f},
        // One-camera observations with the per-camera switch: weighted.
        {1, true, {{0, -1}, {0, -1}, {0, -1}}, {false, false, false}, 0.5f, 3.5f},
        {1, true, {{0, 1}, {0, 1}, {0, 1}}, {false, false, false}, 0.5f, 7.0f},
        // Mode 0: used observations do not count, except the oldest (which still
        // pairs with the newer, used one).
        {0, false, {{0, -1}, {0, -1}, {0, -1}}, {false, true, true}, 1.0f, 31.0f},
        // ... and not even the oldest with the per-camera switch.
        {0, true, {{0, -1}, {0, -1}, {0, -1}}, {true, true, true}, 1.0f, 0.0f},
        // Mode 2: round(0.75 × counted).
        {2, false, {{0, -1}, {0, -1}, {0, -1}}, {false, false, false}, 1.0f, 2.0f},
        {2, false, {{0, -1}, {1, -1}, {2, -1}}, {false, false, false}, 1.0f, 2.0f},
        {2, false, {{0, -1}, {1, -1}, {2, -1}}, {false, true, true}, 1.0f, 1.0f},
    };
    const Eigen::Vector2d pixels[] = {{10, 10}, {13, 6}, {20, 30}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.tracker.perCameraTrackFrames = c.perCamera;
        Selection s(parameters);
        for (int i = 0; i < 3; ++i) {
            TrackObservation& o =
                put(s.trail, i, 1, observation(c.cameras[i].first, c.cameras[i].second));
            // Block 1 keeps the same fixture pixel in each frame, so the 7 expected in the stereo
            // case comes from block 0.
            o.cameras[0].pixel = pixels[i];
            o.used = c.used[i];
        }
        // Mode 2 yields a number of observations instead of a distance, so pixels and cameras do
        // not matter there: 2.25 from three unused observations becomes 2, and 0.75 from one
        // becomes 1.
        EXPECT_FLOAT_EQ(s.trail.trackDisplacement(1, c.weight, c.mode), c.expected)
            << "mode " << c.mode << " perCamera " << c.perCamera;
    }
    odometry::Parameters parameters;
    Selection s(parameters);
    // A track that is in no frame gives zero in each valid mode.
    for (int mode : {0, 1, 2})
        EXPECT_EQ(s.trail.trackDisplacement(1, 1.0f, mode), 0.0f);
}

TEST(TrackFrameSelection, NewestInverseDepth) {
    odometry::Parameters parameters;
    Selection s(parameters, 2);
    // The third component is the inverse depth, so depth 4 is stored as 0.25.
    put(s.trail, 0, 1, observation(0)).point = Eigen::Vector3d(0.1, 0.2, 0.25);  // depth 4
    put(s.trail, 0, 2, observation(0));
    put(s.trail, 0, 3, observation(0)).point = Eigen::Vector3d(0, 0, -0.5);
    // Track 4 is only in the older frame, which is not searched. It gives NaN, like a point left
    // at its default and a negative inverse depth.
    put(s.trail, 1, 4, observation(0)).point = Eigen::Vector3d(0, 0, 1);
    EXPECT_FLOAT_EQ(s.trail.getNewestInverseDepth(1), 0.25f);
    for (int id : {2, 3, 4})
        EXPECT_TRUE(std::isnan(s.trail.getNewestInverseDepth(id))) << id;
}

TEST(TrackFrameSelection, ListFrames) {
    odometry::Parameters parameters;
    Selection s(parameters, 3);
    // The old entry must be replaced. One entry per frame is expected, with the given camera
    // number, although no frame holds an observation.
    std::vector<TrackFrameRef> list = {{5, 5}};
    s.trail.listFrames(list, 4);
    EXPECT_EQ(pairs(list), (Pairs{{0, 4}, {1, 4}, {2, 4}}));
}

}  // namespace
