/*
 * Feeds simulated walking sequences to the tracker frame set by frame set and checks the rules its
 * output tracks keep: when output starts, how ids and ages behave, what absent cameras do, and
 * that equal input gives equal tracks. Most tests build a stream and a tracker from the same
 * parameters and collect one feature list per frame set. The tracker carries its state from call
 * to call, so frame sets go in by rising frame number and the expectations depend on that number.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "odometry/debug_api.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/tracking/tracker.hpp"

namespace {

using test_support::SimFrameStream;
using test_support::StreamKind;
using tracker::Feature;

sim::SequenceConfig walking(sim::RigKind rig) {
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Walking, rig);
    c.trajectory.stationaryPeriods = {};  // moving from the first frame
    return c;
}

using Outputs = std::vector<std::vector<Feature>>;

// Processes frame sets 0 to frames - 1, so outputs[k] belongs to frame k. The map names, per
// frame, the cameras to leave out; a frame that is not in the map gets an empty list and keeps all
// its cameras.
Outputs run(tracker::Tracker& t, SimFrameStream& stream, int frames,
            const std::map<int, std::vector<int>>& missing = {}) {
    Outputs outputs;
    for (int k = 0; k < frames; ++k) {
        const auto it = missing.find(k);
        // A new vector for each frame keeps one frame's tracks from showing up in the next frame's
        // result.
        std::vector<Feature> out;
        t.process(
            stream.input(stream.frameSet(k, it == missing.end() ? std::vector<int>{} : it->second)),
            out);
        outputs.push_back(out);
    }
    return outputs;
}

TEST(Tracker, TracksFromTheThirdSetWithStableIdsAndBoundedAges) {
    odometry::Parameters p;
    SimFrameStream stream(walking(sim::RigKind::Mono), StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    const Outputs outputs = run(*t, stream, 12);
    EXPECT_TRUE(outputs[0].empty());
    EXPECT_TRUE(outputs[1].empty());
    // Sets 0 and 1 give no tracks, so the checks below start at frame 2. The lower bound keeps
    // them from passing on an almost empty list.
    ASSERT_GT(outputs[2].size(), 20u);

    std::map<std::int32_t, int> lastSeen;  // id -> frame
    std::set<std::int32_t> ended;
    for (int k = 2; k < 12; ++k) {
        std::set<std::int32_t> here;
        for (const Feature& f : outputs[k]) {
            EXPECT_GE(f.id, 1);
            EXPECT_TRUE(here.insert(f.id).second) << "duplicate id " << f.id;
            EXPECT_FALSE(ended.count(f.id)) << "id " << f.id << " came back";
            EXPECT_GE(f.age, 1u);
            EXPECT_LE(f.age, static_cast<std::uint64_t>(p.odometry.cameraTrailLength));
            EXPECT_EQ(f.frameIndex, k);
            // A track first handed out was detected in the previous frame set.
            if (!lastSeen.count(f.id)) {
                EXPECT_EQ(f.age, 1u);
            } else {
                // A track that was seen before must have been seen in the frame just before this
                // one, so tracks have no gaps while all cameras are present.
                EXPECT_EQ(lastSeen[f.id], k - 1);
            }
            EXPECT_TRUE(Feature::isTracked(f.status[0]));
            lastSeen[f.id] = k;
        }
        // An id that was not refreshed in frame k is over. For example, an id last seen in frame 3
        // is still at 3 after frame 4, goes into ended, and fails the check above if it turns up
        // in frame 5.
        for (const auto& [id, frame] : lastSeen)
            if (frame < k)
                ended.insert(id);
    }
}

TEST(Tracker, IncompleteAndRolelessFirstSetsAreIgnored) {
    odometry::Parameters p;
    SimFrameStream stream(walking(sim::RigKind::Stereo), StreamKind::kCameras, p);
    auto t = tracker::Tracker::create(p);
    // Frame 0 lacks camera 1 and is ignored, which moves the start by one: set 1 now counts as the
    // first, and the first tracks come with set 3 instead of set 2.
    const Outputs outputs = run(*t, stream, 5, {{0, {1}}});
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(outputs[k].empty()) << k;
    EXPECT_FALSE(outputs[3].empty());

    // A frame set without frames asks for no tracking and changes nothing.
    t = tracker::Tracker::create(p);
    auto empty = std::make_shared<tracker::FrameSet>();
    auto config = tracker::FrameSetConfig::create();
    config->update(*empty, {}, {}, {});
    empty->config = std::move(config);
    std::vector<Feature> out;
    t->process(stream.input(empty), out);
    EXPECT_TRUE(out.empty());
    // Output starts at the third set again, as on a new tracker. Had the empty set counted as the
    // first one, tracks would already be there in after[1].
    const Outputs after = run(*t, stream, 3);
    EXPECT_TRUE(after[1].empty());
    EXPECT_FALSE(after[2].empty());
}

TEST(Tracker, MissingFramesFailUnlessAllowed) {
    odometry::Parameters p;
    SimFrameStream stream(walking(sim::RigKind::Stereo), StreamKind::kCameras, p);
    auto t = tracker::Tracker::create(p);
    // Three complete sets bring the tracker to its first output. From then on an absent camera is
    // an error, whereas an incomplete first set is only ignored.
    run(*t, stream, 3);
    std::vector<Feature> out;
    EXPECT_EQ(
        test_support::messageOf([&] { t->process(stream.input(stream.frameSet(3, {1})), out); }),
        "Tavirel error: Missing VIO frame for camera #1 (out of 2).");

    odometry::Parameters allow;
    allow.tracker.allowMissingCameras = true;
    SimFrameStream allowed(walking(sim::RigKind::Stereo), StreamKind::kCameras, allow);
    t = tracker::Tracker::create(allow);
    // Camera 1 is absent in frames 4 and 6, camera 0 in frame 5. The camera left over has to
    // supply the first observation each time, so the index moves from 0 to 1 and back.
    const Outputs outputs = run(*t, allowed, 8, {{4, {1}}, {5, {0}}, {6, {1}}});
    for (int k : {4, 6}) {
        ASSERT_FALSE(outputs[k].empty());
        for (const Feature& f : outputs[k]) {
            EXPECT_EQ(f.cameraIndex[0], 0);
            EXPECT_FALSE(Feature::isTracked(f.status[1]));
        }
    }
    for (const Feature& f : outputs[5])
        EXPECT_EQ(f.cameraIndex[0], 1);
    // Camera 0's tracks wait while it is absent and continue when it is back.
    std::set<std::int32_t> before;
    for (const Feature& f : outputs[4])
        before.insert(f.id);
    std::size_t resumed = 0;
    for (const Feature& f : outputs[6])
        resumed += before.count(f.id);
    // Resumed tracks are recognised by id: more than half of those in frame 4 must be there again
    // in frame 6, although frame 5 had no image from their camera.
    EXPECT_GT(resumed, outputs[4].size() / 2);
}

TEST(Tracker, SixteenBitCameraImagesAreRefused) {
    odometry::Parameters p;
    SimFrameStream stream(walking(sim::RigKind::Mono), StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    auto set = stream.frameSet(0);
    cv::Mat deep(120, 160, CV_16UC1, cv::Scalar(1000));
    set->frames[0]->image = util::Bitmap::createReference(deep);
    std::vector<Feature> out;
    // The refusal has to come with the very first set and again when the same set is handed in
    // once more.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(test_support::messageOf([&] { t->process(stream.input(set), out); }),
                  "Tavirel error: Tracker does not support 16 bit images.");
}

TEST(Tracker, RemovedTracksAreNotContinuedAndIdsAreNeverReused) {
    odometry::Parameters p;
    SimFrameStream stream(walking(sim::RigKind::Mono), StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    Outputs outputs = run(*t, stream, 4);
    // Two tracks are needed, one to remove and one to show that removal leaves the others alone.
    ASSERT_GE(outputs[3].size(), 2u);
    const std::int32_t removed = outputs[3][0].id;
    const std::int32_t kept = outputs[3][1].id;
    std::int32_t highest = 0;
    for (const auto& o : outputs)
        for (const Feature& f : o)
            highest = std::max(highest, f.id);
    t->removeTrack(removed);
    t->removeTrack(removed);  // twice is once
    t->removeTrack(987654);   // unknown: no effect
    bool keptSeen = false;
    for (int k = 4; k < 9; ++k) {
        std::vector<Feature> out;
        t->process(stream.input(stream.frameSet(k)), out);
        for (const Feature& f : out) {
            EXPECT_NE(f.id, removed);
            // One sighting in the five frames is enough, since a track may also end for ordinary
            // reasons.
            keptSeen |= f.id == kept;
            // Age 1 marks a track handed out for the first time. Its id must lie above all ids
            // given out before the removal, so the removed id cannot come back on a new track.
            if (f.age == 1) {
                EXPECT_GT(f.id, highest);
            }
        }
    }
    EXPECT_TRUE(keptSeen);
}

// Keeps a copy of each published list in call order, so that both the number of calls and the list
// sizes can be checked afterwards.
struct Recorder : odometry::DebugAPI {
    std::vector<std::vector<Feature>> lists;
    void publishTracks(const std::vector<Feature>& tracks) override { lists.push_back(tracks); }
};

TEST(Tracker, SameSeedAndInputGiveTheSameTracks) {
    odometry::Parameters p;
    p.tracker.publishTracks = true;
    SimFrameStream stream(walking(sim::RigKind::Stereo), StreamKind::kCameras, p);
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    Outputs first, second;
    // One recorder serves both runs and is declared outside the loop, so it outlives the trackers
    // that hold its address.
    Recorder debug;
    for (Outputs* outputs : {&first, &second}) {
        const auto t = tracker::Tracker::create(p);
        t->setDebugAPI(&debug);
        for (int k = 0; k < 8; ++k) {
            std::vector<Feature> out;
            t->process(stream.input(stream.frameSet(k)), out);
            outputs->push_back(out);
        }
    }
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        ASSERT_EQ(first[k].size(), second[k].size()) << k;
        for (std::size_t i = 0; i < first[k].size(); ++i) {
            const Feature &a = first[k][i], &b = second[k][i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.cameraIndex, b.cameraIndex);
            // Coordinates are compared exactly, without a tolerance, because a repeated run has to
            // give the very same numbers.
            EXPECT_EQ(a.point[0].x, b.point[0].x);
            EXPECT_EQ(a.point[1].y, b.point[1].y);
        }
    }
    // Tracked lists and detections, two per frame set that reaches tracking.
    EXPECT_EQ(debug.lists.size(), 2u * 2u * 7u);
    // Lists alternate between tracked and detected, so 1 and 3 are the detections of the first two
    // sets that reach tracking. The first has no tracks yet and has to find more points than the
    // second.
    EXPECT_GT(debug.lists[1].size(), debug.lists[3].size());
}

TEST(Tracker, FixedSpacingKeepsOutputTracksApart) {
    odometry::Parameters p;
    // With adaptation on, the spacing could move away from the fixed value that the 6 px limit
    // below is worked out from.
    p.tracker.adaptFeatureSpacing = false;
    p.tracker.featureSpacing = 0.2;  // 24 px on 160x120: merged within 6 px
    SimFrameStream stream(walking(sim::RigKind::Mono), StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    const Outputs outputs = run(*t, stream, 8);
    for (int k = 2; k < 8; ++k) {
        ASSERT_FALSE(outputs[k].empty());
        for (std::size_t i = 0; i < outputs[k].size(); ++i)
            for (std::size_t j = i + 1; j < outputs[k].size(); ++j) {
                const auto& a = outputs[k][i].point[0];
                const auto& b = outputs[k][j].point[0];
                const double dx = a.x - b.x, dy = a.y - b.y;
                // Squares are compared, so 36 stands for 6 px: offsets of 4 and 5 give 41 and
                // pass, while 3 and 5 give 34 and fail.
                EXPECT_GT(dx * dx + dy * dy, 36.0);
            }
    }
}

}  // namespace
