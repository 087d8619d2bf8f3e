// The filter path's SLAM step on image-free synthetic walks of a round room,
// with the real map and components (scripted fakes only where a path needs an
// answer the real component gives on rare input): what a step commits and
// reports, a loaded fixed map, the fixed-map failure limit, the landmark
// reset, the bundle-adjustment schedule, gravity alignment, the
// reconstruction hook and the shut-down.

#include "slam/sync_slam.hpp"

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map_export.hpp"
#include "slam/map_file.hpp"
#include "slam/sync_slam_parts.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/slam_step/fake_components.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/recording_debug_publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace {

using slam_harness::SyntheticLoop;
using slam_harness::SyntheticLoopOptions;
using step_test::Script;

// One lap of 40 key frames: 0.31 m apart, so the key-frame decision keeps
// them.
SyntheticLoopOptions walk(std::uint64_t seed = 1) {
    // The seed chooses the room. Tests that need a place the map cannot know use seed 2 against a
    // map saved from seed 1.
    SyntheticLoopOptions o;
    o.keyFramesPerLap = 40;
    o.laps = 1;
    o.wallPoints = 1500;
    o.seed = seed;
    return o;
}

// Input 0 is used to create the step but is not processed by this, so tests still pass it to
// process() themselves. Empty parts leave the real components in place, and no debug publisher is
// connected.
std::unique_ptr<slam::SyncSlam> makeStep(const odometry::Parameters& parameters,
                                         const SyntheticLoop& loop,
                                         api::MapperOutputSink* sink = nullptr,
                                         slam::SyncSlamParts parts = {}) {
    return slam::createSyncSlam(parameters, *loop.input(0), sink, nullptr, std::move(parts));
}

// Gives each step a fresh result and keeps them all, so a test can look at earlier steps as well.
// Inputs first to first + count - 1 are processed, and calling it again with the next index
// continues the same walk.
std::vector<slam::Slam::Result> run(slam::SyncSlam& step, const SyntheticLoop& loop, int first,
                                    int count) {
    std::vector<slam::Slam::Result> results;
    for (int i = first; i < first + count; ++i) {
        slam::Slam::Result r;
        EXPECT_TRUE(step.process(*loop.input(i), r));
        results.push_back(std::move(r));
    }
    return results;
}

// Every index of the result resolves inside it, both ways.
void expectConsistent(const slam::Slam::Result& r) {
    // A failed ASSERT leaves only this helper, not the calling test. It is still needed, because
    // the lines below index with the values that were just checked.
    ASSERT_LE(r.keyFrames.size(), 5u);
    for (std::size_t i = 1; i < r.keyFrames.size(); ++i)
        EXPECT_GT(r.keyFrames[i - 1].time, r.keyFrames[i].time) << "newest first";
    for (std::size_t i = 0; i < r.keyFrames.size(); ++i)
        for (const auto& o : r.keyFrames[i].observations)
            ASSERT_LT(o.mapPointIndex, r.mapPoints.size());
    // Follows each back reference from point j to a key frame and an observation, and that
    // observation has to name j again. Both bounds are asserted first so that a bad index is
    // reported and not read.
    for (std::size_t j = 0; j < r.mapPoints.size(); ++j)
        for (const auto& ref : r.mapPoints[j].observations) {
            ASSERT_LT(ref.keyFrameIndex, r.keyFrames.size());
            const auto& observations = r.keyFrames[ref.keyFrameIndex].observations;
            ASSERT_LT(ref.observationIndex, observations.size());
            EXPECT_EQ(observations[ref.observationIndex].mapPointIndex, j);
        }
}

// The map is written when the step is destroyed, which happens as this function returns, so the
// file is complete once the caller has the path. The shut-down removes the three newest key frames
// first: 12 inputs give a file with 9 key frames, 8 inputs one with 5.
std::string saveMapOf(const SyntheticLoop& loop, int inputs, const std::string& path) {
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapSavePath = path;
    auto step = makeStep(p, loop);
    run(*step, loop, 0, inputs);
    return path;
}

