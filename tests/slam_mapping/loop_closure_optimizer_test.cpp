// The loop-closure optimiser on chains of key frames that come back to a
// field of points: the loop path, its checks (path length, tilt, odometry
// links, landmarks), the corrected map and the merged points.

#include <gtest/gtest.h>

#include "slam/map_points/deduplicator.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

// Id bases for the two visits: world point i is 1000 + i for key frame 1 and 5000 + i for the
// candidate. With 300 world points the two ranges cannot meet.
constexpr int kOld = 1000, kOwn = 5000;

// One loop to close: build fills the map and the matches, then close runs the optimiser and leaves
// its findings in `stats`. The optimiser is made from `parameters` inside close, so a test may
// change them up to that call, while the deduplicator is already created in the constructor.
struct Loop {
    odometry::Parameters parameters;
    World world = makeWorld(300, 9);
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::vector<util::SE3> truth;  // of key frame k at k − 1
    std::vector<cv::DMatch> matches;
    slam::DebugPublisher::CurrentLoopClosureStats stats;

    Loop() {
        addPinholeCamera(*map);
        deduplicator = slam::createDeduplicator(parameters.slam);
    }

    // Key frames 1 … n (the last the candidate) along x, each believed off
    // its truth by `drift` × its share of the chain; links from the
    // believed poses. Key frame 1 and the candidate see the same 60 points.
    void build(int n, const Eigen::Vector3d& drift, double turnDegrees = 0) {
        for (int k = 1; k <= n; ++k) {
            // Runs from 0 at key frame 1 to 1 at the candidate, so n must be at least 2. With n =
            // 5 and a drift of 0.3 m, key frame 3 has a share of 0.5 and is 0.15 m off.
            const double share = static_cast<double>(k - 1) / (n - 1);
            const util::SE3 t = lookingForward(Eigen::Vector3d(0.05 * (k - 1), 0, 0));
            truth.push_back(t);
            const util::SE3 believed(
                t.translation + share * drift,
                t.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(share * turnDegrees * M_PI / 180,
                                                                  Eigen::Vector3d::UnitY())));
            const double time = 20.0 * share;
            if (k < n)
                addKeyFrame(*map, k, time, believed, k - 1);
            else
                addCandidate(*map, k, time, believed, k - 1);
        }
        const std::vector<int> seen = range(0, 60);
        observe(*map, 1, truth.front(), world, seen, {kOld, true});
        // The candidate's own points where its believed pose puts them.
        slam::KeyFrame& c = candidate();
        // Takes a true point to where the believed pose would see it at the same pixel. The
        // candidate and its points then agree with each other, and only their place relative to
        // key frame 1 is wrong, as after real drift.
        const util::SE3 error = util::SE3::compose(c.pose, util::SE3::inverse(truth.back()));
        for (const int i : seen) {
            if (observe(*map, c.id, truth.back(), world, {i}, {kOwn, true}) == 0)
                continue;
            // observe creates the point at its true position, so the drifted one has to be written
            // afterwards.
            map->getMapPoint(kOwn + i).position =
                util::SE3::transformPoint(error, world.points[static_cast<std::size_t>(i)]);
            // A match needs the point to be seen from both ends. The query index is the
            // candidate's point, the train index the old one; the merge keeps the former.
            if (map->hasMapPoint(kOld + i))
                matches.emplace_back(kOwn + i, kOld + i, -1, 0.0f);
        }
    }

    slam::KeyFrame& candidate() { return *map->candidateKeyFrame(); }

    bool close(bool apply = true, const util::SE3* target = nullptr, int loopKeyFrame = 1) {
        auto optimizer = slam::createLoopClosureOptimizer(*deduplicator, parameters, nullptr);
        return optimizer->closeLoop(
            *map, candidate(), map->getKeyFrame(loopKeyFrame, false), target, matches, apply,
            static_cast<int>(parameters.slam.loopClosureMaxKeyFrameGap), stats);
    }
};

