// The filter path's debug map publication, on a small hand-built map with
// scripted components, and through the SLAM step itself: one publication is
// framed by beginMap and endMap with its parts in a fixed order, the flags
// say who holds each key frame and map point, pseudo key frames show the
// odometry and re-recognition poses, and the ICP results appear only when
// they describe an alignment.

#include "slam/sync_slam_debug.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/frame_debug_data.hpp"
#include "slam/sync_slam.hpp"
#include "slam/sync_slam_parts.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/slam_step/fake_components.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using mapping_test::addCandidate;
using mapping_test::addKeyFrame;
using mapping_test::lookingForward;
using Recorder = test_support::RecordingDebugPublisher;
using slam_harness::SyntheticLoop;
using slam_harness::SyntheticLoopOptions;

// Four key frames and 200 wall points keep the loop cheap to build. Scene takes only its first
// input from it, to have a real frame set to publish. The test through the SLAM step asks for 40
// key frames per lap instead.
SyntheticLoopOptions smallWalk(std::uint64_t seed = 1, int keyFrames = 4) {
    SyntheticLoopOptions o;
    o.keyFramesPerLap = keyFrames;
    o.laps = 1;
    o.wallPoints = 200;
    o.seed = seed;
    return o;
}

// Reports the map points listed as made by the last candidate.
class ListedNewPoints : public slam::KeyFrameCreator {
public:
    // The overrides up to the pose correction are inert: nothing is created, no link is reset and
    // the correction stays a default pose. isNewMapPoint is the one answer a test can steer, so a
    // creator flag on a point can be traced to ids.
    void createKeyFrame(slam::Map&, const slam::Slam::Input&, bool) override {}
    void resetPendingOdometryLink() override {}
    void setNextKeyFrameId(int) override {}
    void updateOdometryCorrection(const util::SE3&, bool) override {}
    bool isDebugEnabled() const override { return false; }
    int trackIdOfMapPoint(int) const override { return -1; }
    util::SE3 odometryCorrection() const override { return util::SE3(); }
    // A linear search is enough for the one id a test lists. With ids = {15}, point 15 answers
    // true and 16 false.
    bool isNewMapPoint(int id) const override {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Empty until a test fills it, so by default no map point counts as new.
    std::vector<int> ids;
};

// Three key frames along x that share points 0-9 (1 and 2 also 10-14, 3
// alone 15-19); key frame 1 has a cloud, 2 an absolute pose sample and a
// loop-closure link to 1, 3 the creator's odometry-pose marker; a landmark
// that 2 sees validly and 3 sees invalidly.
struct Scene {
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::unique_ptr<slam::MapSearch> mapSearch = slam::createMapSearch();
    // Must stay declared above the three fakes: members are initialised in declaration order, and
    // each fake takes a copy of this pointer or a view of it while being built. Tests change the
    // script after construction and the fakes answer from it.
    std::shared_ptr<step_test::Script> script = std::make_shared<step_test::Script>();
    step_test::RecordingBundleAdjuster bundleAdjuster{script};
    step_test::FakeReRecognition reRecognition{script};
    step_test::FakePoseOptimizer poseOptimizer{script};
    ListedNewPoints creator;
    slam::ReRecognition::Result reRecognitionResult;
    std::vector<slam::MapOptimizer::DebugObservation> debugObservations;
    slam::DebugPublisher::CurrentLoopClosureStats stats;
    // Declared before input, whose initialiser calls loop.input(0); swapping the two would read an
    // unbuilt loop.
    SyntheticLoop loop{smallWalk()};
    std::shared_ptr<const slam::Slam::Input> input = loop.input(0);
    Recorder publisher;