TEST(SyncSlam, AFreshMapTracksCommitsAndReportsResolvableResults) {
    const SyntheticLoop loop(walk());
    // Gravity alignment would turn the map after the result was filled.
    slam::SyncSlamParts parts;
    parts.alignGravity = [](slam::Map&, bool, double) { return false; };
    auto step = makeStep(SyntheticLoop::parameters(), loop, nullptr, std::move(parts));
    const std::vector<slam::Slam::Result> results = run(*step, loop, 0, 10);
    const slam::Map& map = slam::syncSlamMap(*step);
    // One key frame per input: the spacing of the walk lets each candidate be kept.
    EXPECT_EQ(map.keyFrameCount(), 10u);
    // The candidate was committed, so none is left pending between steps.
    EXPECT_EQ(map.candidateKeyFrame(), nullptr);
    EXPECT_TRUE(results.back().localized);
    // Ten key frames are in the map but the result reports just the five newest.
    EXPECT_EQ(results.back().keyFrames.size(), 5u);
    EXPECT_EQ(results.back().keyFrames.front().frameNumber, loop.input(9)->frameNumber);
    EXPECT_FALSE(results.back().mapPoints.empty());
    for (const slam::Slam::Result& r : results) {
        expectConsistent(r);
        EXPECT_FALSE(r.numericalError);
        EXPECT_FALSE(r.trackingLost);
    }
    // The newest record is the newest key frame, as the inverse of its pose.
    const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
    // The map stores the key frame's pose and the result its inverse, so the two are compared
    // after inverting. Gravity alignment is stubbed out above for this line: a turn of the map
    // after the result was filled would break the match.
    EXPECT_TRUE(results.back().keyFrames.front().pose.isApprox(
        util::SE3::matrix(util::SE3::inverse(newest.pose)), 1e-9));
    // Points come from the odometry's tracks: each names a track of the walk,
    // no two the same one, and most name one the newest input still has.
    std::set<int> walked, current;
    // Tracks of input 9 go to current, those of the earlier inputs to walked. A track that lives
    // on is in both sets.
    for (int i = 0; i < 10; ++i) {
        const std::shared_ptr<const slam::Slam::Input> input = loop.input(i);
        for (const auto& f : input->trackerOutput.tracks)
            (i == 9 ? current : walked).insert(f.id);
    }
    std::set<int> named;
    int stillTracked = 0;
    // A track id of -1 marks a point without a track, which has nothing to check here and would
    // otherwise appear as a duplicate of the next one like it.
    for (const slam::SlamMapPoint& p : results.back().mapPoints) {
        if (p.trackId == -1)
            continue;
        EXPECT_TRUE(walked.count(p.trackId) + current.count(p.trackId) > 0) << p.id;
        EXPECT_TRUE(named.insert(p.trackId).second) << p.trackId;
        stillTracked += static_cast<int>(current.count(p.trackId));
    }
    // More than half is asked, not all, because points of older key frames can outlive their
    // tracks. With 101 named tracks, at least 51 must still be in the newest input.
    EXPECT_GT(stillTracked, static_cast<int>(named.size()) / 2);
}

TEST(SyncSlam, TheStepTimingsAddUpWithinTheTotal) {
    const SyntheticLoop loop(walk());
    auto step = makeStep(SyntheticLoop::parameters(), loop);
    // One step per round, since the timings describe the last step only.
    for (int i = 0; i < 3; ++i) {
        run(*step, loop, i, 1);
        const slam::SyncSlam::StepTimings& t = step->lastStepTimings();
        for (const double part : {t.candidate, t.tracking, t.loopSearch, t.optimization})
            EXPECT_GE(part, 0.0);
        // Strictly positive, as every step builds a candidate. The other parts may be zero when a
        // step has no such work.
        EXPECT_GT(t.candidate, 0.0);
        // An inequality, because the total also covers work that belongs to none of the four
        // parts.
        EXPECT_LE(t.candidate + t.tracking + t.loopSearch + t.optimization, t.total);
    }
}

TEST(SyncSlam, InAbsolutePoseModeLocalisedMeansTheSamplesHaveSpreadFarEnough) {
    const SyntheticLoop loop(walk());
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.useAbsolutePosePrior = true;
    // The walk advances 0.31 m per key frame, so after three steps the samples are at most 0.93 m
    // from the first and the result must still say not localised.
    p.slam.alignmentMinTravel = 1.0;
    auto step = makeStep(p, loop);
    bool spread = false;
    for (int i = 0; i < 8; ++i) {
        // A copy, because the loop hands out const inputs and this one needs a pose sample.
        slam::Slam::Input input = *loop.input(i);
        input.poseSample.valid = true;
        // The sample carries the time of the first pose in the trail, so it belongs to this very
        // input.
        input.poseSample.time = input.poseTrail[0].time;
        input.poseSample.position = loop.truth(i).translation;
        // A variance of 1e-4 is a standard deviation of 0.01 in each axis, far below the travel
        // limit of 1.
        input.poseSample.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        slam::Slam::Result r;
        step->process(input, r);
        // Once true it stays true, so walking back towards the start would not be expected to undo
        // the localisation.
        spread = spread || (loop.truth(i).translation - loop.truth(0).translation).norm() > 1.0;
        EXPECT_EQ(r.localized, spread) << i;
    }
    // Makes sure the limit was crossed within the eight inputs; otherwise the loop would have
    // tested the false answer alone.
    EXPECT_TRUE(spread);
}

TEST(SyncSlam, TheDebugPublisherSeesTheMapAndADroppedCandidate) {
    test_support::TempDir dir;
    const SyntheticLoop room(walk(1));
    const std::string path = saveMapOf(room, 8, dir.file("map.bin"));
    const SyntheticLoop elsewhere(walk(2));
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapLoadPath = path;
    p.slam.fixedMap = true;
    // Declared before step, which keeps a pointer to it until it is destroyed.
    test_support::RecordingDebugPublisher publisher;
    auto step =
        slam::createSyncSlam(p, *elsewhere.input(0), nullptr, &publisher, slam::SyncSlamParts());
    slam::Slam::Result r;
    step->process(*elsewhere.input(0), r);
    // The dropped candidate is still reported as the result's one key frame, although the map no
    // longer holds it.
    ASSERT_EQ(r.keyFrames.size(), 1u);
    const slam::Map& map = slam::syncSlamMap(*step);
    // The loaded key frames and the candidate, which was still there when the map was published.
    ASSERT_EQ(publisher.keyFrames.size(), map.keyFrameCount() + 1);
    const auto& candidate = publisher.keyFrames.back();
    EXPECT_EQ(candidate.flags, 0x4u);
    EXPECT_EQ(map.findKeyFrame(candidate.id, true), nullptr) << "discarded after publication";
    // Every map point, the candidate's own (seen by it, flag 0x10) while they
    // still existed.
    int seen = 0;
    // Splits the published points by flag 0x10, seen by the published key frame. Those without it
    // must still be in the map; those with it were the candidate's own and went with it.
    for (const auto& point : publisher.mapPoints) {
        if ((point.flags & 0x10u) == 0) {
            EXPECT_TRUE(map.hasMapPoint(point.id)) << point.id;
            continue;
        }
        ++seen;
        EXPECT_FALSE(map.hasMapPoint(point.id)) << point.id;
    }
    // Guards against an empty second group, for which the checks in the loop would pass without
    // having tested anything.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(publisher.mapPoints.size() - static_cast<std::size_t>(seen), map.mapPointCount());
}

