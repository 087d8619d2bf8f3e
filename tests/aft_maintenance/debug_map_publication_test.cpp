// The optimisation path's debug map publication on a small hand-built map:
// nothing without camera 0, the key-frame flags of this path (slice, frame
// number, shared, prior, marker), poses shown for camera 0, what each key
// frame brings, the SLAM side's loop-closure part only with both of its
// results; and the VIO driver publishing once per processed frame.

#include "aft/debug_map_publication.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "aft/key_frame_creator.hpp"
#include "aft/slam_map_culling.hpp"
#include "aft/sync_vio.hpp"
#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map.hpp"
#include "slam/sync_slam_tracking.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tools/sim_tracks/simulated_run.hpp"

namespace {

using mapping_test::addKeyFrame;
using mapping_test::lookingForward;
using Recorder = test_support::RecordingDebugPublisher;

// Shows one key frame of its own, so that its place in the publication can
// be told apart.
class MarkingCulling : public aft::SlamMapCulling {
public:
    bool cull(slam::Map&) override { return true; }
    void cullMapPoints(slam::Map&, bool) override {}
    void publishDebug(slam::DebugPublisher& publisher) const override {
        ++calls;
        publisher.publishKeyFrame(-100, 0, Eigen::Matrix4d::Identity(), 0);
    }
    // The interface declares publishDebug const, so the counter must be mutable for a test to
    // learn whether the culling was asked to show its state.
    mutable int calls = 0;
};

// Answers isNewMapPoint from a list the test fills and gives a fixed refusal to every other
// question, so a point's new flag can come from ids alone. With the list empty, as in a fresh
// Scene, no point is new.
class ListedNewPoints : public aft::KeyFrameCreator {
public:
    bool addVioSample(slam::Map&, const aft::VioSample&) override { return false; }
    bool completeKeyFrame(slam::Map&, const slam::SlamAft::FrameInput&) override { return false; }
    bool createSlamMapPoints(slam::Map&, const tracker::FrameSet&) override { return false; }
    int trackIdOfMapPoint(int) const override { return -1; }
    bool isNewMapPoint(int id) const override {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    std::vector<int> ids;
};

// Key frames 1-3 along x sharing points 0-9; camera 0 sits 0.1 m along the
// device's x. Key frame 1 has no frame yet and is in the prior, 2 carries a
// frame marker and a velocity/bias state but no odometry link to 1, 3 is
// shared and sees landmark 5 (invalidly).
struct Scene {
    std::unique_ptr<slam::Map> map = slam::createMap();
    odometry::Parameters parameters;
    // Passed to the publication by address. Being named here is what gives key frame 3 its 0x40
    // flag.
    slam::VariableIdSet shared{{slam::VariableId::kKeyFrame, 3}};
    std::vector<slam::MapOptimizer::DebugObservation> debugObservations{{1, 2, 0}};
    MarkingCulling culling;
    ListedNewPoints creator;
    util::SE3 camera{Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond::Identity()};
    Recorder publisher;

    Scene() {
        mapping_test::addPinholeCamera(*map, 0, camera);
        const mapping_test::World w = mapping_test::makeWorld(10, 5);
        for (int k = 1; k <= 3; ++k) {
            // With k - 1 as the last argument the helper links a key frame to the one before it.
            // The link between 1 and 2 is taken out again below, which leaves only 3 to 2.
            addKeyFrame(*map, k, k, lookingForward(Eigen::Vector3d(0.1 * k, 0, 0)), k - 1);
            mapping_test::observe(*map, k, map->getKeyFrame(k, false).pose, w,
                                  mapping_test::range(0, 10), {0, true, false});
        }
        // A negative frame number stands for a key frame without a frame. Together with membership
        // in the prior it makes up the flags 0x20 | 0x80 expected of key frame 1.
        map->getKeyFrame(1, false).frameNumber = -1;
        slam::MarginalizationPrior prior;
        // The prior itself stays default-constructed, since the tests look only at which variables
        // it names. Map point 2 is named as well, yet its published flags are expected to equal
        // those of its neighbours.
        map->setMarginalizationPrior(
            prior, {{slam::VariableId::kKeyFrame, 1}, {slam::VariableId::kMapPoint, 2}});
        // This pose sample is the frame marker behind the 0x200 flag of key frame 2.
        map->addKeyFramePoseSample(2).initKind2();
        map->removeOdometryLink(1, 2);
        // Nine distinct values show which part is published where: the last three, 7, 8 and 9,
        // must come out as the accelerometer bias.
        map->addVelocityBias(2).values << 1, 2, 3, 4, 5, 6, 7, 8, 9;
        slam::Landmark& landmark = map->addLandmark(5);
        landmark.id = 5;
        slam::LandmarkObservation& o = map->addLandmarkObservation(3, 5, 0);
        o.landmarkId = 5;
        // Left invalid on purpose, to show that the publication passes such a sighting on with its
        // valid flag instead of dropping it.
        o.valid = false;
    }