    // Builds the map from the key frames up, since the later samples, links and sightings name key
    // frames by id. The argument k - 1 names the predecessor, so 2 follows 1 and 3 follows 2,
    // while 1 has none. The key frames stand at x = 0.1, 0.2 and 0.3.
    Scene() {
        mapping_test::addPinholeCamera(*map);
        const mapping_test::World w = mapping_test::makeWorld(20, 3);
        for (int k = 1; k <= 3; ++k) {
            addKeyFrame(*map, k, k, lookingForward(Eigen::Vector3d(0.1 * k, 0, 0)), k - 1);
            std::vector<int> seen = mapping_test::range(0, 10);
            // Key frames 1 and 2 end up with points 0-14, key frame 3 with 0-9 and 15-19. All 20
            // points of the world are therefore seen at least once, and every pair of key frames
            // shares at least ten, which makes each pair co-visible.
            if (k < 3)
                for (int i = 10; i < 15; ++i)
                    seen.push_back(i);
            else
                for (int i = 15; i < 20; ++i)
                    seen.push_back(i);
            // The middle option is false for key frame 3 only. Its own points 15-19 thus stay
            // without descriptors, while 0-9 still get theirs from 1 and 2.
            mapping_test::observe(*map, k, map->getKeyFrame(k, false).pose, w, seen,
                                  {0, k != 3, false});
        }
        // An empty cloud will do, because the tests look at which key frame a cloud is published
        // for and not at its points.
        map->getKeyFrame(1, false).pointCloud = std::make_shared<util::PointCloud>();
        slam::AbsolutePoseSample sample;
        sample.position = Eigen::Vector3d(1, 2, 3);
        map->addKeyFramePoseSample(2) = slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
        slam::LoopClosureLink& link = map->addLoopClosureLink(2, 1);
        link.from = 2;
        link.to = 1;
        link.weight = 3;
        // This sample is the marker that PseudoCase switches off by removing kSlamSideMarker. It
        // is not drawn as a pose sample: the tests expect one published sample in all, the
        // absolute one of key frame 2.
        map->addKeyFramePoseSample(3).initKind3();
        // Far from the key frame's map pose at x = 0.3, so a pseudo key frame at (9, 8, 7) can
        // only have come from the odometry pose.
        map->getKeyFrame(3, false).vioPose =
            util::SE3(Eigen::Vector3d(9, 8, 7), Eigen::Quaterniond::Identity());
        slam::Landmark& landmark = map->addLandmark(5);
        landmark.id = 5;
        landmark.pose = util::SE3(Eigen::Vector3d(0, 0, 6), Eigen::Quaterniond::Identity());
        // Both key frames get a sighting of landmark 5, and validity is the only thing that tells
        // them apart. If the publication ignored the valid field, two sightings would be recorded
        // instead of one.
        for (int k : {2, 3}) {
            slam::LandmarkObservation& o = map->addLandmarkObservation(k, 5, 0);
            o.landmarkId = 5;
            o.cameraId = 0;
            o.valid = k == 2;
        }
        debugObservations = {{1, 3, 0}, {2, 4, 0}};
    }

    // Hands out raw pointers into this Scene, so the result must not outlive it. Because the
    // pointers refer to the live members, whatever a test changes before publishing is seen, and
    // the publication can write back: it resets stats.
    slam::DebugMapSources sources() {
        slam::DebugMapSources s;
        s.map = map.get();
        s.mapSearch = mapSearch.get();
        s.bundleAdjuster = &bundleAdjuster;
        s.keyFrameCreator = &creator;
        s.reRecognition = &reRecognition;
        s.poseOptimizer = &poseOptimizer;
        s.reRecognitionResult = &reRecognitionResult;
        s.debugObservations = &debugObservations;
        s.loopClosureStats = &stats;
        return s;
    }