// The drift is 0.46 m long, so the candidate must end within 4.6 mm of its truth. Key frame 5
// carries 4/7 of it, about 0.26 m, and has to lose at least half.
TEST(LoopClosureOptimizer, SparseClosureCorrectsTheChainAndMergesThePoints) {
    Loop s;
    s.build(8, Eigen::Vector3d(0.4, -0.2, 0.1), 2.0);
    ASSERT_GE(s.matches.size(), 40u);
    const double before = (s.candidate().pose.translation - s.truth.back().translation).norm();
    const util::SE3 first = s.map->getKeyFrame(1, false).pose;
    const double middleBefore =
        (s.map->getKeyFrame(5, false).pose.translation - s.truth[4].translation).norm();
    ASSERT_TRUE(s.close());
    EXPECT_TRUE(s.stats.attempted);
    // The count includes both ends, the candidate and the loop key frame.
    EXPECT_EQ(s.stats.pathLength, 8);
    EXPECT_LT((s.candidate().pose.translation - s.truth.back().translation).norm(), 0.01 * before);
    EXPECT_LT(angleDegrees(s.candidate().pose.rotation, s.truth.back().rotation), 0.05);
    // The chain between follows; the loop key frame stays.
    EXPECT_LT((s.map->getKeyFrame(5, false).pose.translation - s.truth[4].translation).norm(),
              0.5 * middleBefore);
    EXPECT_EQ(s.map->getKeyFrame(1, false).pose.translation, first.translation);
    // The old points went into the candidate's, which moved with it and are
    // now seen from both ends of the loop.
    for (const cv::DMatch& m : s.matches) {
        EXPECT_FALSE(s.map->hasMapPoint(m.trainIdx));
        ASSERT_TRUE(s.map->hasMapPoint(m.queryIdx));
        // The merge must carry key frame 1's observation over to the surviving id, not just delete
        // the old point.
        EXPECT_TRUE(s.map->hasObservation(1, m.queryIdx));
        EXPECT_LT((s.map->getMapPoint(m.queryIdx).position -
                   s.world.points[static_cast<std::size_t>(m.queryIdx - kOwn)])
                      .norm(),
                  0.02);
    }
}

TEST(LoopClosureOptimizer, PathLengthDecidesWhetherTheClosureMayApply) {
    struct Case {
        int loopKeyFrame;
        bool apply;
        bool ok;
        int path;
    };
    // Candidate 5: back to 3 is a path of 3, to 4 of 2.
    for (const Case& c :
         {Case{3, true, true, 3}, Case{4, true, false, 2}, Case{4, false, true, 2}}) {
        Loop s;
        s.build(5, Eigen::Vector3d::Zero());
        // Without matches or drift, the outcome depends on the path length alone.
        s.matches.clear();
        const util::SE3 before = s.candidate().pose;
        EXPECT_EQ(s.close(c.apply, nullptr, c.loopKeyFrame), c.ok) << c.loopKeyFrame << c.apply;
        EXPECT_EQ(s.stats.pathLength, c.path);
        if (!c.apply) {
            // With `apply` false the closure is only tried out: it may report success, but the
            // candidate has to stay exactly where it was.
            EXPECT_EQ(s.candidate().pose.translation, before.translation);
        }
    }
    // No link to its predecessor: a path of 1 never closes.
    for (const bool apply : {true, false}) {
        Loop s;
        s.build(5, Eigen::Vector3d::Zero());
        s.map->removeOdometryLink(4, 5);
        EXPECT_FALSE(s.close(apply));
        EXPECT_EQ(s.stats.pathLength, 1);
    }
}

TEST(LoopClosureOptimizer, PathEndsAtAMissingLinkOrAnIdGap) {
    Loop s;
    s.build(7, Eigen::Vector3d::Zero());
    // The walk goes back from the candidate and still counts key frame 4, whose link to 3 is gone.
    // Four key frames are enough to apply the closure.
    s.map->removeOdometryLink(3, 4);
    EXPECT_TRUE(s.close());
    EXPECT_EQ(s.stats.pathLength, 4);  // 7, 6, 5, 4

    Loop g;
    g.parameters.slam.loopClosureMaxKeyFrameGap = 2;
    // Key frames 1, 2, 3, then the candidate numbered far ahead: 3 + 2 < 9.
    for (int k = 1; k <= 3; ++k)
        addKeyFrame(*g.map, k, k, lookingForward(Eigen::Vector3d(0.05 * k, 0, 0)), k - 1);
    addCandidate(*g.map, 9, 20, lookingForward(Eigen::Vector3d(0.2, 0, 0)), 3);
    // Not applied, because a path of 2 would be refused otherwise. Key frame 3 is still counted
    // although the step to it is wider than the gap; the walk ends there.
    EXPECT_TRUE(g.close(false, nullptr, 1));
    EXPECT_EQ(g.stats.pathLength, 2);  // 9, 3
}

