// The landmark localizer (failure counting, map reset, the alignment that
// stands only with an accepted optimisation) and the single-shot localizer
// (the candidate moved to the recognised pose, its own points placed again).

#include <gtest/gtest.h>

#include "slam/mapping/localizers.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

// Lets a test decide whether the optimisation is accepted: optimizeWithLandmarks answers `succeed`
// and leaves the map as it got it, so a pose that differs afterwards was moved by the localizer
// itself. `calls` counts these landmark optimisations only; closeLoop refuses without counting.
class ScriptedOptimizer : public slam::LoopClosureOptimizer {
public:
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&,
                               slam::DebugPublisher::CurrentLoopClosureStats& stats) override {
        ++calls;
        stats.attempted = true;
        return succeed;
    }
    bool closeLoop(slam::Map&, slam::KeyFrame&, const slam::KeyFrame&, const util::SE3*,
                   const std::vector<cv::DMatch>&, bool, int,
                   slam::DebugPublisher::CurrentLoopClosureStats&) override {
        return false;
    }
    bool succeed = false;
    int calls = 0;
};

// Hands `answer` to a caller that matches against all map points, so a test sets it before each
// localize. The search outside the local map leaves its result untouched.
class ScriptedReRecognition : public slam::ReRecognition {
public:
    void matchMapPointsOutsideLocalMap(const slam::Map&, const slam::KeyFrame&, const slam::Camera&,
                                       bool, bool, Result&) override {}
    void matchAllMapPoints(const slam::Map&, const slam::KeyFrame&, const slam::Camera&,
                           Result& result) override {
        result = answer;
    }
    bool isDebugEnabled() const override { return false; }
    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }
    void setLoadedKeyFrames(int) override {}
    bool containsMapPoint(int) const override { return false; }
    Result answer;
};

// A map of three key frames and a candidate that all see landmark 7 (the
// candidate only when asked), which sits at `landmarkPose`.
struct LandmarkScene {
    std::unique_ptr<slam::Map> map = slam::createMap();
    // About 5 m from the key frames, which stand at x = 0.1 to 0.4, so an alignment shows as a
    // move of metres.
    util::SE3 landmarkPose{Eigen::Vector3d(5, 1, 0), Eigen::Quaterniond::Identity()};

    explicit LandmarkScene(bool candidateSees = true) {
        addPinholeCamera(*map);
        const World w = makeWorld(20, 2);
        for (int k = 1; k <= 3; ++k) {
            addKeyFrame(*map, k, k, lookingForward(Eigen::Vector3d(0.1 * k, 0, 0)), k - 1);
            // The key frame observes from the very pose the map holds for it, and id base 0 makes
            // the three share map points 0-9, so poses and points agree before the landmark comes
            // in.
            observe(*map, k, map->getKeyFrame(k, false).pose, w, range(0, 10), {0, true});
        }
        map->addLandmark(7).pose = landmarkPose;
        addCandidate(*map, 4, 4, lookingForward(Eigen::Vector3d(0.4, 0, 0)), 3);
        // Key frame 4 is the candidate, so it has to be created before this loop. Skipping it
        // leaves a landmark that only the older key frames see.
        for (int k = 1; k <= 4; ++k) {
            if (k == 4 && !candidateSees)
                continue;
            slam::LandmarkObservation& o = map->addLandmarkObservation(k, 7, 0);
            o.landmarkId = 7;
            o.cameraId = 0;
            o.valid = true;
            // Camera 2 m behind the marker.
            o.pose = util::SE3(Eigen::Vector3d(0, 0, -2), Eigen::Quaterniond::Identity());
        }
    }
};

// Without a landmark in the candidate there is nothing to align with, so localize has to give up
// before it reaches the optimiser. Twenty such attempts neither call it nor lead to a reset
// request.
TEST(LandmarkLocalizer, CandidateWithoutLandmarkObservationFailsUncounted) {
    LandmarkScene s(false);
    odometry::Parameters p;
    ScriptedOptimizer optimizer;
    auto localizer = slam::createLandmarkLocalizer(p.slam, optimizer);
    slam::ReRecognition::Result result;
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(localizer->localize(*s.map, result));
    EXPECT_EQ(optimizer.calls, 0);
    EXPECT_FALSE(localizer->shouldResetMap(*s.map));
}

// Nine failures stay below the limit of 10 and the tenth raises the request. The second round
// needs ten failures again, which shows that the count starts over. With a limit of 0 the same
// failures raise no request.
TEST(LandmarkLocalizer, ResetAfterTheConfiguredFailuresOnceThenCountsAgain) {
    for (const unsigned limit : {10u, 0u}) {
        LandmarkScene s;
        odometry::Parameters p;
        p.slam.landmarkMapResetFailures = limit;
        ScriptedOptimizer optimizer;
        auto localizer = slam::createLandmarkLocalizer(p.slam, optimizer);
        slam::ReRecognition::Result result;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 9; ++i) {
                EXPECT_FALSE(localizer->localize(*s.map, result));
                // Asking after each failure is part of the check: a query below the limit must not
                // clear the count, or the tenth failure would not raise the request.
                EXPECT_FALSE(localizer->shouldResetMap(*s.map));
            }
            EXPECT_FALSE(localizer->localize(*s.map, result));
            EXPECT_EQ(localizer->shouldResetMap(*s.map), limit == 10) << round;
            // The query above used up the request, so asking again without another failure says
            // no.
            EXPECT_FALSE(localizer->shouldResetMap(*s.map));
        }
        EXPECT_FALSE(localizer->isLocalized());
    }
}

