// The key-frame creator: candidates chained to the newest key frame by the
// odometry's pose trail (statistics summed over the trail entries between
// them), the warning and the unchained candidate when that key frame is not
// in the trail, markers, the odometry correction, key-frame numbering, and
// the input's tracks placed as map points at their depth.

#include <gtest/gtest.h>

#include "slam/mapping/key_frame_creator.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/support/expect_error.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"

namespace {

// Camera-to-world odometry pose of frame n: a walk along x with a slow turn.
util::SE3 odometryPose(int n) {
    return util::SE3(Eigen::Vector3d(0.1 * n, 0.02 * n, 1.5),
                     Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * n, Eigen::Vector3d::UnitZ())));
}

struct Harness {
    odometry::Parameters parameters;
    std::unique_ptr<sim_tracks::SimulatedFrameSets> sets;
    std::unique_ptr<slam::Map> map = slam::createMap();
    int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;

    explicit Harness(bool fixedMap = false) {
        parameters.slam.maxOrbFeatures = 0;  // no key points of its own
        parameters.slam.fixedMap = fixedMap;
        sets = std::make_unique<sim_tracks::SimulatedFrameSets>(
            sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480), 0.1));
        creator =
            slam::createKeyFrameCreator(nextMapPointId, *sets->make(0, 0.0), parameters, nullptr);
    }

    // The input of frame `n` whose trail holds the listed frames, newest
    // first; the statistics of entry j are all j + 1.
    slam::Slam::Input input(int n, const std::vector<int>& trail) {
        slam::Slam::Input in;
        in.frameSet = sets->make(n, 0.05 * n);
        in.frameNumber = n;
        for (std::size_t j = 0; j < trail.size(); ++j) {
            slam::SlamPoseTrailEntry e;
            e.cameraPose = util::SE3::matrix(util::SE3::inverse(odometryPose(trail[j])));
            e.uncertainty.setConstant(static_cast<double>(j + 1));
            e.frameNumber = trail[j];
            e.time = 0.05 * trail[j];
            in.poseTrail.push_back(e);
        }
        return in;
    }

    slam::KeyFrame& step(const slam::Slam::Input& in, bool skipLink = false) {
        creator->createKeyFrame(*map, in, skipLink);
        slam::KeyFrame& k = map->commitCandidateKeyFrame();
        creator->resetPendingOdometryLink();
        return k;
    }
};

void expectPose(const util::SE3& a, const util::SE3& b, double tolerance = 1e-9) {
    EXPECT_NEAR((a.translation - b.translation).norm(), 0.0, tolerance);
    EXPECT_NEAR(a.rotation.angularDistance(b.rotation), 0.0, tolerance);
}

TEST(KeyFrameCreator, FirstCandidateTakesTheOdometryPoseWithoutLink) {
    Harness h;
    h.creator->createKeyFrame(*h.map, h.input(10, {10, 9, 8}), false);
    const slam::KeyFrame* k = h.map->candidateKeyFrame();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, 1);
    EXPECT_EQ(k->frameNumber, 10);
    EXPECT_DOUBLE_EQ(k->time, 0.5);
    EXPECT_EQ(k->previous, nullptr);
    expectPose(k->pose, odometryPose(10));
    expectPose(k->vioPose, odometryPose(10));
    EXPECT_TRUE(h.map->odometryLinks().empty());
    // Both cameras, the second placed relative to the first.
    ASSERT_EQ(h.map->cameraCount(), 2u);
    EXPECT_NEAR(h.map->getCamera(0).pose.translation.norm(), 0.0, 1e-12);
    EXPECT_NEAR(h.map->getCamera(1).pose.translation.norm(), 0.1, 1e-3);
    EXPECT_TRUE(h.map->hasKeyFrameMotion(1));
}