    // The frame set is that of input 0 whichever key frame is passed. A null odometryIcp stands
    // for a step without an odometry ICP, and k may be a candidate as well as a key frame of the
    // map.
    void publish(const slam::KeyFrame& k, const slam::ICP::Result* odometryIcp,
                 const slam::LoopClosureResult& loopResult) {
        slam::publishDebugMap(publisher, sources(), k, odometryIcp, loopResult, *input->frameSet);
    }
};

// The part of the publication each operation belongs to, in publication
// order; key frames with their links, clouds, samples and sightings are one
// part, and so is a pseudo key frame.
int part(int slot, const Recorder::KeyFrame* keyFrame) {
    // Turns an operation into its rank. Only the order of the ranks matters, so they may have
    // gaps, but operations that are allowed to interleave must share one.
    switch (slot) {
        case Recorder::kBeginMap:
            return 0;
        case Recorder::kPublishFrameSetInfo:
            return 1;
        case Recorder::kSetMap:
            return 2;
        case Recorder::kPublishFrames:
            return 3;
        case Recorder::kPublishLoopClosureStats:
            return 5;
        case Recorder::kPublishKeyFrame:
            // Reads keyFrame, which parts() sets for this operation alone. The flags are compared
            // whole: the odometry pseudo key frame (0x10) ranks 4, ahead of the loop-closure
            // stats, while the recognised one (0x7FF) ranks 7 with the ordinary key frames.
            return keyFrame->id == slam::kDebugPseudoKeyFrameId &&
                           keyFrame->flags == slam::kDebugKeyFrameOdometryPose
                       ? 4
                       : 7;
        // These come between one key frame and the next, for example key frame 2, its links, its
        // sample, then key frame 3. A rank of their own would make a correct publication look
        // unsorted.
        case Recorder::kPublishKeyFrameLink:
        case Recorder::kPublishPointCloud:
        case Recorder::kPublishLoopClosureLink:
        case Recorder::kPublishPoseSample:
        case Recorder::kPublishLandmarkObservation:
            return 7;
        case Recorder::kPublishMapPoint:
            return 8;
        case Recorder::kPublishOdometryIcp:
            return 9;
        case Recorder::kPublishLoopClosureIcp:
            return 10;
        case Recorder::kPublishProximityIcp:
            return 11;
        case Recorder::kPublishDebugObservation:
            return 12;
        case Recorder::kPublishLandmark:
            return 13;
        case Recorder::kEndMap:
            return 14;
        // An operation that has no place in the publication gets -1, which the order test counts
        // and expects not to find.
        default:
            return -1;
    }
}

// A slot says only which operation was recorded, not with what content. The counter pairs the n-th
// key-frame operation with the n-th entry of r.keyFrames, which works as long as the recorder is
// read from its very first operation.
std::vector<int> parts(const Recorder& r) {
    std::vector<int> out;
    std::size_t keyFrame = 0;
    for (int slot : r.publicationSlots()) {
        const Recorder::KeyFrame* k =
            slot == Recorder::kPublishKeyFrame ? &r.keyFrames[keyFrame++] : nullptr;
        out.push_back(part(slot, k));
    }
    return out;
}

TEST(DebugMap, OnePublicationArrivesFramedAndInOrder) {
    Scene s;
    s.input->frameSet->debugData = std::make_shared<odometry::FrameDebugData>();
    slam::ICP::Result odometryIcp;
    odometryIcp.success = true;
    slam::LoopClosureResult loopResult;
    // Set on the loop result and not on s.stats, so the found flag in the published stats must
    // have been taken from here.
    loopResult.found = true;
    loopResult.keyFrame = &s.map->getKeyFrame(1, false);
    loopResult.icpUsed = true;
    s.publish(s.map->getKeyFrame(3, false), &odometryIcp, loopResult);

    const std::vector<int> seen = parts(s.publisher);
    ASSERT_FALSE(seen.empty());
    // is_sorted accepts repeats, so 7, 7, 8, 8 passes for several key frames and points, but 7, 8,
    // 7 fails because a key frame arrived after the map points had begun.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0);
    EXPECT_EQ(s.publisher.publicationSlots().front(), Recorder::kBeginMap);
    EXPECT_EQ(s.publisher.publicationSlots().back(), Recorder::kEndMap);
    // The operations due exactly once. Key frames, links and map points are left out because their
    // number follows the map's content.
    for (int slot : {Recorder::kBeginMap, Recorder::kPublishFrameSetInfo, Recorder::kSetMap,
                     Recorder::kPublishFrames, Recorder::kPublishLoopClosureStats,
                     Recorder::kPublishOdometryIcp, Recorder::kPublishLoopClosureIcp,
                     Recorder::kPublishLandmark, Recorder::kEndMap})
        EXPECT_EQ(s.publisher.count(slot), 1u) << slot;
    // proximityAttempted was left unset, so there is no proximity alignment to show.
    EXPECT_EQ(s.publisher.count(Recorder::kPublishProximityIcp), 0u);
    EXPECT_EQ(s.publisher.maps, std::vector<const slam::Map*>{s.map.get()});
    ASSERT_EQ(s.publisher.frames.size(), 1u);
    EXPECT_EQ(s.publisher.frames[0].keyFrameId, 3);
    EXPECT_FALSE(s.publisher.frames[0].frames.empty());
    ASSERT_EQ(s.publisher.frameSetInfos.size(), 1u);
    EXPECT_EQ(s.publisher.frameSetInfos[0].second, s.input->frameSet->frameNumber);
    ASSERT_EQ(s.publisher.stats.size(), 1u);
    // The recorder still holds true although the scene's own stats read false on the next line, so
    // the reset comes after the stats were handed over.
    EXPECT_TRUE(s.publisher.stats[0].found);
    EXPECT_FALSE(s.stats.found) << "reset after the publication";
    ASSERT_EQ(s.publisher.debugObservations.size(), 2u);
    EXPECT_EQ(s.publisher.debugObservations[1].mapPointId, 4);
    EXPECT_EQ(s.publisher.mapPoints.size(), s.map->mapPointCount());
}

TEST(DebugMap, EachKeyFrameBringsItsLinksCloudSamplesAndValidSightings) {
    Scene s;
    s.publish(s.map->getKeyFrame(3, false), nullptr, slam::LoopClosureResult());

    std::vector<std::vector<int>> links;
    // Kind 0 is an odometry link, 1 co-visibility and 2 re-recognition. The whole sequence is
    // compared, so the order and the direction count: an odometry link starts at the newer key
    // frame, a co-visibility link at the older one.
    for (const auto& l : s.publisher.links)
        links.push_back({l.a, l.b, l.kind});
    // 1 has no predecessor and only newer neighbours; 2 links back to 1 by
    // odometry and co-visibility; 3 to 2 by odometry and to both by
    // co-visibility.
    EXPECT_EQ(links, (std::vector<std::vector<int>>{
                         {2, 1, 0}, {1, 2, 1}, {3, 2, 0}, {1, 3, 1}, {2, 3, 1}}));

    ASSERT_EQ(s.publisher.clouds.size(), 1u);
    EXPECT_EQ(s.publisher.clouds[0].keyFrameId, 1);
    ASSERT_EQ(s.publisher.loopClosureLinks.size(), 1u);
    // A loop-closure link is published as two positions rather than two ids, so it has to be
    // compared with the poses the key frames have now.
    EXPECT_EQ(s.publisher.loopClosureLinks[0].from, s.map->getKeyFrame(2, false).pose.translation);
    EXPECT_EQ(s.publisher.loopClosureLinks[0].to, s.map->getKeyFrame(1, false).pose.translation);
    EXPECT_EQ(s.publisher.loopClosureLinks[0].weight, 3);
    ASSERT_EQ(s.publisher.poseSamples.size(), 1u);
    EXPECT_EQ(s.publisher.poseSamples[0].sample.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(s.publisher.poseSamples[0].keyFramePose,
              util::SE3::matrix(s.map->getKeyFrame(2, false).pose));
    ASSERT_EQ(s.publisher.landmarkObservations.size(), 1u) << "only 2's valid sighting";
    // Element (2, 3) of the pose matrix is the z translation, the 6 that Scene gave the landmark.
    EXPECT_EQ(s.publisher.landmarkObservations[0].landmarkPose(2, 3), 6);
}

// One row of the table: four switches that shape the scene, then what the publication should hold.
struct PseudoCase {
    const char* name;
    bool marker;      // the step's key frame carries the odometry-pose marker
    bool recognized;  // re-recognition names a key frame
    // False makes the match point at a copy of key frame 1 outside the map.
    bool matchedInMap;
    // False publishes candidate 4 in place of key frame 3.
    bool keyFrameInMap;
    // Expected pseudo key frames (flags), and whether the re-recognition link
    // is drawn.
    std::vector<std::uint32_t> pseudo;
    bool link;
};

TEST(DebugMap, PseudoKeyFramesShowTheOdometryAndTheRecognisedPose) {
    const std::vector<PseudoCase> cases = {
        {"nothing", false, false, true, true, {}, false},
        {"marker", true, false, true, true, {0x10}, false},
        {"recognised", false, true, true, true, {0x7FF}, true},
        {"both", true, true, true, true, {0x10, 0x7FF}, true},
        {"matched key frame gone", false, true, false, true, {0x7FF}, false},
        {"candidate", false, true, true, false, {0x7FF}, false},
    };
    for (const PseudoCase& c : cases) {
        // Built anew for each case, because removing the marker or adding a candidate changes the
        // map for good.
        Scene s;
        // Only the marker goes; the odometry pose stays in the key frame. The pseudo key frame
        // must therefore depend on the marker and not on the pose being there.
        if (!c.marker)
            s.map->removeKeyFramePoseSamplesOfKind(3, slam::KeyFramePoseSample::kSlamSideMarker);
        // A copy with id 1 at another address. Key frame 1 itself stays in the map, so a check by
        // id alone would still find it and draw the link that the "gone" case forbids. The copy
        // lives until the end of the iteration, past the publication that reads it.
        const slam::KeyFrame removed = s.map->getKeyFrame(1, false);
        if (c.recognized) {
            s.reRecognitionResult.keyFrame =
                c.matchedInMap ? &s.map->getKeyFrame(1, false) : &removed;
            s.reRecognitionResult.pose =
                util::SE3(Eigen::Vector3d(4, 5, 6), Eigen::Quaterniond::Identity());
        }
        const slam::KeyFrame* k = &s.map->getKeyFrame(3, false);
        if (!c.keyFrameInMap)
            k = &addCandidate(*s.map, 4, 4, lookingForward(Eigen::Vector3d(0.4, 0, 0)), 3);
        s.publish(*k, nullptr, slam::LoopClosureResult());

        std::vector<std::uint32_t> pseudo;
        for (const auto& kf : s.publisher.keyFrames)
            if (kf.id == slam::kDebugPseudoKeyFrameId) {
                pseudo.push_back(kf.flags);
                EXPECT_EQ(kf.time, k->time) << c.name;
                // The two poses are told apart by position: (9, 8, 7) is the odometry pose from
                // Scene, (4, 5, 6) the re-recognition pose set above.
                const Eigen::Vector3d at =
                    kf.flags == 0x10u ? Eigen::Vector3d(9, 8, 7) : Eigen::Vector3d(4, 5, 6);
                const Eigen::Vector3d position = kf.pose.block<3, 1>(0, 3);
                EXPECT_EQ(position, at) << c.name;
            }
        // The order counts too: in the "both" case the odometry pose has to come before the
        // recognised one.
        EXPECT_EQ(pseudo, c.pseudo) << c.name;
        const bool link = std::any_of(s.publisher.links.begin(), s.publisher.links.end(),
                                      [](const Recorder::Link& l) { return l.kind == 2; });
        EXPECT_EQ(link, c.link) << c.name;
        // Having some link of kind 2 is not enough; it must run from the published key frame 3 to
        // the matched key frame 1.
        if (c.link) {
            EXPECT_TRUE(std::any_of(
                s.publisher.links.begin(), s.publisher.links.end(),
                [](const Recorder::Link& l) { return l.a == 3 && l.b == 1 && l.kind == 2; }))
                << c.name;
        }
    }
}

TEST(DebugMap, KeyFrameFlagsComeFromTheLastSliceAndTheCandidateIsMarked) {
    Scene s;
    // The flags add up per key frame: 2 is in the slice and fixed, 0x1 + 0x2 = 0x3; 3 is only in
    // the slice, 0x1; 1 is the anchor outside the slice, 0x400; and candidate 4 gets 0x4.
    s.script->sliceKeyFrames = {2, 3};
    s.script->fixedKeyFrames = {2};
    s.script->anchorKeyFrame = 1;
    const slam::KeyFrame& candidate =
        addCandidate(*s.map, 4, 4, lookingForward(Eigen::Vector3d(0.4, 0, 0)), 3);
    s.publish(candidate, nullptr, slam::LoopClosureResult());
    std::map<int, std::uint32_t> flags;
    for (const auto& kf : s.publisher.keyFrames)
        if (kf.id != slam::kDebugPseudoKeyFrameId)
            flags[kf.id] = kf.flags;
    EXPECT_EQ(flags, (std::map<int, std::uint32_t>{{1, 0x400}, {2, 0x3}, {3, 0x1}, {4, 0x4}}));
    EXPECT_EQ(s.publisher.keyFrames.back().id, 4) << "after the map's key frames";
}

TEST(DebugMap, MapPointFlagsTellWhoHoldsEachPoint) {
    Scene s;
    // Each holder gets a point of its own, and point 0 is given to two of them, slice and pose
    // working set, to show that their flags are combined and do not replace each other.
    s.script->sliceMapPoints = {0, 1};
    s.script->fixedMapPoints = {1};
    s.creator.ids = {15};
    s.script->recognitionCandidates = {16};
    s.script->poseWorkingSet = {17, 0};
    // Key frame 1 is the one published; its neighbours 2 and 3 see 0-19.
    s.publish(s.map->getKeyFrame(1, false), nullptr, slam::LoopClosureResult());
    std::map<int, std::uint32_t> flags;
    for (const auto& p : s.publisher.mapPoints)
        flags[p.id] = p.flags;
    // All 20 points are published, including 15-19, which the published key frame 1 does not see.
    ASSERT_EQ(flags.size(), 20u);
    // 0-9: everyone's, described; 10-14: 1 and 2; 15-19: 3 alone, no descriptors.
    EXPECT_EQ(flags[0], 0x2u | 0x8 | 0x10 | 0x20 | 0x200);
    // Point 1 differs from the unheld point 12 by 0x2 for the slice and 0x4 for being fixed in it.
    EXPECT_EQ(flags[1], 0x2u | 0x4 | 0x8 | 0x10 | 0x20);
    EXPECT_EQ(flags[12], 0x8u | 0x10 | 0x20);
    // Points 15, 16 and 17 each add one bit to the 0x21 of point 18: 0x40 from the creator, 0x80
    // from re-recognition and 0x200 from the pose optimizer.
    EXPECT_EQ(flags[15], 0x1u | 0x20 | 0x40);
    EXPECT_EQ(flags[16], 0x1u | 0x20 | 0x80);
    EXPECT_EQ(flags[17], 0x1u | 0x20 | 0x200);
    EXPECT_EQ(flags[18], 0x1u | 0x20);
}

// The first five switches build the loop-closure result, the last two say which of its ICP results
// should be published.
struct IcpCase {
    const char* name;
    bool icpUsed;
    bool matched;
    bool proximityAttempted;
    bool proximityKeyFrame;
    bool clouds;
    bool loopIcp;
    bool proximityIcp;
};

// The loop ICP needs both icpUsed and a matched key frame. The proximity ICP needs the attempt,
// its key frame and the clouds; each case without it lacks at least one of these.
TEST(DebugMap, IcpResultsAppearOnlyWhenTheyDescribeAnAlignment) {
    const std::vector<IcpCase> cases = {
        {"loop ICP with a matched key frame", true, true, false, false, false, true, false},
        {"loop ICP without a matched key frame", true, false, false, false, false, false, false},
        {"matched without ICP", false, true, false, false, false, false, false},
        {"proximity with both clouds", false, false, true, true, true, false, true},
        {"proximity without clouds", false, false, true, true, false, false, false},
        {"proximity without key frame", false, false, true, false, true, false, false},
        {"proximity not attempted", false, false, false, true, true, false, false},
    };
    for (const IcpCase& c : cases) {
        Scene s;
        slam::LoopClosureResult loopResult;
        loopResult.icpUsed = c.icpUsed;
        loopResult.keyFrame = c.matched ? &s.map->getKeyFrame(1, false) : nullptr;
        loopResult.proximityAttempted = c.proximityAttempted;
        loopResult.proximityKeyFrame =
            c.proximityKeyFrame ? &s.map->getKeyFrame(1, false) : nullptr;
        // Empty clouds are enough, since it is their presence that decides. They are set as a
        // pair, so no case covers a single cloud.
        if (c.clouds) {
            loopResult.proximityResult.referenceCloud = std::make_shared<util::PointCloud>();
            loopResult.proximityResult.readingCloud = std::make_shared<util::PointCloud>();
        }
        s.publish(s.map->getKeyFrame(3, false), nullptr, loopResult);
        EXPECT_EQ(s.publisher.count(Recorder::kPublishLoopClosureIcp), c.loopIcp ? 1u : 0u)
            << c.name;
        EXPECT_EQ(s.publisher.count(Recorder::kPublishProximityIcp), c.proximityIcp ? 1u : 0u)
            << c.name;
        EXPECT_EQ(s.publisher.count(Recorder::kPublishOdometryIcp), 0u) << c.name;
    }
}

// Through the step: without a publisher the publication is not entered (the
// components are never asked for their flags); with one every step is one
// framed publication.
TEST(SyncSlamDebug, EveryStepPublishesOnceAndNothingIsAskedWithoutAPublisher) {
    const SyntheticLoop loop(smallWalk(1, 40));
    for (const bool connected : {false, true}) {
        auto script = std::make_shared<step_test::Script>();
        // Only re-recognition is replaced, so the calls counted in the script below come from that
        // fake; the other components are the ones the step creates itself.
        slam::SyncSlamParts parts;
        parts.reRecognition = std::make_unique<step_test::FakeReRecognition>(script);
        // Declared before step, which holds a plain pointer to it and is destroyed first.
        Recorder publisher;
        auto step = slam::createSyncSlam(SyntheticLoop::parameters(), *loop.input(0), nullptr,
                                         connected ? &publisher : nullptr, std::move(parts));
        for (int i = 0; i < 3; ++i) {
            slam::Slam::Result r;
            // The recorder collects over all steps. Remembering its length here lets the checks
            // below look at this step's operations alone.
            const std::size_t before = publisher.operations.size();
            step->process(*loop.input(i), r);
            if (!connected)
                continue;
            // The loop-closure search reports its stages as it goes; the
            // map follows in one piece at the end of the step.
            const std::vector<int> slots = publisher.publicationSlots(before);
            // Whatever precedes beginMap belongs to the loop-closure search, so only stage reports
            // and images may stand there. The range from here to the end must be one undisturbed
            // publication.
            const auto begin = std::find(slots.begin(), slots.end(), Recorder::kBeginMap);
            ASSERT_NE(begin, slots.end()) << i;
            for (auto it = slots.begin(); it != begin; ++it)
                EXPECT_TRUE(*it == Recorder::kSetLoopClosureStage || *it == Recorder::kPublishImage)
                    << i << " " << *it;
            EXPECT_EQ(slots.back(), Recorder::kEndMap) << i;
            EXPECT_EQ(std::count(begin, slots.end(), Recorder::kBeginMap), 1) << i;
            EXPECT_EQ(std::count(begin, slots.end(), Recorder::kSetLoopClosureStage), 0) << i;
        }
        if (connected) {
            // Shows that the counter does move once a publisher is there; without this the zero
            // expected in the other branch would prove nothing.
            EXPECT_GT(script->containsMapPointCalls, 0);
            EXPECT_EQ(publisher.count(Recorder::kEndMap), 3u);
        } else {
            EXPECT_EQ(script->containsMapPointCalls, 0);
        }
    }
}

}  // namespace
