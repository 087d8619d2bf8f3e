// The SLAM step's decisions on small hand-built maps: which key frames stay,
// when local-map tracking holds, when relocalisation hands over to the
// single-shot localizer, how ICP checks a relocalised pose, and what a new
// loop-closure link weighs.

#include "slam/sync_slam_tracking.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map_points/deduplicator.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/slam_step/fake_components.hpp"

namespace {

using mapping_test::addCandidate;
using mapping_test::addKeyFrame;
using mapping_test::lookingForward;

// One row is a second key frame placed against key frame 1, with the answer expected from
// keyFrameDecision. The rows vary distance, yaw and loop link so that each kept row differs from
// the dropped one in a single respect.
struct DecisionCase {
    const char* name;
    double distance;  // m, along x from key frame 1
    double yawDegrees;
    bool loopLinked;
    bool kept;
};

TEST(KeyFrameDecision, DropsOnlyAKeyFrameNearAnOlderOneLookingTheSameWay) {
    // The thresholds come from the default parameters, so changing those defaults can break this
    // test. The rows bracket them: the distance limit lies between 0.10 m and 0.20 m, the angle
    // limit between 20 and 40 degrees.
    const odometry::ParametersSlam defaults;
    const DecisionCase cases[] = {
        {"0.10 m, 20 degrees", 0.10, 20, false, false},
        {"0.20 m, 20 degrees", 0.20, 20, false, true},
        {"0.10 m, 40 degrees", 0.10, 40, false, true},
        {"0.10 m, 20 degrees, loop-linked", 0.10, 20, true, true},
    };
    for (const DecisionCase& c : cases) {
        auto map = slam::createMap();
        addKeyFrame(*map, 1, 0.0, lookingForward({0, 0, 0}), 0);
        const slam::KeyFrame& k =
            addKeyFrame(*map, 2, 1.0, lookingForward({c.distance, 0, 0}, c.yawDegrees), 1);
        // The last row repeats the first row's geometry, which is dropped without a link, so here
        // the link alone must be what keeps the key frame.
        if (c.loopLinked)
            map->addLoopClosureLink(2, 1);
        EXPECT_EQ(slam::keyFrameDecision(*map, k, defaults, true), c.kept) << c.name;
    }
}

// The flag relaxed is passed straight to localMapTracking and lowers the number of shared points
// it asks for.
struct TrackingCase {
    int sharedPoints;
    bool relaxed;
    bool tracked;
};

TEST(LocalMapTracking, CountsDescribedPointsOtherKeyFramesSeeToo) {
    const mapping_test::World world = mapping_test::makeWorld(80);
    // The rows sit on both sides of each limit and show that the limits are inclusive: 50 shared
    // points pass and 49 fail normally, while 10 pass and 9 fail when relaxed.
    const TrackingCase cases[] = {
        {49, false, false}, {50, false, true}, {10, true, true}, {9, true, false}};
    for (const TrackingCase& c : cases) {
        auto map = slam::createMap();
        mapping_test::addPinholeCamera(*map);
        const util::SE3 pose = lookingForward({0, 0, 0});
        addKeyFrame(*map, 1, 0.0, pose, 0);
        slam::KeyFrame& k = addCandidate(*map, 2, 1.0, pose, 1);
        mapping_test::ObserveOptions shared;
        // Both key frames observe the same index range with the same id base, so they refer to the
        // same map points. That is what makes these points shared.
        mapping_test::observe(*map, 1, pose, world, mapping_test::range(0, c.sharedPoints), shared);
        mapping_test::observe(*map, 2, pose, world, mapping_test::range(0, c.sharedPoints), shared);
        // Points only the candidate sees never count, however many.
        mapping_test::ObserveOptions own;
        // A separate id base keeps these points from merging with the shared ones. There are 60 of
        // them, above both limits, so counting them by mistake would turn the 49 and 9 rows into
        // successes.
        own.idBase = 1000;
        own.depth = true;
        mapping_test::observe(*map, 2, pose, world, mapping_test::range(0, 60), own);
        // Shared points without descriptors do not count either.
        mapping_test::ObserveOptions bare;
        // These points are seen by both key frames and also number 60, so the missing descriptor
        // is the one thing that keeps them out of the count.
        bare.idBase = 2000;
        bare.describe = false;
        mapping_test::observe(*map, 1, pose, world, mapping_test::range(0, 60), bare);
        mapping_test::observe(*map, 2, pose, world, mapping_test::range(0, 60), bare);

        auto script = std::make_shared<step_test::Script>();
        step_test::FakePoseOptimizer optimizer(script);
        EXPECT_EQ(slam::localMapTracking(*map, optimizer, odometry::ParametersSlam(), k, c.relaxed),
                  c.tracked)
            << c.sharedPoints << (c.relaxed ? " relaxed" : "");
    }
}

TEST(LocalMapTracking, PlacesThePointsOnlyTheKeyFrameSeesByTheirDepthAtTheNewPose) {
    const mapping_test::World world = mapping_test::makeWorld(5);
    auto map = slam::createMap();
    mapping_test::addPinholeCamera(*map);
    slam::KeyFrame& k = addCandidate(*map, 2, 1.0, lookingForward({0, 0, 0}), 0);
    mapping_test::ObserveOptions own;
    own.depth = true;
    // The map points start 0.5 m away from the true world points, so the later comparison with the
    // world can pass only if tracking has moved them.
    own.pointOffset = Eigen::Vector3d(0.5, 0, 0);
    mapping_test::observe(*map, 2, k.pose, world, mapping_test::range(0, 5), own);
    auto script = std::make_shared<step_test::Script>();
    step_test::FakePoseOptimizer optimizer(script);
    // Tracking reports failure because no other key frame shares the five points, yet the points
    // are still placed. A false result therefore does not mean that the map was left alone.
    EXPECT_FALSE(slam::localMapTracking(*map, optimizer, odometry::ParametersSlam(), k, true));
    for (int i = 0; i < 5; ++i)
        EXPECT_LT((map->getMapPoint(i).position - world.points[i]).norm(), 1e-3) << i;

    // The first call ran without a scripted answer and the points were placed. From here the
    // optimiser reports failure.
    script->poseAnswers = {false};
    // Point 0 was within 1 mm of its true place, so it is now about 1 m off. If the failed call
    // placed it again, the distance would fall below the 0.5 m checked next.
    map->getMapPoint(0).position += Eigen::Vector3d(1, 0, 0);
    EXPECT_FALSE(slam::localMapTracking(*map, optimizer, odometry::ParametersSlam(), k, true));
    EXPECT_GT((map->getMapPoint(0).position - world.points[0]).norm(), 0.5)
        << "a failed pose optimisation moves no point";
}

// A map of two key frames and a candidate that sees the same points as key
// frame 1 under ids of its own, with the components of relocalisation.
struct RelocalizationFixture {
    // The context stores raw pointers to this object's members, so a fixture must stay where it
    // was built: a copy's context would still point into the original.
    RelocalizationFixture() {
        mapping_test::addPinholeCamera(*map);
        addKeyFrame(*map, 1, 0.0, lookingForward({0, 0, 0}), 0);
        addKeyFrame(*map, 2, 1.0, lookingForward({0.5, 0, 0}), 1);
        candidate = &addCandidate(*map, 3, 10.0, lookingForward({0.1, 0.2, 0}), 2);
        mapping_test::ObserveOptions old;
        mapping_test::observe(*map, 1, lookingForward({0, 0, 0}), world, mapping_test::range(0, 30),
                              old);
        mapping_test::ObserveOptions own;
        own.idBase = 1000;
        // The same 30 world points are observed again under ids 1000 to 1029, so candidate point
        // 1000 + i and old point i are one landmark. The matches scripted in the tests rely on
        // this pairing.
        mapping_test::observe(*map, 3, candidate->pose, world, mapping_test::range(0, 30), own);
        context.map = map.get();
        // Held by pointer, so a test that changes parameters after construction still affects the
        // calls made through the context.
        context.parameters = &parameters;
        context.poseOptimizer = &poseOptimizer;
        context.reRecognition = &reRecognition;
        context.localizer = &localizer;
        context.deduplicator = deduplicator.get();
        context.loopClosureOptimizer = &loopClosureOptimizer;
        context.icp = &icp;
        context.state = &state;
        context.reRecognitionResult = &result;
        context.loopClosureStats = &stats;
    }