TEST(SyncSlam, TheSecondLapClosesTheLoopWithALinkToTheFirst) {
    SyntheticLoopOptions o = walk();
    // The second lap passes the same places again with the drift collected so far, which gives
    // re-recognition something to find and the closure something to correct.
    o.laps = 2;
    o.yawDrift = 1e-3;
    o.positionDrift = 5e-3;
    const SyntheticLoop loop(o);
    auto step = makeStep(SyntheticLoop::parameters(), loop);
    run(*step, loop, 0, loop.inputCount());
    const slam::Map& map = slam::syncSlamMap(*step);
    int links = 0;
    // Looks at the links of every key frame. The demand for a time gap of more than 5 keeps a link
    // between near neighbours in the same lap from passing as a loop closure.
    for (const auto& entry : map.keyFrames())
        for (const auto& link : map.loopClosureLinks(entry.first)) {
            ++links;
            // From the second lap back to the first.
            EXPECT_GT(map.getKeyFrame(link.second.from, false).time,
                      map.getKeyFrame(link.second.to, false).time + 5);
        }
    EXPECT_GT(links, 0);
    // The closures take out a good part of the drift the odometry gathered
    // (here about half: without a global adjustment only the closing window
    // moves).
    const int last = loop.inputCount() - 1;
    const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
    // Compares the newest key frame, which has gathered the most drift, with the true position.
    // The odometry's pose for the same input is the yardstick, so the limit scales with the drift
    // of the walk.
    const double mapError = (newest.pose.translation - loop.truth(last).translation).norm();
    const double odometryError =
        (loop.odometry(last).translation - loop.truth(last).translation).norm();
    std::printf("loop-closure links %d; newest key frame %.3f m off (odometry %.3f m)\n", links,
                mapError, odometryError);
    // A reduction of a quarter is required where about half is usual. An odometry error of 0.4 m,
    // for example, allows the map 0.3 m.
    EXPECT_LT(mapError, 0.75 * odometryError);
}

TEST(SyncSlam, AReusedResultHoldsOnlyTheNewStep) {
    const SyntheticLoop loop(walk());
    // Two steps over the same inputs, one filling the same result again and again, the other a new
    // one each time. The comparison relies on equal inputs giving equal steps, so a source of
    // randomness in the step would break it.
    auto reusing = makeStep(SyntheticLoop::parameters(), loop);
    auto fresh = makeStep(SyntheticLoop::parameters(), loop);
    slam::Slam::Result reused;
    // Fills the result with leftovers that would show: all three flags set, and nine key frames
    // where a step reports at most five.
    reused.numericalError = reused.vioLinkRefined = reused.localized = true;
    reused.mapPoints.resize(7);
    reused.keyFrames.resize(9);
    for (int i = 0; i < 6; ++i) {
        reusing->process(*loop.input(i), reused);
        slam::Slam::Result r;
        fresh->process(*loop.input(i), r);
        // Sizes are asserted before the loops because both results are indexed with the bounds of
        // the fresh one.
        ASSERT_EQ(reused.keyFrames.size(), r.keyFrames.size()) << i;
        ASSERT_EQ(reused.mapPoints.size(), r.mapPoints.size()) << i;
        for (std::size_t j = 0; j < r.mapPoints.size(); ++j) {
            EXPECT_EQ(reused.mapPoints[j].id, r.mapPoints[j].id);
            EXPECT_EQ(reused.mapPoints[j].observations.size(), r.mapPoints[j].observations.size());
        }
        for (std::size_t j = 0; j < r.keyFrames.size(); ++j)
            EXPECT_EQ(reused.keyFrames[j].observations.size(), r.keyFrames[j].observations.size());
        EXPECT_EQ(reused.localized, r.localized) << i;
        // Neither condition occurs in this walk, so a true here can only be the value planted
        // before the first step.
        EXPECT_FALSE(reused.numericalError);
        EXPECT_FALSE(reused.vioLinkRefined);
    }
}