TEST(LoopClosureOptimizer, DetachedPathFailsWithoutChangingTheMap) {
    Loop s;
    s.build(5, Eigen::Vector3d(0.3, 0, 0));
    // An old key frame the chain never reaches.
    addKeyFrame(*s.map, 100, 0, s.truth[0], 0);
    const util::SE3 before = s.candidate().pose;
    const std::size_t points = s.map->mapPointCount();
    testing::internal::CaptureStderr();
    // Starts as true so that a throw, which would leave it unassigned, also fails the check
    // further down.
    bool ok = true;
    EXPECT_NO_THROW(ok = s.close(true, nullptr, 100));
    // Reading the captured text also ends the capture. The whole output is compared, so an
    // additional or reworded warning fails the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Sparse: detached loop closure\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.candidate().pose.translation, before.translation);
    EXPECT_EQ(s.map->mapPointCount(), points);
}

TEST(LoopClosureOptimizer, TiltChangeAboveTheLimitIsRejected) {
    for (const double degrees : {2.9, 3.1}) {
        Loop s;
        s.parameters.slam.gravityPriorSigma = 0;
        s.build(5, Eigen::Vector3d::Zero());
        slam::KeyFrame& c = s.candidate();
        // Only the odometry pose is turned; the map pose keeps its rotation, so the tilt between
        // the two is the angle itself, just below or just above the limit of 3 degrees.
        c.vioPose.rotation =
            c.vioPose.rotation *
            Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitX()));
        EXPECT_EQ(s.close(), degrees < 3) << degrees;
        // The tilt is reported for the rejected closure too.
        EXPECT_NEAR(s.stats.largestTiltChangeDegrees, degrees, 0.02);
    }
}

TEST(LoopClosureOptimizer, InconsistentOdometryLinksAndMissingLandmarksAreRejected) {
    // The links store the drifted relative poses, 0.15 m too long each, while the matches ask for
    // the true place. Light links give way and the closure stands; heavy ones count the same
    // disagreement as too large, and it is refused.
    for (const float weight : {1e-3f, 1e6f}) {
        Loop s;
        s.build(3, Eigen::Vector3d(0.3, 0, 0));
        for (const auto& link : {std::make_pair(1, 2), std::make_pair(2, 3)}) {
            slam::OdometryLink& l = s.map->getOdometryLink(link.first, link.second);
            // Writes the same relative pose back, so only the weights change.
            l.setRelativePose(l.relativePose(), linkStatistics(weight, weight));
        }
        EXPECT_EQ(s.close(), weight < 1) << weight;
        EXPECT_EQ(s.stats.odometryLinksInvalid, weight > 1);
    }
    for (const bool landmarks : {false, true}) {
        Loop s;
        // With landmarks required, a map that holds none must refuse the closure and leave the
        // candidate in place, even though the same loop closes without the requirement.
        s.parameters.slam.useLandmarks = landmarks;
        s.build(4, Eigen::Vector3d(0.2, 0, 0));
        const util::SE3 before = s.candidate().pose;
        EXPECT_EQ(s.close(), !landmarks);
        if (landmarks) {
            EXPECT_EQ(s.candidate().pose.translation, before.translation);
        }
    }
}

TEST(LoopClosureOptimizer, TargetPoseHoldsTheCandidate) {
    Loop s;
    s.build(6, Eigen::Vector3d(0.3, 0.1, 0));
    const util::SE3 target = s.truth.back();
    // Key frame 4 of 6 carries 3/5 of a drift of 0.32 m, about 0.19 m, and must end below half of
    // that.
    const double middleBefore =
        (s.map->getKeyFrame(4, false).pose.translation - s.truth[3].translation).norm();
    ASSERT_TRUE(s.close(true, &target));
    // Exact equality, since a given target is held fixed and not merely approached; the rest of
    // the chain has to adapt to it.
    EXPECT_EQ(s.candidate().pose.translation, target.translation);
    EXPECT_LT((s.map->getKeyFrame(4, false).pose.translation - s.truth[3].translation).norm(),
              0.5 * middleBefore);
}

}  // namespace