    // Re-recognition names key frame 1 (or no key frame) and pairs the
    // candidate's points with its points.
    void recognizeKeyFrameOne(bool nameKeyFrame) {
        // The lambda captures the fixture itself and reads recognizedPose when it is called, so a
        // later change to that pose would be picked up, and the script must not call it after the
        // fixture is gone.
        script->recognize = [this, nameKeyFrame](const slam::Map& m, const slam::KeyFrame&,
                                                 slam::ReRecognition::Result& r) {
            // A null key frame stands for a recognition that has matches and a pose but no key
            // frame for ICP to align with.
            r.keyFrame = nameKeyFrame ? &m.getKeyFrame(1, false) : nullptr;
            r.pose = recognizedPose;
            for (int i = 0; i < 30; ++i)
                r.matches.emplace_back(1000 + i, i, 0.0f);
        };
    }

    // Runs one attempt with a fresh loop result, while the tracking state carries over, so
    // repeated calls add up their failures. It also checks on each call that poseCorrected agrees
    // with the return value.
    bool relocalize(bool icpAvailable) {
        bool poseCorrected = false;
        loop = slam::LoopClosureResult();
        const bool ok = slam::relocalize(context, *candidate, map->getCamera(0), icpAvailable,
                                         poseCorrected, nullptr, loop);
        EXPECT_EQ(poseCorrected, ok);
        return ok;
    }