TEST(SyncSlam, AnIcpRefinedLinkIsTrackedByTheLinkAloneAndReported) {
    const SyntheticLoop loop(walk());
    auto script = std::make_shared<Script>();
    // The scripted ICP moves each link by 0.3 along x, whatever the clouds hold, so the expected
    // pose can be computed exactly.
    script->vioIcp.success = true;
    script->vioIcp.transform =
        util::SE3(Eigen::Vector3d(0.3, 0, 0), Eigen::Quaterniond::Identity());
    slam::SyncSlamParts parts;
    parts.icp = std::make_unique<step_test::FakeIcp>(script);
    // The scripted pose optimizer keeps the solve from moving the pose away from the refined link,
    // and the alignment stub below keeps the map from being turned. Either change would spoil the
    // comparison at 1e-9.
    parts.poseOptimizer = std::make_unique<step_test::FakePoseOptimizer>(script);
    parts.alignGravity = [](slam::Map&, bool, double) { return false; };
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.icpEnabled = true;
    // Key frames take the input's own cloud.
    p.odometry.computeDepthClouds = true;
    auto step = makeStep(p, loop, nullptr, std::move(parts));
    const slam::Map& map = slam::syncSlamMap(*step);
    for (int i = 0; i < 4; ++i) {
        slam::Slam::Input input = *loop.input(i);
        // Only the number of points matters, as the ICP is scripted; 20 is checked again on the
        // key frame to see that it took this cloud.
        input.lidarCloud.positions.assign(20, Eigen::Vector3f(0, 0, 2));
        slam::Slam::Result r;
        step->process(input, r);
        // The first key frame has no predecessor, so there is no link to refine. From the second
        // on, each link is refined and reported.
        EXPECT_EQ(r.vioLinkRefined, i > 0) << i;
        const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
        ASSERT_NE(newest.pointCloud, nullptr);
        EXPECT_EQ(newest.pointCloud->positions.size(), 20u);
        if (i == 0)
            continue;
        // The refined transform is applied on the right of the predecessor's pose, so it is a
        // motion in the predecessor's own frame.
        const util::SE3 expected =
            util::SE3::compose(newest.previous->pose, script->vioIcp.transform);
        EXPECT_LT((newest.pose.translation - expected.translation).norm(), 1e-9) << i;
    }
    // Four steps make three links, one between each pair of successive key frames.
    EXPECT_EQ(script->vioIcpCalls, 3);
    // Tracked by the refined link alone: no map points in the pose solve.
    EXPECT_EQ(script->linkOnlyPoseCalls, 3);
}

// A depth frame on the first tracker frame whose aligned depth sees the
// plane z = 1.5 m.
std::shared_ptr<tracker::DepthFrame> planeDepth(const tracker::Frame& frame) {
    // The depth bitmap gets the camera's own size, so every pixel of the image has a depth.
    int w = 0, h = 0;
    frame.camera->getImageSize(w, h);
    tracker::DepthFrame::Settings settings;
    settings.cloudStep = 8;
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(settings);
    depth->setup(w, h, 0.001, true, frame.camera, frame.camera, std::nullopt, std::nullopt);
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(w, h, 1, util::DataType::UINT16);
    // Raw depth is multiplied by the 0.001 given to setup(): 1500 becomes 1.5, the z the cloud
    // test expects for points kept from depth.
    bitmap->getMat().setTo(cv::Scalar(1500));
    depth->setDepthBitmap(bitmap, nullptr);
    return depth;
}

// Whichever cloud an input brings, the key frame keeps one: lidar or camera
// depth, with or without the depth-cloud switch, which only decides which of
// the two wins when both are there.
TEST(SyncSlam, KeyFramesKeepTheCloudTheirInputBrings) {
    // The three switches say what the input brings and how the step is configured; kept names the
    // cloud expected in the key frame.
    struct Case {
        const char* name;
        bool depthCloudSwitch;
        bool lidar;
        bool depth;
        const char* kept;  // "lidar", "depth" or "none"
    };
    // The switch changes the outcome only in the two "both" rows: off keeps the depth cloud, on
    // keeps the lidar's. With a single source, that source is kept either way.
    const Case cases[] = {
        {"depth frame", false, false, true, "depth"},
        {"depth frame, switch", true, false, true, "depth"},
        {"lidar", false, true, false, "lidar"},
        {"lidar, switch", true, true, false, "lidar"},
        {"both", false, true, true, "depth"},
        {"both, switch", true, true, true, "lidar"},
        {"neither", true, false, false, "none"},
    };
    const SyntheticLoop loop(walk());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = SyntheticLoop::parameters();
        p.odometry.computeDepthClouds = c.depthCloudSwitch;
        auto step = makeStep(p, loop);
        const slam::Map& map = slam::syncSlamMap(*step);
        for (int i = 0; i < 3; ++i) {
            slam::Slam::Input input = *loop.input(i);
            // Seven points at z = 4 set the lidar cloud apart from the depth plane at 1.5 by both
            // count and distance.
            if (c.lidar)
                input.lidarCloud.positions.assign(7, Eigen::Vector3f(0.5f, 0, 4));
            tracker::FrameSet::FrameList frames;
            input.frameSet->getTrackerFrames(frames);
            ASSERT_FALSE(frames.empty());
            if (c.depth)
                frames[0]->depthFrame = planeDepth(*frames[0]);
            slam::Slam::Result r;
            step->process(input, r);
            const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
            // Asserts that this step's key frame was kept. Otherwise the checks below would look
            // at the cloud of an older one and could pass for the wrong reason.
            ASSERT_EQ(newest.frameNumber, input.frameNumber);
            const std::string kept = c.kept;
            // Without a source the pointer must be null, not an empty cloud. The continue also
            // keeps the code below from following it.
            if (kept == "none") {
                EXPECT_EQ(newest.pointCloud, nullptr) << i;
                continue;
            }
            ASSERT_NE(newest.pointCloud, nullptr) << i;
            const std::vector<Eigen::Vector3f>& positions = newest.pointCloud->positions;
            ASSERT_FALSE(positions.empty()) << i;
            const float z = kept == "lidar" ? 4.0f : 1.5f;
            if (kept == "lidar")
                EXPECT_EQ(positions.size(), 7u) << i;
            else
                EXPECT_GT(positions.size(), 100u) << i;
            // Every point is checked, so a cloud mixed from both sources would fail as well.
            for (const Eigen::Vector3f& point : positions)
                ASSERT_NEAR(point.z(), z, 1e-4) << i;
        }
    }
}

