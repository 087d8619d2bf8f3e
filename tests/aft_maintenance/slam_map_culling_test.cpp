// The SLAM-side culling of the optimisation path on a steady sequence: the
// held-back stretch thins to one key frame per merge interval joined by VIO
// factors, absolute samples survive as merge targets, the map stays within
// slam.maxKeyFrames, only the newest key frame keeps its descriptors, weak
// map points go, and a failed recovery fails the cull.

#include <vector>

#include <gtest/gtest.h>

#include "aft/slam_map_culling.hpp"
#include "parameters/parameters.hpp"
#include "tests/aft_maintenance/slam_side_scene.hpp"
#include "tests/support/recording_debug_publisher.hpp"

namespace {

std::vector<int> frameNumbers(const slam::Map& map) {
    std::vector<int> frames;
    for (const auto& entry : map.keyFrames())
        frames.push_back(entry.second.frameNumber);
    return frames;
}

// Asks for the link only after checking that it exists, and returns -1 otherwise, so a missing
// link can be compared like any other kind.
int linkKind(const slam::Map& map, int from, int to) {
    return map.hasOdometryLink(from, to) ? map.getOdometryLink(from, to).kind() : -1;
}

// Culls after every step and compares the whole map with a list computed from the parameters. Both
// cases must keep the same key frames; they differ only in whether a VIO factor replaces the links
// that went with the dropped ones.
TEST(SlamMapCulling, ASteadySequenceKeepsOneKeyFramePerMergeIntervalJoinedByVioFactors) {
    struct Case {
        const char* what;
        bool disableImuPreIntegration;
        // Of the links between the thinned key frames; −1: none.
        int thinnedLinkKind;
    };
    const Case cases[] = {
        {"VIO factors", false, slam::OdometryLink::kVioFactor},
        // The key frames in between still go, links and all, and the
        // chain's previous pointers skip them.
        {"without pre-integration", true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters;
        parameters.slam.disableImuPreIntegration = c.disableImuPreIntegration;
        slam_side::SteadySequence sequence(48);
        // Takes the address of the sequence's shared set, so the sequence is declared first and
        // outlives the culling object.
        auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
        const int delay = static_cast<int>(parameters.slam.delayFrames);
        const int interval = static_cast<int>(parameters.slam.vioMergeFrameInterval);
        while (sequence.step(8, true)) {
            SCOPED_TRACE(sequence.lastSent);
            ASSERT_TRUE(culling->cull(*sequence.slam));
            const slam::Map& map = *sequence.slam;
            const int newest = sequence.lastSent;
            // Frames 1, 4, 8, ... up to the newest less the delay, then every
            // frame.
            std::vector<int> expected;
            // Nothing is thinned until a full interval lies behind the delay. With an interval of
            // 4 and, say, a delay of 8, newest 8 keeps frames 1 to 8, while newest 24 keeps 1, 4,
            // 8, 12, 16 and then 17 to 24. The two parts meet without a gap when newest less delay
            // is a multiple of the interval.
            if (newest - delay >= interval) {
                expected.push_back(1);
                for (int f = interval; f <= newest - delay; f += interval)
                    expected.push_back(f);
            }
            // The lower bound of 1 covers a map still shorter than the delay, where the
            // subtraction would start at zero or below.
            for (int f = std::max(1, newest - delay + 1); f <= newest; ++f)
                if (expected.empty() || f > expected.back())
                    expected.push_back(f);
            ASSERT_EQ(frameNumbers(map), expected);
            const slam::KeyFrame* previous = nullptr;
            for (const auto& entry : map.keyFrames()) {
                const slam::KeyFrame& k = entry.second;
                if (previous) {
                    // Compares addresses: after key frames in between are dropped, the pointer
                    // must lead to the surviving neighbour inside this same map.
                    EXPECT_EQ(k.previous, previous) << "the chain stays linked";
                    // The kind depends on the later end of the link. The link from the last
                    // thinned key frame to the first held-back one therefore still counts as a
                    // recovered IMU factor.
                    const int expectedKind = k.frameNumber <= newest - delay
                                                 ? c.thinnedLinkKind
                                                 : slam::OdometryLink::kRecoveredImuFactor;
                    EXPECT_EQ(linkKind(map, previous->id, k.id), expectedKind) << "to " << k.id;
                }
                EXPECT_EQ(map.hasKeyFrameDescriptors(k.id), k.id == newest) << k.id;
                previous = &k;
            }
        }
    }
}

// Samples sit on every sixth frame, which does not fit the merge interval of the first test, so
// the surviving frames show which rule chose the merge targets.
TEST(SlamMapCulling, KeyFramesWithAbsoluteSamplesSurviveAsMergeTargets) {
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    slam_side::SteadySequence sequence(40);
    // Every sixth frame carries an absolute position.
    for (int id = 6; id <= sequence.keyFrameCount(); id += 6) {
        slam::AbsolutePoseSample sample;
        sample.time = sequence.source.map->getKeyFrame(id, false).time;
        sample.position = sequence.source.truth[id].pose.translation;
        sample.positionCovariance = Eigen::Matrix3d::Identity();
        sequence.source.map->addKeyFramePoseSample(id) =
            slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
    }
    auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
    while (sequence.step()) {
        SCOPED_TRACE(sequence.lastSent);
        ASSERT_TRUE(culling->cull(*sequence.slam));
        const slam::Map& map = *sequence.slam;
        // Rounds down to the last sampled frame: with 16 sent this is 12, so frames 2 to 12 may
        // only leave 6 and 12. Frame 1 is exempt as the start of the chain, and frames after 12
        // are not restricted.
        const int newestSample = sequence.lastSent - sequence.lastSent % 6;
        for (const auto& entry : map.keyFrames()) {
            const int f = entry.second.frameNumber;
            if (f > 1 && f <= newestSample) {
                EXPECT_EQ(f % 6, 0) << "only sampled key frames remain up to the newest sample";
            }
        }
        for (int f = 6; f <= sequence.lastSent; f += 6)
            EXPECT_NE(map.findKeyFrame(f, false), nullptr) << "sample of frame " << f;
    }
}

// Reaches the limit in two ways. A distance threshold of 0 leaves only dropping from the old end,
// while 100 makes neighbours count as close, so they are merged and the first key frame survives.
TEST(SlamMapCulling, TheMapStaysWithinMaxKeyFrames) {
    struct Case {
        const char* what;
        unsigned maxKeyFrames;
        float mergeDistanceThreshold;
        // The first key frame has no previous one, so only trimming drops it.
        bool firstKeyFrameStays;
    };
    const Case cases[] = {
        {"the oldest key frames are dropped", 10, 0.0f, false},
        {"close key frames are merged away", 10, 100.0f, true},
        // Shorter than the held-back stretch: the merge anchor itself is
        // dropped, and merging goes on from the key frame that is now oldest.
        {"the merge anchor is dropped", 6, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters;
        parameters.slam.maxKeyFrames = c.maxKeyFrames;
        parameters.slam.mergeDistanceThreshold = c.mergeDistanceThreshold;
        slam_side::SteadySequence sequence(48);
        auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
        while (sequence.step()) {
            ASSERT_TRUE(culling->cull(*sequence.slam));
            const slam::Map& map = *sequence.slam;
            ASSERT_LE(map.keyFrameCount(), c.maxKeyFrames) << "after frame " << sequence.lastSent;
            // Whatever is removed to meet the limit, the key frame just sent has to stay.
            EXPECT_NE(map.findKeyFrame(sequence.lastSent, false), nullptr);
            const slam::KeyFrame& first = map.keyFrames().begin()->second;
            // Once older key frames are dropped, the new first one must not point back at a
            // removed key frame.
            EXPECT_EQ(first.previous, nullptr);
            if (first.id != 1) {
                // A dropped start hands the chain's start to its successor.
                EXPECT_EQ(first.vioPose.translation, first.pose.translation);
            }
        }
        EXPECT_EQ(sequence.slam->findKeyFrame(1, false) != nullptr, c.firstKeyFrameStays);
    }
}

// The map is built by hand so that just one key frame is a candidate. Being in the shared set
// protects it, which is the only difference between the cases.
TEST(SlamMapCulling, StationaryKeyFramesGoOneCheckAtATimeFromTheOldest) {
    struct Case {
        const char* what;
        std::vector<int> shared;
        bool stationaryStays;
    };
    const Case cases[] = {
        {"not shared", {8}, false},
        {"shared", {4, 8}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters;
        parameters.slam.removeStationaryKeyFrames = true;
        // Key frame 4 stands 5 cm from key frame 3; frame numbers 0 leave
        // nothing to merge.
        const double x[] = {0, 1, 2, 2.05, 3, 4, 5, 6};
        std::unique_ptr<slam::Map> map = slam::createMap();
        for (int id = 1; id <= 8; ++id) {
            map->addKeyFrame(id).pose.translation = Eigen::Vector3d(x[id - 1], 0, 0);
            if (id > 1)
                map->setPreviousKeyFrame(id, id - 1);
        }
        slam::VariableIdSet shared;
        for (const int id : c.shared)
            shared.insert({slam::VariableId::kKeyFrame, id});
        auto culling = aft::createSlamMapCulling(parameters, &shared);
        // Each pass checks the key frame after the last one checked: 1, 2, 3,
        // then 4, which an older key frame covers.
        for (int pass = 1; pass <= 3; ++pass) {
            ASSERT_TRUE(culling->cull(*map));
            ASSERT_EQ(map->keyFrameCount(), 8u) << "pass " << pass;
        }
        // The fourth pass reaches key frame 4, 5 cm from key frame 3, and removes it unless it is
        // shared.
        ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(map->findKeyFrame(4, false) != nullptr, c.stationaryStays);
        if (!c.stationaryStays) {
            // Removal must relink the chain around the gap, so key frame 5 now follows key frame
            // 3.
            EXPECT_EQ(map->getKeyFrame(5, false).previous, &map->getKeyFrame(3, false));
        }
        // Four more passes cover key frames 5 to 8. They stand 1 m apart, and key frame 5 is still
        // 1 m from key frame 3 after the removal, so none of them may go.
        for (int pass = 0; pass < 4; ++pass)
            ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(map->keyFrameCount(), c.stationaryStays ? 8u : 7u) << "the rest are distinct";
    }
}

TEST(SlamMapCulling, WithoutSharedKeyFramesNothingIsMerged) {
    odometry::Parameters parameters;
    slam_side::SteadySequence sequence(32);
    // Steps to the end without culling, so the map still holds everything that a merge could
    // remove.
    while (sequence.step()) {
    }
    // Cleared after the last step and before the cull, so the cull runs with an empty set.
    sequence.shared.clear();
    const std::size_t count = sequence.slam->keyFrameCount();
    auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
    ASSERT_TRUE(culling->cull(*sequence.slam));
    EXPECT_EQ(sequence.slam->keyFrameCount(), count);
    // The unchanged link kinds show that no VIO factor was put in place of the original links
    // either.
    for (const auto& entry : sequence.slam->odometryLinks())
        EXPECT_EQ(entry.second.kind(), slam::OdometryLink::kRecoveredImuFactor);
}

TEST(SlamMapCulling, AFailedRecoveryFailsTheCullAndLeavesTheChain) {
    odometry::Parameters parameters;
    // Key frames without velocity/bias states: no VIO factor can be recovered.
    std::unique_ptr<slam::Map> map = slam::createMap();
    for (int id = 1; id <= 24; ++id) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        // Frame numbers are set here so that there are intervals to merge; otherwise the cull
        // would have nothing to attempt and could not fail.
        k.frameNumber = id;
        k.pose.translation = Eigen::Vector3d(0.3 * id, 0, 0);
        if (id > 1)
            map->setPreviousKeyFrame(id, id - 1);
    }
    slam::VariableIdSet shared{{slam::VariableId::kKeyFrame, 24}};
    auto culling = aft::createSlamMapCulling(parameters, &shared);
    EXPECT_FALSE(culling->cull(*map));
    // The failure must come before any removal: all 24 key frames are still there after the cull
    // has returned false.
    EXPECT_EQ(map->keyFrameCount(), 24u);
}

// A map point goes when it has descriptors and its single observer is a key frame being checked:
// the one at the index, and the newest if asked for. A second observer, missing descriptors or an
// observer elsewhere saves it.
TEST(SlamMapCulling, MapPointsWithDescriptorsAndTooFewObserversAreCulled) {
    odometry::Parameters parameters;
    const int index = static_cast<int>(parameters.slam.delayFrames) +
                      static_cast<int>(parameters.slam.vioMergeFrameInterval);
    const int count = index + 3;
    const int newest = count;
    // The index counts back from the newest key frame. As count is index + 3, this is key frame 3
    // whatever the parameters are, which leaves room for the older observer atIndex - 1.
    const int atIndex = count - index;
    std::unique_ptr<slam::Map> map = slam::createMap();
    for (int id = 1; id <= count; ++id)
        map->addKeyFrame(id).frameNumber = id;
    struct Case {
        const char* what;
        int mapPointId;
        std::vector<int> observers;
        bool descriptors;
        bool staysWithNewest;     // after cullMapPoints(map, true)
        bool staysWithoutNewest;  // after cullMapPoints(map, false)
    };
    const Case cases[] = {
        {"newest only, with descriptors", 1, {newest}, true, false, true},
        {"newest only, no descriptors", 2, {newest}, false, true, true},
        {"newest and one more", 3, {newest, newest - 1}, true, true, true},
        {"at the index only, with descriptors", 4, {atIndex}, true, false, false},
        {"at the index only, no descriptors", 5, {atIndex}, false, true, true},
        {"at the index and one more", 6, {atIndex, atIndex - 1}, true, true, true},
        {"elsewhere only", 7, {atIndex + 1}, true, true, true},
    };
    const slam::DescriptorObservationBase keyPoint;
    const std::uint8_t bytes[32] = {};
    for (const bool includeNewest : {true, false}) {
        SCOPED_TRACE(includeNewest ? "with the newest" : "without the newest");
        for (const Case& c : cases) {
            // The map is reused for both rounds, so points that survived the first are removed to
            // start again without their old observations and descriptors.
            if (map->hasMapPoint(c.mapPointId))
                map->removeMapPoint(c.mapPointId);
            map->addMapPoint(c.mapPointId);
            for (const int k : c.observers)
                map->addObservation(k, c.mapPointId);
            if (c.descriptors)
                map->addMapPointDescriptor(c.mapPointId, keyPoint, bytes, sizeof bytes);
        }
        auto culling = aft::createSlamMapCulling(parameters, nullptr);
        culling->cullMapPoints(*map, includeNewest);
        for (const Case& c : cases)
            EXPECT_EQ(map->hasMapPoint(c.mapPointId),
                      includeNewest ? c.staysWithNewest : c.staysWithoutNewest)
                << c.what;
    }
}

TEST(SlamMapCulling, DrawsTheSubMapOfTheLastMerge) {
    odometry::Parameters parameters;
    slam_side::SteadySequence sequence(16);
    auto culling = aft::createSlamMapCulling(parameters, &sequence.shared);
    ASSERT_TRUE(sequence.step());
    ASSERT_TRUE(culling->cull(*sequence.slam));
    // A publisher of its own, so that this check for no calls and the later drawing do not mix.
    test_support::RecordingDebugPublisher nothingYet;
    culling->publishDebug(nothingYet);
    EXPECT_TRUE(nothingYet.calls.empty()) << "nothing merged before the delay has passed";
    ASSERT_TRUE(sequence.step());
    ASSERT_TRUE(culling->cull(*sequence.slam));
    // The merges of frames 1 to 4, then 4 to 8: the second one is drawn, its
    // two ends flagged.
    test_support::RecordingDebugPublisher publisher;
    culling->publishDebug(publisher);
    std::vector<int> drawn;
    for (const auto& k : publisher.keyFrames) {
        // Key frames are published with their id less 100000, so key frame 4 arrives as -99996;
        // adding the offset back gives the map id.
        drawn.push_back(k.id + 100000);
        const bool end = k.id + 100000 == 4 || k.id + 100000 == 8;
        EXPECT_EQ(k.flags, end ? 256u + 64u : 256u) << k.id;
    }
    // Key frames 5 to 7 are drawn although the merge took them out of the map, so the drawing
    // shows the merged stretch as it was, ends included. The earlier merge of 1 to 4 is no longer
    // drawn.
    EXPECT_EQ(drawn, (std::vector<int>{4, 5, 6, 7, 8}));
}

}  // namespace