    // Publishes with key frame 3 as the current one, which is why the loop-closure link is later
    // looked for from 3. Both results default to null, which leaves the loop-closure part out.
    void publish(const slam::LoopClosureResult* loop = nullptr,
                 const slam::ReRecognition::Result* recognized = nullptr) {
        slam::publishDebugMap(publisher, *map, map->getKeyFrame(3, false), debugObservations,
                              &culling, &creator, nullptr, parameters.slam, &shared, nullptr, loop,
                              recognized, nullptr);
    }
};

// The map still has a camera, but under id 1, so it is the missing id 0 that counts and not an
// empty camera list. The culling must not be called either, as its key frame would otherwise
// appear outside any publication.
TEST(OptimisationDebugMap, NothingIsPublishedWithoutCameraZero) {
    Scene s;
    s.map->clearCameras();
    mapping_test::addPinholeCamera(*s.map, 1, s.camera);
    s.publish();
    EXPECT_TRUE(s.publisher.operations.empty());
    EXPECT_EQ(s.culling.calls, 0);
}

TEST(OptimisationDebugMap, KeyFrameFlagsOfThisPathAndPosesForCameraZero) {
    Scene s;
    s.publish();
    std::map<int, std::uint32_t> flags;
    for (const auto& kf : s.publisher.keyFrames) {
        flags[kf.id] = kf.flags;
        if (kf.id > 0) {
            // A key frame pose maps device to world and the camera pose maps device to camera, so
            // the inverse camera pose goes on the right to give camera to world. The culling's key
            // frame, with its negative id, is not in the map and is skipped.
            const util::SE3 expected = util::SE3::compose(s.map->getKeyFrame(kf.id, false).pose,
                                                          util::SE3::inverse(s.camera));
            EXPECT_TRUE(kf.pose.isApprox(util::SE3::matrix(expected))) << kf.id;
        }
    }
    // -100 is the culling's own; no pseudo key frame on this path without
    // a re-recognition result.
    EXPECT_EQ(flags,
              (std::map<int, std::uint32_t>{{-100, 0}, {1, 0x20 | 0x80}, {2, 0x200}, {3, 0x40}}));
}

TEST(OptimisationDebugMap, OnePublicationInOrderWithoutFilterPathParts) {
    Scene s;
    // Point 4 alone is listed as new, so the flag check at the end can tell it from the other
    // nine.
    s.creator.ids = {4};
    s.publish();
    const std::vector<int> slots = s.publisher.publicationSlots();
    // Stops the test here if too little was recorded, because the next checks index the first
    // three entries.
    ASSERT_GE(slots.size(), 3u);
    EXPECT_EQ(slots[0], Recorder::kBeginMap);
    EXPECT_EQ(slots[1], Recorder::kPublishKeyFrame) << "the culling's state first";
    EXPECT_EQ(s.publisher.keyFrames.front().id, -100);
    EXPECT_EQ(slots[2], Recorder::kSetMap);
    EXPECT_EQ(slots.back(), Recorder::kEndMap);
    const auto firstPoint = std::find(slots.begin(), slots.end(), Recorder::kPublishMapPoint);
    const auto lastKeyFrame = std::find(slots.rbegin(), slots.rend(), Recorder::kPublishKeyFrame);
    // The base of a reverse iterator points one past the element found. If the last key frame is
    // entry 5, the left side is 6 and the first map point must be entry 7 or later, so something
    // else has to lie between them.
    EXPECT_LT(lastKeyFrame.base() - slots.begin(), firstPoint - slots.begin());
    // None of these may appear in this scene. The landmark is in the map and its sighting is
    // published, yet the landmark itself is not.
    for (int slot : {Recorder::kPublishOdometryIcp, Recorder::kPublishLoopClosureIcp,
                     Recorder::kPublishProximityIcp, Recorder::kPublishLandmark,
                     Recorder::kPublishLoopClosureStats, Recorder::kPublishFrames,
                     Recorder::kPublishFrameSetInfo})
        EXPECT_EQ(s.publisher.count(slot), 0u) << slot;
    EXPECT_EQ(s.publisher.count(Recorder::kPublishDebugObservation), 1u);

    // 2's state; the odometry link 3 → 2 only (1 → 2 is gone); the invalid
    // sighting all the same.
    ASSERT_EQ(s.publisher.velocityBiases.size(), 1u);
    EXPECT_EQ(s.publisher.velocityBiases[0].keyFrameId, 2);
    EXPECT_EQ(s.publisher.velocityBiases[0].accelerometerBias, Eigen::Vector3d(7, 8, 9));
    int odometryLinks = 0;
    // Links of other kinds may be present and are passed over; kind 0 is the odometry link.
    for (const auto& l : s.publisher.links)
        if (l.kind == 0) {
            ++odometryLinks;
            EXPECT_EQ(l.a, 3);
            EXPECT_EQ(l.b, 2);
        }
    EXPECT_EQ(odometryLinks, 1);
    ASSERT_EQ(s.publisher.landmarkObservations.size(), 1u);
    EXPECT_FALSE(s.publisher.landmarkObservations[0].valid);

    ASSERT_EQ(s.publisher.mapPoints.size(), 10u);
    // Every point carries 0x8 | 0x10 | 0x20 = 0x38, and point 4 adds 0x40 for being new, which
    // makes 0x78.
    for (const auto& p : s.publisher.mapPoints)
        EXPECT_EQ(p.flags, 0x8u | 0x10 | 0x20 | (p.id == 4 ? 0x40 : 0)) << p.id;
}

// Both results are filled in the same way for every case, and only the pointers handed over
// differ. Presence alone therefore decides whether statistics, link and pseudo key frame appear. A
// new Scene per case starts with an empty recorder.
TEST(OptimisationDebugMap, TheLoopClosurePartNeedsBothResults) {
    struct Case {
        const char* name;
        bool loop;
        bool recognized;
        bool published;
    };
    const Case cases[] = {{"neither", false, false, false},
                          {"loop-closure result only", true, false, false},
                          {"re-recognition result only", false, true, false},
                          {"both", true, true, true}};
    for (const Case& c : cases) {
        Scene s;
        slam::LoopClosureResult loop;
        loop.found = true;
        slam::ReRecognition::Result recognized;
        // Points into this iteration's map, so the result must not be used after the scene is
        // gone. Key frame 1 is the far end of the link expected from 3.
        recognized.keyFrame = &s.map->getKeyFrame(1, false);
        recognized.pose = util::SE3(Eigen::Vector3d(4, 5, 6), Eigen::Quaterniond::Identity());
        recognized.statistics.descriptorMatches = 17;
        s.publish(c.loop ? &loop : nullptr, c.recognized ? &recognized : nullptr);
        ASSERT_EQ(s.publisher.stats.size(), c.published ? 1u : 0u) << c.name;
        const bool link = std::any_of(
            s.publisher.links.begin(), s.publisher.links.end(),
            [](const Recorder::Link& l) { return l.a == 3 && l.b == 1 && l.kind == 2; });
        EXPECT_EQ(link, c.published) << c.name;
        const auto pseudo = std::find_if(
            s.publisher.keyFrames.begin(), s.publisher.keyFrames.end(),
            [](const Recorder::KeyFrame& k) { return k.id == -2 && k.flags == 0x7FFu; });
        // Has to be an assertion that ends the test: pseudo is dereferenced below, and in a
        // published case this line guarantees that it was found.
        ASSERT_EQ(pseudo != s.publisher.keyFrames.end(), c.published) << c.name;
        if (!c.published)
            continue;
        EXPECT_TRUE(s.publisher.stats[0].found);
        EXPECT_EQ(s.publisher.stats[0].descriptorMatches, 17);
        // The pseudo key frame shows the recognised pose, not that of key frame 1, and is
        // converted for camera 0 like the ordinary key frames.
        EXPECT_TRUE(pseudo->pose.isApprox(
            util::SE3::matrix(util::SE3::compose(recognized.pose, util::SE3::inverse(s.camera)))));
    }
}

// The VIO driver publishes its map after every processed frame, framed and
// with the frame set's tracker frames under the newest key frame.
TEST(OptimisationDebugMap, TheVioDriverPublishesEveryProcessedFrame) {
    const sim::SequenceConfig c =
        session_test::shortSequence(true, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(c);
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.aftVio = true;
    p.odometry.rebuildWhenLost = false;
    Recorder publisher;
    sim_tracks::RunHooks hooks;
    hooks.endTime = 1.5;
    // The hook puts a driver with the recorder in place of the session's own. The driver receives
    // just the recorder's address, so the recorder is declared before the hooks and the run and
    // outlives both.
    hooks.session.aftDriverFactory = [&](const odometry::Parameters& parameters,
                                         api::OutputProcessor*, odometry::DebugAPI*) {
        aft::SyncVioParts parts;
        parts.debugPublisher = &publisher;
        return aft::createSyncVio(parameters, parts);
    };
    const auto run = sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
    const std::size_t frames = publisher.count(Recorder::kBeginMap);
    // Without this lower bound the equal counts below would also hold for a run that published
    // nothing.
    ASSERT_GT(frames, 5u);
    EXPECT_EQ(publisher.count(Recorder::kEndMap), frames);
    EXPECT_EQ(publisher.frames.size(), frames);
    EXPECT_EQ(publisher.maps.size(), frames);
    // Each publication is closed before the next opens.
    int open = 0;
    for (int slot : publisher.publicationSlots()) {
        if (slot == Recorder::kBeginMap) {
            // The counter may only alternate between 0 and 1. A second begin before an end would
            // find 1 here, and an end without a begin would bring the counter to -1 below.
            EXPECT_EQ(open++, 0);
        } else if (slot == Recorder::kEndMap) {
            EXPECT_EQ(--open, 0);
        }
    }
    // The newest key frame is the one the frames are shown under.
    for (std::size_t i = 1; i < publisher.frames.size(); ++i)
        EXPECT_GT(publisher.frames[i].keyFrameId, publisher.frames[i - 1].keyFrameId);
}

}  // namespace