TEST(SyncSlam, ALoadedFixedMapStartsLostAndDiscardsACandidateItCannotPlace) {
    test_support::TempDir dir;
    const SyntheticLoop room(walk(1));
    const std::string path = saveMapOf(room, 12, dir.file("map.bin"));
    // Another room: nothing of it is in the map.
    const SyntheticLoop elsewhere(walk(2));
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapLoadPath = path;
    p.slam.fixedMap = true;
    auto step = makeStep(p, elsewhere);
    const slam::Map& map = slam::syncSlamMap(*step);
    EXPECT_EQ(map.keyFrameCount(), 9u) << "12 key frames less the 3 newest";
    slam::Slam::Result r;
    // A loaded map starts without a known position in it, so the candidate has to be placed first.
    // Nothing in this room matches, and the step ends not localised.
    step->process(*elsewhere.input(0), r);
    EXPECT_FALSE(r.localized);
    // The result still describes the candidate, so the caller gets the input's frame back even
    // though the map has dropped it.
    ASSERT_EQ(r.keyFrames.size(), 1u);
    EXPECT_EQ(r.keyFrames[0].frameNumber, elsewhere.input(0)->frameNumber);
    EXPECT_EQ(map.keyFrameCount(), 9u);
    EXPECT_EQ(map.candidateKeyFrame(), nullptr);
    // The next candidate goes on with ids after the loaded ones.
    step->process(*elsewhere.input(1), r);
    // A second unplaced candidate leaves the map at the loaded nine as well, so failed attempts do
    // not pile up.
    EXPECT_EQ(map.keyFrameCount(), 9u);
}

TEST(SyncSlam, MapLoadPathRequiresFixedMap) {
    const SyntheticLoop loop(walk());
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapLoadPath = "map.bin";
    // The error comes from creating the step and names the option, not the file, so the
    // combination is refused before it matters whether "map.bin" can be read.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { makeStep(p, loop); }),
              "Tavirel error: mapLoadPath requires: -fixedMap");
}

TEST(SyncSlam, ALoadedMapWithKeyFramesButNoMapPointsIsCheck847) {
    test_support::TempDir dir;
    auto stored = slam::createMap();
    // A key frame with no observations and no points. Saving accepts such a map; it is refused
    // when a step is created from it.
    mapping_test::addKeyFrame(*stored, 1, 0.0, util::SE3(), 0);
    slam::saveMap(*stored, dir.file("empty.bin"));
    const SyntheticLoop loop(walk());
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapLoadPath = dir.file("empty.bin");
    p.slam.fixedMap = true;
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { makeStep(p, loop); }),
              "Tavirel error: x:847");
}

TEST(SyncSlam, AnInputWithoutPoseTrailIsCheck915) {
    const SyntheticLoop loop(walk());
    auto step = makeStep(SyntheticLoop::parameters(), loop);
    slam::Slam::Input input = *loop.input(0);
    input.poseTrail.clear();
    slam::Slam::Result r;
    // Unlike the two errors above, this one comes from process(), since the trail belongs to the
    // input and not to the settings.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { step->process(input, r); }),
              "Tavirel error: x:915");
    // The failed step has left no key frame behind.
    EXPECT_EQ(slam::syncSlamMap(*step).keyFrameCount(), 0u);
}

// Relocalisation succeeds on demand: the localizer makes the candidate see a
// dozen of the loaded map's described points.
void seeLoadedPoints(slam::Map& map) {
    // Needs a pending candidate and dereferences it unchecked, so it may run only inside a step,
    // where the localizer is called.
    slam::KeyFrame& candidate = *map.candidateKeyFrame();
    const int cameraId = map.cameras().begin()->first;
    int added = 0;
    for (const auto& entry : map.mapPoints()) {
        if (added == 12)
            break;
        const int id = entry.first;
        // Passes over points without descriptors, points the candidate sees already, which covers
        // its own new ones, and points nobody observes. What remains are points held by the loaded
        // key frames.
        if (!map.hasMapPointDescriptors(id) || map.hasObservation(candidate.id, id) ||
            map.mapPointObservationCount(id) == 0)
            continue;
        slam::MapPointObservation& o = map.addObservation(candidate.id, id);
        o.mapPointId = id;
        // Every observation gets the same pixel, which no real pose would fit. That does no harm
        // here because the pose optimizer is scripted and its answer does not depend on the
        // geometry.
        o.keyPoints = {{cameraId, 320, 240}};
        ++added;
    }
}