TEST(LandmarkLocalizer, AlignmentMovesKeyFramesAndPointsOnlyWhenAccepted) {
    for (const bool accept : {false, true}) {
        LandmarkScene s;
        odometry::Parameters p;
        ScriptedOptimizer optimizer;
        optimizer.succeed = accept;
        auto localizer = slam::createLandmarkLocalizer(p.slam, optimizer);
        // This pose and the point below are copies taken beforehand, because localize changes the
        // map in place.
        const util::SE3 keyFrame1 = s.map->getKeyFrame(1, false).pose;
        const Eigen::Vector3d point = s.map->getMapPoint(s.map->observedMapPointIds(1)[0]).position;
        slam::ReRecognition::Result result;
        EXPECT_EQ(localizer->localize(*s.map, result), accept);
        EXPECT_EQ(localizer->isLocalized(), accept);
        // Marker to world times camera to marker: without rotation, (5, 1, 0) + (0, 0, -2) puts
        // the camera at (5, 1, -2).
        const util::SE3 expected =
            util::SE3::compose(s.landmarkPose, s.map->getLandmarkObservation(4, 7, 0).pose);
        const slam::KeyFrame& c = *s.map->candidateKeyFrame();
        // The candidate's camera lands where the marker says; everything
        // else moves by the same transform.
        const util::SE3 t = util::SE3::compose(
            expected, util::SE3::inverse(lookingForward(Eigen::Vector3d(0.4, 0, 0))));
        if (accept) {
            EXPECT_NEAR((c.pose.translation - expected.translation).norm(), 0.0, 1e-9);
            // The candidate goes from (0.4, 0, 0) to (5, 1, -2), a shift of (4.6, 1, -2), which
            // takes key frame 1 from (0.1, 0, 0) to (4.7, 1, -2). The scripted optimiser adds no
            // correction, hence the tight tolerance.
            EXPECT_NEAR((s.map->getKeyFrame(1, false).pose.translation -
                         util::SE3::compose(t, keyFrame1).translation)
                            .norm(),
                        0.0, 1e-9);
            EXPECT_NEAR((s.map->getMapPoint(s.map->observedMapPointIds(1)[0]).position -
                         util::SE3::transformPoint(t, point))
                            .norm(),
                        0.0, 1e-9);
        } else {
            // Compared without a tolerance: a refused alignment has to leave the very same
            // numbers, not values moved there and back with rounding.
            EXPECT_EQ(s.map->getKeyFrame(1, false).pose.translation, keyFrame1.translation);
            EXPECT_EQ(s.map->getMapPoint(s.map->observedMapPointIds(1)[0]).position, point);
            EXPECT_EQ(c.pose.translation, Eigen::Vector3d(0.4, 0, 0));
        }
    }
}

TEST(SingleShotLocalizer, MovesTheCandidateAndPlacesItsOwnPointsAgain) {
    auto map = slam::createMap();
    addPinholeCamera(*map);
    const World w = makeWorld(20, 3);
    addKeyFrame(*map, 1, 0, lookingForward(Eigen::Vector3d::Zero()), 0);
    addCandidate(*map, 2, 10, lookingForward(Eigen::Vector3d(1, 0, 0)), 0);
    // Points 0-4 seen by both, 5-9 by the candidate alone (with depth).
    observe(*map, 1, map->getKeyFrame(1, false).pose, w, range(0, 5), {0, true});
    // Points 5-9 exist only if the candidate sees them. From x = 1 a point at x = -2.5, z = 4
    // falls 350 pixels left of the centre, beyond the 320 of the half image, so another seed may
    // leave ids missing.
    observe(*map, 2, lookingForward(Eigen::Vector3d(1, 0, 0)), w, range(0, 10), {0, true, true});
    // With the candidate's samples cleared, the one looked up after localize must have been added
    // by it.
    map->removeKeyFramePoseSamples(2);
    ScriptedReRecognition reRecognition;
    reRecognition.answer.matches = {cv::DMatch(5, 0, -1, 0)};
    reRecognition.answer.pose = lookingForward(Eigen::Vector3d(0, 0.5, 0), 3);
    auto localizer = slam::createLocalizer(reRecognition);
    std::vector<Eigen::Vector3d> before;
    for (int i = 0; i < 10; ++i)
        before.push_back(map->getMapPoint(i).position);
    slam::ReRecognition::Result result;
    ASSERT_TRUE(localizer->localize(*map, map->getCamera(0), result));
    const slam::KeyFrame& c = *map->candidateKeyFrame();
    EXPECT_EQ(c.pose.translation, reRecognition.answer.pose.translation);
    EXPECT_EQ(c.vioPose.translation, reRecognition.answer.pose.translation);
    EXPECT_NE(map->findKeyFramePoseSample(2, slam::KeyFramePoseSample::kSlamSideMarker), nullptr);
    for (int i = 0; i < 10; ++i) {
        // Points 0-4 must stay although the candidate has depth for them too, because key frame 1
        // also holds them. For the others the expected place is the measured depth cast from the
        // new pose.
        Eigen::Vector3d expected = before[static_cast<std::size_t>(i)];
        if (i >= 5) {
            ASSERT_TRUE(map->getObservation(2, i).pointFromDepth(c.pose, *map, expected));
        }
        EXPECT_NEAR((map->getMapPoint(i).position - expected).norm(), 0.0, 1e-9) << i;
    }
    // Nothing recognised: nothing changes.
    reRecognition.answer = slam::ReRecognition::Result();
    EXPECT_FALSE(localizer->localize(*map, map->getCamera(0), result));
}

}  // namespace