    const mapping_test::World world = mapping_test::makeWorld(30);
    std::unique_ptr<slam::Map> map = slam::createMap();
    slam::KeyFrame* candidate = nullptr;
    odometry::ParametersSlam parameters;
    // Must be declared before the fakes below: members are initialised in declaration order and
    // each fake is given this pointer. Sharing one script lets a test set answers and read call
    // counts in one place.
    std::shared_ptr<step_test::Script> script = std::make_shared<step_test::Script>();
    step_test::FakePoseOptimizer poseOptimizer{script};
    step_test::FakeReRecognition reRecognition{script};
    step_test::FakeLocalizer localizer{script};
    std::unique_ptr<slam::Deduplicator> deduplicator = slam::createDeduplicator(parameters);
    step_test::FakeLoopClosureOptimizer loopClosureOptimizer{script};
    step_test::FakeIcp icp{script};
    slam::TrackingState state;
    slam::ReRecognition::Result result;
    slam::DebugPublisher::CurrentLoopClosureStats stats;
    slam::TrackingContext context;
    slam::LoopClosureResult loop;
    // Differs from the candidate's starting pose of (0.1, 0.2, 0), so a test can tell whether the
    // recognised pose was adopted.
    util::SE3 recognizedPose = lookingForward({0.05, 0.01, 0});
};

TEST(Relocalize, TriesTheSingleShotLocalizerOnceReRecognitionFailedThreeTimes) {
    RelocalizationFixture f;
    f.state.localized = false;
    // Having been localized once makes re-recognition the first choice. Otherwise the localizer
    // would run from the first attempt.
    f.state.everLocalized = true;
    const util::SE3 before = f.candidate->pose;
    std::vector<int> localizerCalls;
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_FALSE(f.relocalize(false));
        localizerCalls.push_back(f.script->localizerCalls);
    }
    // Counts after each attempt. The third failure brings in the localizer within the same
    // attempt, and it runs again on the fourth because its own failure does not reset the count.
    EXPECT_EQ(localizerCalls, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_EQ(f.script->reRecognitionCalls, 4);
    EXPECT_EQ(f.state.reRecognitionFailures, 4u);
    EXPECT_FALSE(f.state.localized);
    // An exact comparison, with no tolerance: failed attempts must leave the pose untouched.
    EXPECT_EQ(f.candidate->pose.translation, before.translation);
}

TEST(Relocalize, NeverLocalizedStartsWithTheSingleShotLocalizer) {
    RelocalizationFixture f;
    // everLocalized is left at its default, and the test depends on that default being false.
    f.state.localized = false;
    // The localizer supplies matches but sets no key frame, so with ICP unavailable the pose has
    // to be confirmed by the pose optimiser.
    f.script->localize = [](slam::Map&, slam::ReRecognition::Result& r) {
        for (int i = 0; i < 30; ++i)
            r.matches.emplace_back(1000 + i, i, 0.0f);
        return true;
    };
    EXPECT_TRUE(f.relocalize(false));
    EXPECT_EQ(f.script->reRecognitionCalls, 0);
    EXPECT_EQ(f.script->localizerCalls, 1);
    EXPECT_TRUE(f.state.localized);
    EXPECT_TRUE(f.state.everLocalized);
}

// The last four fields are expectations. icpUsed and icpCalls are separate because ICP can be
// reported as used although no alignment was run, as in the row without a matched key frame.
struct PoseCheckCase {
    const char* name;
    bool icpAvailable;
    bool matchedKeyFrame;
    bool icpSucceeds;
    bool relocalized;
    bool icpUsed;
    int poseOptimizations;
    int icpCalls;
};

// The pose optimiser always fails here, so only an ICP check can relocalise.
TEST(Relocalize, ChecksTheRecognisedPoseByIcpOnlyWithAMatchedKeyFrame) {
    // With ICP available and a key frame matched, the pose optimiser is not called, even when ICP
    // fails. In the other two rows it is called once, and its scripted failure ends the attempt.
    const PoseCheckCase cases[] = {
        {"ICP, matched key frame", true, true, true, true, true, 0, 1},
        {"ICP fails, matched key frame", true, true, false, false, true, 0, 1},
        {"ICP, no matched key frame", true, false, true, false, true, 1, 0},
        {"no ICP, matched key frame", false, true, true, false, false, 1, 0},
    };
    for (const PoseCheckCase& c : cases) {
        RelocalizationFixture f;
        f.state.localized = false;
        f.state.everLocalized = true;
        f.script->poseAnswers = {false};
        f.script->loopClosureIcp.success = c.icpSucceeds;
        f.script->loopClosureIcp.transform =
            util::SE3(Eigen::Vector3d(0.02, -0.01, 0.03), Eigen::Quaterniond::Identity());
        f.recognizeKeyFrameOne(c.matchedKeyFrame);
        // Taken as a copy, since relocalize may change the candidate's pose in place.
        const util::SE3 before = f.candidate->pose;
        EXPECT_EQ(f.relocalize(c.icpAvailable), c.relocalized) << c.name;
        EXPECT_EQ(f.loop.icpUsed, c.icpUsed) << c.name;
        EXPECT_EQ(f.script->poseCalls, c.poseOptimizations) << c.name;
        EXPECT_EQ(f.script->loopClosureIcpCalls, c.icpCalls) << c.name;
        // The ICP transform is relative to the matched key frame, so success puts the candidate at
        // that key frame's pose composed with the transform. After a failure the old pose must
        // stand, not the recognised one.
        const Eigen::Vector3d expected =
            c.relocalized ? util::SE3::compose(f.map->getKeyFrame(1, false).pose,
                                               f.script->loopClosureIcp.transform)
                                .translation
                          : before.translation;
        EXPECT_LT((f.candidate->pose.translation - expected).norm(), 1e-12) << c.name;
    }
}

TEST(Relocalize, ARecognisedPointTakesTheOldPointsPlaceAndDescriptors) {
    RelocalizationFixture f;
    f.state.localized = false;
    f.state.everLocalized = true;
    // The candidate placed its own points 30 cm off.
    for (int i = 0; i < 30; ++i)
        f.map->getMapPoint(1000 + i).position += Eigen::Vector3d(0.3, 0, 0);
    f.recognizeKeyFrameOne(true);
    EXPECT_TRUE(f.relocalize(false));
    // The fake optimiser accepts the pose without altering it, so the candidate ends exactly at
    // the recognised pose.
    EXPECT_LT((f.candidate->pose.translation - f.recognizedPose.translation).norm(), 1e-12);
    // The candidate's ids stay (its tracks go on), now seen by key frame 1 too,
    // where the map had the old points, with both points' descriptors.
    for (int i = 0; i < 30; ++i) {
        const int id = 1000 + i;
        EXPECT_FALSE(f.map->hasMapPoint(i)) << i;
        EXPECT_TRUE(f.map->hasObservation(1, id)) << i;
        EXPECT_TRUE(f.map->hasObservation(3, id)) << i;
        // The candidate's copy was shifted by 0.3 m, so matching the world point shows that the
        // surviving id took over the old point's position.
        EXPECT_LT((f.map->getMapPoint(id).position - f.world.points[i]).norm(), 1e-12) << i;
        EXPECT_EQ(f.map->mapPointDescriptors(id).size(), 2u) << i;
    }
}

TEST(CloseLoop, ANewLoopLinkWeighsThreeTimesTheNewestOdometryLink) {
    // Link creation is switched on and off to show that it governs the link alone: the loop is
    // still found and the pose still corrected without it.
    for (const bool createLinks : {true, false}) {
        RelocalizationFixture f;
        f.parameters.createLoopClosureLinks = createLinks;
        f.script->closeLoopAnswer = true;
        f.recognizeKeyFrameOne(true);
        bool poseCorrected = false;
        slam::closeLoop(f.context, *f.candidate, f.map->getCamera(0), nullptr, false, poseCorrected,
                        f.loop);
        EXPECT_TRUE(f.loop.found);
        EXPECT_TRUE(poseCorrected);
        // Without ICP the optimiser is given no target pose.
        EXPECT_FALSE(f.script->lastCloseLoopHadTarget);
        // An ASSERT rather than an EXPECT, so the test stops before asking for a link that is not
        // there.
        ASSERT_EQ(f.map->hasLoopClosureLink(3, 1), createLinks);
        if (!createLinks)
            continue;
        // The link from key frame 2 to the candidate is the newest odometry link, and its
        // statistics are the base for the factor of three.
        const slam::LinkStatistics odometry = f.map->getOdometryLink(2, 3).statistics();
        const slam::LoopClosureLink& link = f.map->getLoopClosureLink(3, 1);
        EXPECT_EQ(link.from, 3);
        EXPECT_EQ(link.to, 1);
        for (std::size_t i = 0; i < odometry.size(); ++i)
            EXPECT_FLOAT_EQ(link.statistics[i], 3 * odometry[i]) << i;
        // The link runs from 3 to 1, but its pose is the candidate's as seen from key frame 1: the
        // inverse of key frame 1's pose composed with the candidate's corrected pose.
        const util::SE3 expected = util::SE3::compose(
            util::SE3::inverse(f.map->getKeyFrame(1, false).pose), f.candidate->pose);
        EXPECT_LT((link.relativePose.translation - expected.translation).norm(), 1e-12);
    }
}

TEST(CloseLoop, AnUnconfirmedLoopLeavesNoLink) {
    RelocalizationFixture f;
    f.script->closeLoopAnswer = false;
    f.recognizeKeyFrameOne(true);
    bool poseCorrected = false;
    slam::closeLoop(f.context, *f.candidate, f.map->getCamera(0), nullptr, false, poseCorrected,
                    f.loop);
    // The optimiser was asked once, so it is its refusal, not a missing recognition, that leaves
    // the loop unclosed.
    EXPECT_EQ(f.script->closeLoopCalls, 1);
    EXPECT_FALSE(f.loop.found);
    EXPECT_FALSE(poseCorrected);
    EXPECT_FALSE(f.map->hasLoopClosureLink(3, 1));
}

TEST(CloseLoop, WithIcpTheOptimiserGetsTheIcpPoseAndTheLinkItsTransform) {
    RelocalizationFixture f;
    f.script->closeLoopAnswer = true;
    f.script->loopClosureIcp.success = true;
    f.script->loopClosureIcp.transform =
        util::SE3(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond::Identity());
    f.recognizeKeyFrameOne(true);
    bool poseCorrected = false;
    slam::closeLoop(f.context, *f.candidate, f.map->getCamera(0), nullptr, true, poseCorrected,
                    f.loop);
    EXPECT_TRUE(f.loop.found);
    EXPECT_TRUE(f.loop.icpUsed);
    EXPECT_TRUE(f.script->lastCloseLoopHadTarget);
    // With ICP the link stores the ICP transform itself instead of one computed from the two
    // poses. The link exists here because createLoopClosureLinks is left at its default.
    EXPECT_LT(
        (f.map->getLoopClosureLink(3, 1).relativePose.translation - Eigen::Vector3d(0.1, 0, 0))
            .norm(),
        1e-12);
}

TEST(CloseLoop, WithoutARecognisedLoopIcpProximityClosesOne) {
    struct Case {
        const char* name;
        bool icpAvailable;
        bool proximityDetection;
        bool attempted;
    };
    // Proximity closing needs both ICP and its parameter, so each of the last two rows takes away
    // one of them.
    const Case cases[] = {{"proximity on", true, true, true},
                          {"proximity off", true, false, false},
                          {"no ICP", false, true, false}};
    for (const Case& c : cases) {
        RelocalizationFixture f;
        f.parameters.icpProximityDetection = c.proximityDetection;
        f.script->closeLoopAnswer = true;
        // No recognition is scripted, so key frame 1 can be reached here only through the
        // proximity search.
        f.script->proximityKeyFrameId = 1;
        f.script->proximityIcp.success = true;
        f.script->proximityIcp.transform =
            util::SE3(Eigen::Vector3d(0, 0.2, 0), Eigen::Quaterniond::Identity());
        bool poseCorrected = false;
        slam::closeLoop(f.context, *f.candidate, f.map->getCamera(0), nullptr, c.icpAvailable,
                        poseCorrected, f.loop);
        // found stays false even when proximity closes the loop, because that success is reported
        // in proximityFound. Code that wants to know about either kind has to look at both.
        EXPECT_FALSE(f.loop.found) << c.name;
        EXPECT_EQ(f.loop.proximityAttempted, c.attempted) << c.name;
        EXPECT_EQ(f.loop.proximityFound, c.attempted) << c.name;
        EXPECT_EQ(poseCorrected, c.attempted) << c.name;
        EXPECT_EQ(f.script->closeLoopCalls, c.attempted ? 1 : 0) << c.name;
        EXPECT_EQ(f.script->lastCloseLoopHadTarget, c.attempted) << c.name;
        ASSERT_EQ(f.map->hasLoopClosureLink(3, 1), c.attempted) << c.name;
        if (!c.attempted)
            continue;
        const slam::LoopClosureLink& link = f.map->getLoopClosureLink(3, 1);
        EXPECT_LT((link.relativePose.translation - Eigen::Vector3d(0, 0.2, 0)).norm(), 1e-12);
        EXPECT_FLOAT_EQ(link.statistics[0], 3 * f.map->getOdometryLink(2, 3).statistics()[0]);
    }
}

TEST(RefineVioLinkByIcp, ResetsTheLinkAndMovesTheKeyFrameOnSuccess) {
    odometry::ParametersSlam parameters;
    parameters.icpEnabled = true;
    auto script = std::make_shared<step_test::Script>();
    step_test::FakeIcp icp(script);
    script->vioIcp.success = true;
    script->vioIcp.transform =
        util::SE3(Eigen::Vector3d(0.3, 0, 0), Eigen::Quaterniond::Identity());
    auto map = slam::createMap();
    slam::KeyFrame& p = addKeyFrame(*map, 1, 0.0, lookingForward({1, 0, 0}), 0);
    slam::KeyFrame& k = addCandidate(*map, 2, 1.0, lookingForward({1.2, 0, 0}), 1);
    // Copied before any refinement, so the final check compares against the original values and
    // not against the link's current ones.
    const slam::LinkStatistics statistics = map->getOdometryLink(1, 2).statistics();

    // Without a cloud of its own the key frame cannot use ICP.
    slam::VioIcpOutcome o = slam::refineVioLinkByIcp(*map, &icp, parameters, k);
    EXPECT_FALSE(o.available);
    auto cloud = std::make_shared<util::PointCloud>();
    // The cloud's contents do not matter to the outcome, because the fake ICP answers from the
    // script. What counts is that a cloud is present.
    cloud->positions.assign(5, Eigen::Vector3f(0, 0, 1));
    k.pointCloud = cloud;
    // Without the previous key frame's cloud nothing is attempted.
    o = slam::refineVioLinkByIcp(*map, &icp, parameters, k);
    // available depends on the key frame's own cloud, while used also needs the previous key
    // frame's. The two flags differ in exactly this situation.
    EXPECT_TRUE(o.available);
    EXPECT_FALSE(o.used);
    EXPECT_EQ(script->vioIcpCalls, 0);

    p.pointCloud = cloud;
    o = slam::refineVioLinkByIcp(*map, &icp, parameters, k);
    EXPECT_TRUE(o.used);
    EXPECT_TRUE(o.refined);
    // The new pose is the previous key frame's with the ICP transform applied: 1.0 + 0.3 = 1.3
    // along x, replacing the initial 1.2.
    EXPECT_LT((k.pose.translation - Eigen::Vector3d(1.3, 0, 0)).norm(), 1e-12);
    const slam::OdometryLink& link = map->getOdometryLink(1, 2);
    EXPECT_EQ(link.kind(), slam::OdometryLink::kRelativePose);
    // The odometry link holds the inverse of the ICP transform, hence -0.3. Loop-closure links
    // store the transform uninverted, so the two must not be treated alike.
    EXPECT_LT((link.relativePose().translation - Eigen::Vector3d(-0.3, 0, 0)).norm(), 1e-12);
    // Refinement replaces the link's pose but keeps its statistics.
    EXPECT_EQ(link.statistics(), statistics);
}

TEST(RemoveOrMergeKeyFrame, KeepsTheChainLinkedAcrossARemovedKeyFrame) {
    auto map = slam::createMap();
    addKeyFrame(*map, 1, 0.0, lookingForward({0, 0, 0}), 0);
    addKeyFrame(*map, 2, 1.0, lookingForward({0.1, 0, 0}), 1);
    addKeyFrame(*map, 3, 2.0, lookingForward({0.2, 0, 0}), 2);
    // The second argument is the id that follows the removed key frame's. Here key frame 3 exists,
    // so the links 1-2 and 2-3 have to give way to a single link 1-3.
    slam::removeOrMergeKeyFrame(*map, 3, map->getKeyFrame(2, false));
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    EXPECT_TRUE(map->hasOdometryLink(1, 3));
    // The previous pointer has to be moved along with the link, or key frame 3 would still refer
    // to the removed key frame.
    EXPECT_EQ(map->getKeyFrame(3, false).previous, &map->getKeyFrame(1, false));
    // The newest key frame has no successor link: it simply goes.
    slam::removeOrMergeKeyFrame(*map, 4, map->getKeyFrame(3, false));
    EXPECT_EQ(map->keyFrameCount(), 1u);
}

}  // namespace