TEST(SyncSlam, AFixedMapIsLostAgainAfterTheFailureLimitOfTrackings) {
    test_support::TempDir dir;
    const SyntheticLoop loop(walk());
    const std::string path = saveMapOf(loop, 12, dir.file("map.bin"));
    auto script = std::make_shared<Script>();
    // Reports success after adding the observations, so the candidate is tied to the loaded map
    // before it is tracked.
    script->localize = [](slam::Map& map, slam::ReRecognition::Result&) {
        seeLoadedPoints(map);
        return true;
    };
    // The relocalisation's tracking holds, every later one fails.
    script->poseAnswers = {true, false};
    slam::SyncSlamParts parts;
    parts.poseOptimizer = std::make_unique<step_test::FakePoseOptimizer>(script);
    parts.reRecognition = std::make_unique<step_test::FakeReRecognition>(script);
    parts.localizer = std::make_unique<step_test::FakeLocalizer>(script);
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.mapLoadPath = path;
    p.slam.fixedMap = true;
    auto step = makeStep(p, loop, nullptr, std::move(parts));
    const slam::Map& map = slam::syncSlamMap(*step);
    const std::size_t loaded = map.keyFrameCount();

    slam::Slam::Result r;
    // The first candidate is relocalised and its tracking gets the one true answer, so it is kept
    // on top of the nine loaded key frames.
    step->process(*loop.input(20), r);
    EXPECT_TRUE(r.localized);
    EXPECT_EQ(script->localizerCalls, 1);
    EXPECT_EQ(map.keyFrameCount(), loaded + 1);
    // Failures one and two. They are tolerated: each new key frame is kept and takes the place of
    // the one before, so the count stays at ten.
    for (int i = 21; i <= 22; ++i) {
        step->process(*loop.input(i), r);
        EXPECT_GE(r.keyFrames.size(), 1u);
        // Against a fixed map only the newest key frame stays.
        EXPECT_EQ(map.keyFrameCount(), loaded + 1) << i;
    }
    EXPECT_EQ(script->reRecognitionCalls, 0) << "no loop search against a fixed map";
    step->process(*loop.input(23), r);
    ASSERT_EQ(r.keyFrames.size(), 1u) << "the third failure drops the candidate";
    // Back to the loaded key frames alone: the third failure removes the key frame kept by the
    // step before, too, and not just the new candidate.
    EXPECT_EQ(map.keyFrameCount(), loaded);
    EXPECT_EQ(map.candidateKeyFrame(), nullptr);
    // Lost again: the next candidate is relocalised, by re-recognition first
    // now that SLAM was localised once.
    step->process(*loop.input(24), r);
    EXPECT_EQ(script->reRecognitionCalls, 1);
    // Unchanged since the first step, so this relocalisation did not use the localizer a second
    // time.
    EXPECT_EQ(script->localizerCalls, 1);
    EXPECT_EQ(r.keyFrames.size(), 1u);
}

TEST(SyncSlam, ALandmarkResetClearsTheMapAndRunsTheStepAgain) {
    const SyntheticLoop loop(walk());
    auto script = std::make_shared<Script>();
    // The localizer's state and its answer are set apart on purpose: it counts as localised
    // although each single call reports no success. The last check shows that the result follows
    // the state.
    script->landmarkLocalizedState = true;
    script->landmarkAnswer = false;
    // Calls are counted from zero. Inputs 0 and 1 make calls 0 and 1, input 2 makes call 2, which
    // asks for the reset, and the repeated step makes call 3: four in all.
    script->resetAtCalls = {2};
    slam::SyncSlamParts parts;
    parts.landmarkLocalizer = std::make_unique<step_test::FakeLandmarkLocalizer>(script);
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.useLandmarks = true;
    auto step = makeStep(p, loop, nullptr, std::move(parts));
    const slam::Map& map = slam::syncSlamMap(*step);
    run(*step, loop, 0, 2);
    EXPECT_EQ(map.keyFrameCount(), 2u);
    slam::Slam::Result r;
    step->process(*loop.input(2), r);
    EXPECT_EQ(script->landmarkCalls, 4) << "the reset step ran twice";
    // The two earlier key frames are gone, and the repeated step has put its own into the cleared
    // map.
    EXPECT_EQ(map.keyFrameCount(), 1u);
    EXPECT_EQ(map.keyFrames().begin()->second.frameNumber, loop.input(2)->frameNumber);
    EXPECT_EQ(r.keyFrames.front().frameNumber, loop.input(2)->frameNumber);
    EXPECT_TRUE(r.localized) << "the landmark localizer's state";
}

// Runs a walk with a recording bundle adjuster and returns the order of its calls. The list is
// copied while the step is still alive, so anything the shut-down might add is not in it.
std::vector<std::string> adjustments(const odometry::Parameters& p, int inputs,
                                     std::shared_ptr<Script> script, slam::SyncSlamParts parts) {
    const SyntheticLoop loop(walk());
    // The part is a factory and not an object, because the adjuster is built from the parameters.
    // The script is captured by value, which shares its ownership with the adjusters made here.
    parts.bundleAdjuster = [script](const odometry::Parameters&) {
        return std::make_unique<step_test::RecordingBundleAdjuster>(script);
    };
    auto step = makeStep(p, loop, nullptr, std::move(parts));
    run(*step, loop, 0, inputs);
    return script->events;
}

TEST(SyncSlam, AGlobalAdjustmentFollowsEveryNKeptKeyFrames) {
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.localBundleAdjustment = true;
    p.slam.globalBundleAdjustmentInterval = 3;
    // Eight steps give eight entries, so a global adjustment replaces the local one of its step.
    // The first comes at step 5 and the next three key frames later, at step 8.
    EXPECT_EQ(adjustments(p, 8, std::make_shared<Script>(), {}),
              (std::vector<std::string>{"local", "local", "local", "local", "global", "local",
                                        "local", "global"}));
}