// Where the previous key frame sits in the trail decides which entries'
// statistics the link sums: entry 0 alone at index 0 or 1, entries
// 0 … i − 1 at index i.
TEST(KeyFrameCreator, LinkStatisticsSumTheTrailUpToThePreviousKeyFrame) {
    struct Case {
        std::vector<int> trail;  // of the second input, frame 12
        float expected;          // each statistic
    };
    for (const Case& c : {Case{{10, 9}, 1.0f}, Case{{12, 10, 9}, 1.0f}, Case{{12, 11, 10, 9}, 3.0f},
                          Case{{12, 11, 105, 10}, 6.0f}}) {
        Harness h;
        const slam::KeyFrame& first = h.step(h.input(10, {10, 9, 8}));
        const util::SE3 firstPose = first.pose;
        slam::Slam::Input second = h.input(12, c.trail);
        h.creator->createKeyFrame(*h.map, second, false);
        const slam::KeyFrame& k = *h.map->candidateKeyFrame();
        ASSERT_TRUE(h.map->hasOdometryLink(1, 2)) << c.trail.size();
        ASSERT_EQ(k.previous, &h.map->getKeyFrame(1, false));
        const slam::OdometryLink& link = h.map->getOdometryLink(1, 2);
        EXPECT_EQ(link.kind(), slam::OdometryLink::kRelativePose);
        for (float s : link.statistics())
            EXPECT_FLOAT_EQ(s, c.expected) << c.trail.size();
        // inverse(newest) ∘ previous, and the candidate placed by it.
        const util::SE3 newest =
            util::SE3::inverse(util::SE3::fromMatrix(second.poseTrail[0].cameraPose));
        expectPose(link.relativePose(),
                   util::SE3::compose(util::SE3::inverse(newest), odometryPose(10)), 1e-9);
        expectPose(k.pose, util::SE3::compose(firstPose, util::SE3::inverse(link.relativePose())),
                   1e-12);
    }
}