TEST(SyncSlam, AGlobalAdjustmentFollowsALoopClosureWhenAsked) {
    for (const bool onLoopClosure : {true, false}) {
        odometry::Parameters p = SyntheticLoop::parameters();
        p.slam.localBundleAdjustment = true;
        p.slam.globalBundleAdjustmentOnLoopClosure = onLoopClosure;
        auto script = std::make_shared<Script>();
        script->closeLoopAnswer = true;
        // Captured by reference in recognize below, so it has to outlive the step. It does, as the
        // step lives and ends inside adjustments().
        int calls = 0;
        // The fourth candidate recognises the first key frame.
        script->recognize = [&calls](const slam::Map& map, const slam::KeyFrame&,
                                     slam::ReRecognition::Result& r) {
            // The counter is compared before it is raised: calls 0, 1 and 2 find nothing, call 3
            // is the fourth candidate, and later ones find nothing again.
            if (calls++ != 3)
                return;
            // Points at the map's own first key frame, not at a copy, so the closure gets a
            // partner that is in the map.
            r.keyFrame = &map.keyFrames().begin()->second;
            r.matches.emplace_back(0, 0, 0.0f);
        };
        slam::SyncSlamParts parts;
        parts.reRecognition = std::make_unique<step_test::FakeReRecognition>(script);
        parts.loopClosureOptimizer = std::make_unique<step_test::FakeLoopClosureOptimizer>(script);
        const std::vector<std::string> events = adjustments(p, 6, script, std::move(parts));
        // One closure in both rounds. The fourth adjustment alone depends on the option, and the
        // steps after it are local again.
        EXPECT_EQ(script->closeLoopCalls, 1);
        EXPECT_EQ(events,
                  (std::vector<std::string>{"local", "local", "local",
                                            onLoopClosure ? "global" : "local", "local", "local"}));
    }
}

TEST(SyncSlam, AFailedAdjustmentWarnsAndFlagsTheResult) {
    const SyntheticLoop loop(walk());
    auto script = std::make_shared<Script>();
    slam::SyncSlamParts parts;
    parts.bundleAdjuster = [script](const odometry::Parameters&) {
        return std::make_unique<step_test::RecordingBundleAdjuster>(script);
    };
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.localBundleAdjustment = true;
    auto step = makeStep(p, loop, nullptr, std::move(parts));
    struct Case {
        int status;
        bool error;
    };
    // One step object runs through all four cases. The failure at the end shows that the warning
    // is given again, the two in the middle that an earlier failure does not stick.
    const Case cases[] = {{slam::BundleAdjuster::kFailed, true},
                          {slam::BundleAdjuster::kDecreased, false},
                          {slam::BundleAdjuster::kNotOptimized, false},
                          {slam::BundleAdjuster::kFailed, true}};
    int i = 0;
    for (const Case& c : cases) {
        script->adjustmentStatus = c.status;
        slam::Slam::Result r;
        // Captured around a single step, so a warning cannot be credited to the wrong case.
        testing::internal::CaptureStderr();
        step->process(*loop.input(i++), r);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.numericalError, c.error) << c.status;
        // Searches for the warning instead of comparing the whole text, so other messages on
        // stderr do not matter.
        EXPECT_EQ(err.find("Tavirel WARN: SLAM back-end: numerical error\n") != std::string::npos,
                  c.error)
            << err;
    }
}

TEST(SyncSlam, GravityAlignmentRunsForTheFirst21AcceptedKeyFramesOnly) {
    const SyntheticLoop loop(walk());
    int calls = 0;
    slam::SyncSlamParts parts;
    parts.alignGravity = [&calls](slam::Map&, bool fromNewest, double) {
        EXPECT_TRUE(fromNewest);
        ++calls;
        return false;
    };
    auto step = makeStep(SyntheticLoop::parameters(), loop, nullptr, std::move(parts));
    // The step would keep going past the limit: 25 inputs are four more than the 21 for which the
    // alignment may run.
    run(*step, loop, 0, 25);
    EXPECT_EQ(calls, 21);
}

struct HookCase {
    const char* name;
    bool pending;
    bool meshPath;
    bool texturing;
    // Counted while the step is alive; finalUpdates is what its destruction adds.
    int stepUpdates;
    int finalUpdates;
    int waits;
    // Images of the outputs' newest key frames handed to the texturing.
    int images;
};

TEST(SyncSlam, TheReconstructionGetsOutputsOnlyWhenIdleButAlwaysTheFinalOneWithAMeshPath) {
    const SyntheticLoop loop(walk());
    // When idle, five steps and the final output make six updates. When busy, the updates are
    // skipped, but texturing still receives its six images. Only a mesh path makes the shut-down
    // wait for the busy reconstruction and hand it the final output.
    const HookCase cases[] = {
        {"idle", false, false, false, 5, 1, 0, 0},
        {"idle, texturing", false, false, true, 5, 1, 0, 6},
        {"busy", true, false, false, 0, 0, 0, 0},
        {"busy, texturing", true, false, true, 0, 0, 0, 6},
        {"busy, mesh path", true, true, false, 0, 1, 1, 0},
    };
    for (const HookCase& c : cases) {
        auto script = std::make_shared<Script>();
        script->pendingInput = c.pending;
        odometry::Parameters p = SyntheticLoop::parameters();
        p.slam.denseReconstruction = true;
        if (c.meshPath)
            p.slam.denseMeshPath = "mesh.obj";
        p.slam.denseTexturing = c.texturing;
        slam::SyncSlamParts parts;
        parts.reconstruction = std::make_unique<step_test::FakeReconstruction>(script);
        {
            // No host callback: the mapper exists for the reconstruction alone.
            auto step = makeStep(p, loop, nullptr, std::move(parts));
            // Five steps; the final output (the shut-down removed three) still
            // has a newest key frame.
            for (int i = 0; i < 5; ++i) {
                // The input is const, but its frame set is reached through a pointer, so the image
                // can be put on the frame itself before the step sees it.
                const std::shared_ptr<const slam::Slam::Input> input = loop.input(i);
                // A colour image for the texturing to keep.
                tracker::Frame& frame = *input->frameSet->frames[0];
                frame.colourImage = util::Bitmap::createZeros(64, 48, 3, util::DataType::UINT8);
                frame.hasImage = true;
                slam::Slam::Result r;
                step->process(*input, r);
            }
            // Must stand inside the scope: leaving it destroys the step and may add the final
            // update.
            EXPECT_EQ(script->updates, c.stepUpdates) << c.name;
        }
        EXPECT_EQ(script->finalUpdates, c.finalUpdates) << c.name;
        EXPECT_EQ(script->updates, c.stepUpdates + c.finalUpdates) << c.name;
        EXPECT_EQ(script->waits, c.waits) << c.name;
        if (c.waits > 0) {
            // The order matters: a final output handed over before the wait would meet a
            // reconstruction that is still busy.
            EXPECT_EQ(script->events, (std::vector<std::string>{"wait", "reconstruction final"}))
                << c.name;
        }
        EXPECT_EQ(script->images, c.images) << c.name;
        if (c.texturing) {
            // Each output's newest key frame: the five in turn, then the
            // second, the newest the shut-down left.
            const std::vector<std::int64_t>& ids = script->imageKeyFrames;
            // Five steps and the final output. The length is asserted because ids[5] is read
            // below.
            ASSERT_EQ(ids.size(), 6u) << c.name;
            for (std::size_t i = 1; i < 5; ++i)
                EXPECT_GT(ids[i], ids[i - 1]) << c.name;
            EXPECT_EQ(ids[5], ids[1]) << c.name;
        }
    }
}

TEST(SyncSlam, ShutDownRunsFinalPassesRemovesTheNewestSavesEmitsAndWritesTheDebugMap) {
    test_support::TempDir dir;
    const SyntheticLoop loop(walk());
    auto script = std::make_shared<Script>();
    slam::SyncSlamParts parts;
    parts.bundleAdjuster = [script](const odometry::Parameters&) {
        return std::make_unique<step_test::RecordingBundleAdjuster>(script);
    };
    odometry::Parameters p = SyntheticLoop::parameters();
    p.slam.finalPasses = true;
    p.slam.finalPassCount = 2;
    p.slam.mapSavePath = dir.file("map.bin");
    p.slam.debugMapJsonPath = dir.file("debug.jsonl");
    // Declared before the inner scope, since the step sends its last output from its destructor
    // and the sink must still exist then.
    step_test::RecordingSink sink(script);
    std::size_t keyFrames = 0;
    {
        auto step = makeStep(p, loop, &sink, std::move(parts));
        run(*step, loop, 0, 8);
        keyFrames = slam::syncSlamMap(*step).keyFrameCount();
        // Neither local adjustment nor an interval is configured, so no adjustment has run yet.
        // Everything in the list below is thus the work of the shut-down.
        EXPECT_TRUE(script->events.empty());
    }
    // Three key frames are removed, so at least four are needed for one to remain and for the
    // subtractions below to make sense.
    ASSERT_GE(keyFrames, 4u);
    // Two passes as configured, and the output after them, so that the sink receives the adjusted
    // map.
    EXPECT_EQ(script->events, (std::vector<std::string>{"global", "global", "final output"}));
    auto saved = slam::createMap();
    slam::loadMap(*saved, p.slam.mapSavePath, false);
    // The saved map, the final output and the debug file with its one line per key frame must
    // agree: eight key frames, for example, leave five in each.
    EXPECT_EQ(saved->keyFrameCount(), keyFrames - 3);
    EXPECT_EQ(script->outputKeyFrames, (std::vector<std::size_t>{keyFrames - 3}));
    EXPECT_EQ(test_support::readLines(p.slam.debugMapJsonPath).size(), keyFrames - 3);
}

TEST(SyncSlam, AFailingSaveIsReportedAndTheDebugMapStillWritten) {
    test_support::TempDir dir;
    const SyntheticLoop loop(walk());
    odometry::Parameters p = SyntheticLoop::parameters();
    // The folder "missing" is not created, so opening the file fails at the shut-down and not
    // earlier.
    p.slam.mapSavePath = dir.file("missing/map.bin");
    p.slam.debugMapJsonPath = dir.file("debug.jsonl");
    auto step = makeStep(p, loop);
    run(*step, loop, 0, 6);
    testing::internal::CaptureStderr();
    // Destroys the step by hand so that the shut-down runs while stderr is captured.
    step.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the failed save must be the only thing reported.
    EXPECT_EQ(err, "Tavirel ERROR: failed to open " + p.slam.mapSavePath + " for writing\n");
    EXPECT_FALSE(test_support::readLines(p.slam.debugMapJsonPath).empty());
}

}  // namespace