TEST(KeyFrameCreator, MissingPreviousKeyFrameWarnsAndLeavesTheCandidateUnchained) {
    Harness h;
    h.step(h.input(10, {10, 9}));
    testing::internal::CaptureStderr();
    h.creator->createKeyFrame(*h.map, h.input(20, {20, 19, 18}), false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Tavirel WARN: missing key frame in pose trail, skipping VIO constraint\n");
    EXPECT_FALSE(h.map->hasOdometryLink(1, 2));
    expectPose(h.map->candidateKeyFrame()->pose, odometryPose(20));
    // Skipping the link on purpose says nothing.
    h.map->commitCandidateKeyFrame();
    testing::internal::CaptureStderr();
    h.creator->createKeyFrame(*h.map, h.input(30, {30}), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(h.map->candidateKeyFrame()->previous, nullptr);
}

TEST(KeyFrameCreator, MarkerSampleOnlyOutsideFixedMapMode) {
    for (const bool fixedMap : {false, true}) {
        Harness h(fixedMap);
        h.creator->createKeyFrame(*h.map, h.input(3, {3}), false);
        const int markers =
            h.map->findKeyFramePoseSample(1, slam::KeyFramePoseSample::kSlamSideMarker) != nullptr;
        EXPECT_EQ(markers, fixedMap ? 0 : 1);
    }
}

TEST(KeyFrameCreator, CorrectionJumpsOnResetAndMovesOnePercentOtherwise) {
    // The map says the key frame of frame 10 is 2 m further along y and
    // turned 20° more than the odometry thinks.
    const util::SE3 mapPose = util::SE3::compose(
        util::SE3(Eigen::Vector3d(0, 2, 0),
                  Eigen::Quaterniond(Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitZ()))),
        odometryPose(10));
    for (const bool reset : {true, false}) {
        Harness h;
        h.step(h.input(10, {10}));
        h.creator->updateOdometryCorrection(mapPose, reset);
        const util::SE3 c = h.creator->odometryCorrection();
        const double yaw = 2 * std::atan2(c.rotation.z(), c.rotation.w()) * 180 / M_PI;
        if (reset) {
            // The odometry pose of the newest candidate lands on its map pose.
            expectPose(util::SE3::compose(c, odometryPose(10)), mapPose, 1e-9);
        } else {
            EXPECT_NEAR(yaw, 0.2, 1e-6);  // the smoothing is a float
            const util::SE3 full =
                util::SE3::compose(mapPose, util::SE3::inverse(odometryPose(10)));
            EXPECT_NEAR((c.translation - 0.01 * full.translation).norm(), 0.0, 1e-7);
        }
        // An unchained candidate starts from the corrected odometry pose.
        h.creator->createKeyFrame(*h.map, h.input(11, {11}), true);
        expectPose(h.map->candidateKeyFrame()->vioPose, util::SE3::compose(c, odometryPose(11)),
                   1e-12);
    }
}

TEST(KeyFrameCreator, NextKeyFrameIdMustBePositiveAndNotDecrease) {
    Harness h;
    EXPECT_EQ(test_support::messageOf([&] { h.creator->setNextKeyFrameId(0); }),
              "Tavirel error: x:113");
    h.step(h.input(1, {1}));
    EXPECT_EQ(test_support::messageOf([&] { h.creator->setNextKeyFrameId(1); }),
              "Tavirel error: x:114");
    h.creator->setNextKeyFrameId(2);
    h.creator->setNextKeyFrameId(7);
    h.creator->createKeyFrame(*h.map, h.input(2, {2, 1}), false);
    EXPECT_EQ(h.map->candidateKeyFrame()->id, 7);
}

TEST(KeyFrameCreator, TracksBecomeMapPointsAtTheirDepthWithDescriptors) {
    Harness h;
    slam::Slam::Input in = h.input(5, {5});
    tracker::FrameSet::FrameList frames;
    in.frameSet->getTrackerFrames(frames);
    const util::SE3 cameraToWorld = odometryPose(5);
    // Three tracks: two with depth (one seen by both cameras), one without;
    // a fourth repeats the first track's id.
    const std::vector<std::array<float, 3>> rows = {
        {100, 120, 3.0f}, {400, 300, 5.0f}, {320, 240, -1.0f}, {200, 200, 4.0f}};
    const std::vector<int> ids = {11, 12, 13, 11};
    slam::DescriptorStore& store = in.trackerOutput.observations;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        tracker::Feature f;
        f.id = ids[i];
        f.cameraIndex = {0, 1};
        f.status = {tracker::kStatusTracked,
                    i == 1 ? tracker::kStatusTracked : tracker::kStatusNone};
        f.point[0] = {rows[i][0], rows[i][1]};
        f.point[1] = {rows[i][0] - 10, rows[i][1]};
        f.stereoDistance = rows[i][2];
        in.trackerOutput.tracks.push_back(f);
        std::array<slam::DescriptorStore::Entry, 2> e;
        const mapping_test::Descriptor d = mapping_test::makeWorld(1, 10 + i).descriptors[0];
        e[0].present = true;
        e[0].keyPoint.size = 2.0f;
        e[0].descriptor = d.data();
        store.appendObservation(e, d.size());
    }
    h.creator->createKeyFrame(*h.map, in, false);
    const slam::Map& map = *h.map;
    // Tracks without depth name an id but make no point; the repeated track
    // is dropped.
    ASSERT_EQ(map.mapPointCount(), 2u);
    ASSERT_EQ(map.observedMapPointIds(1).size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const int id = map.observedMapPointIds(1)[i];
        Eigen::Vector3d ray;
        ASSERT_TRUE(frames[0]->camera->pixelToRay(Eigen::Vector2d(rows[i][0], rows[i][1]), ray));
        const Eigen::Vector3d expected =
            util::SE3::transformPoint(cameraToWorld, ray * static_cast<double>(rows[i][2]));
        EXPECT_NEAR((map.getMapPoint(id).position - expected).norm(), 0.0, 1e-6);
        EXPECT_EQ(h.creator->trackIdOfMapPoint(id), ids[i]);
        const slam::MapPointObservation& o = map.getObservation(1, id);
        EXPECT_EQ(o.useDepth, i == 1);  // both views with depth
        ASSERT_EQ(map.mapPointDescriptors(id).size(), 1u);
        const slam::DescriptorObservationView v = map.mapPointDescriptors(id)[0];
        EXPECT_NEAR((v.keyPoint().direction.cast<double>() -
                     (expected - cameraToWorld.translation).normalized())
                        .norm(),
                    0.0, 1e-6);
        EXPECT_NEAR(v.keyPoint().logScale,
                    std::log(rows[i][2] / (frames[0]->camera->getFocalLength() * 2.0)), 1e-5);
    }
    EXPECT_EQ(h.creator->trackIdOfMapPoint(12345), -1);
    for (const int id : map.observedMapPointIds(1))
        EXPECT_TRUE(h.creator->isNewMapPoint(id)) << id;
    // The next key frame finds the track's point again; it is not new there.
    h.map->commitCandidateKeyFrame();
    h.creator->resetPendingOdometryLink();
    slam::Slam::Input next = h.input(6, {6, 5});
    next.trackerOutput.tracks = {in.trackerOutput.tracks[0]};
    h.creator->createKeyFrame(*h.map, next, false);
    ASSERT_EQ(map.observedMapPointIds(2).size(), 1u);
    EXPECT_EQ(map.observedMapPointIds(2)[0], map.observedMapPointIds(1)[0]);
    for (const int id : map.observedMapPointIds(1))
        EXPECT_FALSE(h.creator->isNewMapPoint(id)) << id;
}

}  // namespace
