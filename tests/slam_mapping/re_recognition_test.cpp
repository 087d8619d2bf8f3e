// Re-recognition and its loop-closure RANSAC on a revisited field of
// points: where each attempt stops (the debug publisher's stage codes), the
// match counts at the thresholds, the key-frame vote, and the geometric
// check's inliers.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "slam/mapping/loop_closure_ransac.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"
#include "tests/support/recording_debug_publisher.hpp"

namespace {

using namespace mapping_test;

// Runs re-recognition and its RANSAC on small scenes in which the number of shared points decides
// how far an attempt gets. Revisit holds the map, one old and one query pose, and the world points
// visible from both; each test adds old key frames first, then the query, and reads the result and
// the stage codes collected by the publisher. World point i is map point kOld + i for the old side
// and kOwn + i for the query, so a correct match is one whose two ids agree after subtracting
// their bases.
constexpr int kOld = 1000, kOwn = 5000;

struct Revisit {
    odometry::Parameters parameters;
    World world = makeWorld(400, 7);
    std::unique_ptr<slam::Map> map = slam::createMap();
    util::SE3 oldPose = lookingForward(Eigen::Vector3d::Zero());
    util::SE3 queryPose = lookingForward(Eigen::Vector3d(0.15, 0.02, 0), 2);
    std::vector<int> both;  // world points both poses see
    test_support::RecordingDebugPublisher publisher;

    // Only points that project from both poses are kept, so a slice of n indices is meant to give
    // n observations on either side. The threshold tests depend on such exact counts.
    Revisit() {
        addPinholeCamera(*map);
        for (int i = 0; i < static_cast<int>(world.points.size()); ++i) {
            Eigen::Vector2f a, b;
            double d;
            if (project(*map, oldPose, world.points[i], a, d) &&
                project(*map, queryPose, world.points[i], b, d))
                both.push_back(i);
        }
        // The furthest slice any test takes is points(200, 40), which needs 240 entries.
        EXPECT_GE(both.size(), 240u);
    }

    // Returns world indices, not positions in the list. Slices that do not overlap name different
    // world points, which is how tests add points only one side sees. There is no range check:
    // first + count must not exceed both.size().
    std::vector<int> points(int first, int count) const {
        return std::vector<int>(both.begin() + first, both.begin() + first + count);
    }

    // Links to key frame id - 1 if the map has it, otherwise passes 0. Calls with the same idBase
    // observe the same map points, so several old key frames can share them.
    void oldKeyFrame(int id, double time, const std::vector<int>& indices, int idBase = kOld) {
        addKeyFrame(*map, id, time, oldPose,
                    id > 1 && map->findKeyFrame(id - 1, false) ? id - 1 : 0);
        observe(*map, id, oldPose, world, indices, {idBase, true});
    }

    // The query key frame (id 50, 20 s), believed at `believed`.
    slam::KeyFrame& query(const std::vector<int>& indices, const util::SE3* believed = nullptr,
                          int id = 50, double time = 20, int idBase = kOwn) {
        slam::KeyFrame& k = addKeyFrame(*map, id, time, queryPose, 0);
        // The observations are made from the true pose, and only afterwards is the key frame's
        // pose replaced by the believed one. The key points thus show where the camera really was,
        // while the search starts from the wrong place.
        observe(*map, id, queryPose, world, indices, {idBase, true});
        if (believed != nullptr)
            k.pose = *believed;
        return k;
    }

    // Each call makes a new re-recognition object, but the publisher belongs to the scene and
    // keeps adding stages. A test that compares the complete list needs a fresh Revisit per
    // attempt.
    slam::ReRecognition::Result run(const slam::KeyFrame& k, bool prior, bool descriptors) {
        auto r = slam::createReRecognition(parameters, &publisher);
        slam::ReRecognition::Result result;
        r->matchMapPointsOutsideLocalMap(*map, k, map->getCamera(0), prior, descriptors, result);
        return result;
    }
};

TEST(ReRecognition, NoCandidatesWithinTheTimeGapOrInTheLocalMap) {
    {
        Revisit s;
        s.oldKeyFrame(1, 16.0, s.points(0, 80));  // 4 s before the query
        const auto result = s.run(s.query(s.points(0, 80)), false, true);
        EXPECT_EQ(result.keyFrame, nullptr);
        EXPECT_EQ(s.publisher.stages, std::vector<int>{1});
    }
    // At 50 shared points the old key frame belongs to the local map and leaves no candidates,
    // stage 1. At 49 its other 60 points are searched; they match nothing the query sees, so the
    // attempt ends at some later stage.
    for (const int shared : {49, 50}) {
        // The old key frame sees `shared` of the query's own points.
        Revisit s;
        s.oldKeyFrame(1, 0.0, s.points(100, 60));
        // Uses the query's id base, so these become the very map points the query observes next.
        // Equal world points under kOld would not count as shared.
        observe(*s.map, 1, s.oldPose, s.world, s.points(0, shared), {kOwn, true});
        s.run(s.query(s.points(0, 80)), false, true);
        ASSERT_FALSE(s.publisher.stages.empty());
        EXPECT_EQ(s.publisher.stages.back() == 1, shared == 50) << shared;
    }
}

TEST(ReRecognition, StopsAtTheStageOfTheFirstShortfall) {
    struct Case {
        int shared;
        bool prior;
        int displaced;  // old points moved off the place they are seen at
        unsigned minVotes;
        int stage;  // 0: success
    };
    // The cases sit on both sides of each limit. On the descriptor path 14 shared points fail the
    // first RANSAC and 15 pass it, but fall short in the reprojection search. With the prior, 74
    // fail that search and 75 succeed. Ten displaced points of 80 leave too few inliers, stage 4,
    // and 80 matches give 80 votes, enough for a minimum of 80 but not 81.
    for (const Case& c :
         {Case{14, false, 0, 10, 2}, Case{15, false, 0, 10, 3}, Case{74, true, 0, 10, 3},
          Case{75, true, 0, 10, 0}, Case{80, true, 10, 10, 4}, Case{80, true, 0, 81, 5},
          Case{80, true, 0, 80, 0}, Case{80, false, 0, 10, 0}}) {
        Revisit s;
        s.parameters.slam.reRecognitionMinKeyFrameVotes = c.minVotes;
        s.oldKeyFrame(1, 0.0, s.points(0, c.shared));
        // Points only one side sees.
        s.oldKeyFrame(2, 0.2, s.points(100, 40), 2000);
        // Comes after the old key frame has made its observations, so only the positions move;
        // descriptors and key points stay as they were. The points can still be matched but no
        // longer agree with the common pose.
        for (int i = 0; i < c.displaced; ++i)
            s.map->getMapPoint(kOld + s.both[static_cast<std::size_t>(i)]).position +=
                Eigen::Vector3d(0.12, 0, 0);
        std::vector<int> seen = s.points(0, c.shared);
        const std::vector<int> extra = s.points(200, 40);
        seen.insert(seen.end(), extra.begin(), extra.end());
        // Just one of the two paths is enabled per case, so a failure publishes a single stage and
        // the list can be compared as a whole.
        const auto result = s.run(s.query(seen), c.prior, !c.prior);
        const std::string label = std::to_string(c.shared) + (c.prior ? " prior" : " descriptors");
        if (c.stage == 0) {
            ASSERT_NE(result.keyFrame, nullptr) << label;
            EXPECT_EQ(result.keyFrame->id, 1) << label;
            EXPECT_EQ(result.matchedWithPriorPose, c.prior) << label;
            EXPECT_TRUE(s.publisher.stages.empty()) << label;
            // The exact count also shows that pairs found more than once, by descriptors and again
            // by reprojection, are reported once.
            EXPECT_EQ(result.matches.size(), static_cast<std::size_t>(c.shared)) << label;
            for (const cv::DMatch& m : result.matches)
                EXPECT_EQ(m.trainIdx - kOld, m.queryIdx - kOwn) << label;
        } else {
            EXPECT_EQ(result.keyFrame, nullptr) << label;
            EXPECT_TRUE(result.matches.empty()) << label;
            EXPECT_EQ(s.publisher.stages, std::vector<int>{c.stage}) << label;
        }
    }
}

TEST(ReRecognition, DescriptorPathFindsTheTruePoseOfADriftedKeyFrame) {
    Revisit s;
    s.oldKeyFrame(1, 0.0, s.points(0, 90));
    // The believed pose is off by about 0.4 in position and 0.05 rad, roughly 2.9 degrees, too far
    // for the reprojection search to collect enough matches.
    const util::SE3 believed(s.queryPose.translation + Eigen::Vector3d(0.25, -0.1, 0.3),
                             s.queryPose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(
                                                        0.05, Eigen::Vector3d::UnitY())));
    const auto result = s.run(s.query(s.points(0, 90), &believed), true, true);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_FALSE(result.matchedWithPriorPose);
    // Compared with the true pose, not the believed one. The old points lie at their undrifted
    // world positions here, so the recovered pose can come this close.
    EXPECT_LT((result.pose.translation - s.queryPose.translation).norm(), 1e-3);
    EXPECT_LT(angleDegrees(result.pose.rotation, s.queryPose.rotation), 0.01);
    // The prior pose's own attempt stopped first.
    EXPECT_EQ(s.publisher.stages, std::vector<int>{3});
}

TEST(ReRecognition, VoteGoesToTheMostObservingKeyFrameAndTheSmallerIdOnTies) {
    // With 80 all three key frames get 80 votes and the smallest id wins. With 70 key frame 1
    // falls behind, and the tie is between 2 and 3.
    for (const int firstSees : {80, 70}) {
        Revisit s;
        s.oldKeyFrame(1, 0.0, s.points(0, firstSees));
        s.oldKeyFrame(2, 0.1, s.points(0, 80));
        s.oldKeyFrame(3, 0.2, s.points(0, 80));
        const auto result = s.run(s.query(s.points(0, 80)), true, false);
        ASSERT_NE(result.keyFrame, nullptr);
        EXPECT_EQ(result.keyFrame->id, firstSees == 80 ? 1 : 2);
    }
}

// The points the previous call's query observed can be the old points of
// the next query.
TEST(ReRecognition, PreviousQueryPointsStayCandidates) {
    Revisit s;
    s.oldKeyFrame(1, 0.0, s.points(100, 60));
    s.query(s.points(0, 80), nullptr, 2, 10.0, kOwn);
    slam::KeyFrame& third = s.query(s.points(0, 80), nullptr, 3, 20.0, 9000);
    // One object has to serve both calls, since the test is about what it keeps between them: own
    // points still marked from the first query would be missing among the candidates of the
    // second.
    auto r = slam::createReRecognition(s.parameters, &s.publisher);
    slam::ReRecognition::Result result;
    r->matchMapPointsOutsideLocalMap(*s.map, s.map->getKeyFrame(2, false), s.map->getCamera(0),
                                     true, false, result);
    // Key frame 1 sees other world points, so it offers no match. Key frame 3 is already in the
    // map and sees the same world points as the query, but it is newer and must not be found.
    EXPECT_EQ(result.keyFrame, nullptr);
    r->matchMapPointsOutsideLocalMap(*s.map, third, s.map->getCamera(0), true, false, result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_EQ(result.keyFrame->id, 2);
    // All 80 come from key frame 2's points, which were the first query's own.
    EXPECT_EQ(result.matches.size(), 80u);
}

TEST(ReRecognition, MatchAllMapPointsSearchesEveryDescribedPoint) {
    Revisit s;
    s.oldKeyFrame(1, 18.0, s.points(0, 80));  // too recent for the outside search
    slam::KeyFrame& q = s.query(s.points(0, 80));
    auto r = slam::createReRecognition(s.parameters, nullptr);
    slam::ReRecognition::Result result;
    r->matchAllMapPoints(*s.map, q, s.map->getCamera(0), result);
    // Found, but no key frame old enough to take the vote.
    EXPECT_EQ(result.keyFrame, nullptr);
    // Only the time changes, not the geometry or the descriptors, so the differing outcome of the
    // second call comes from the time gap in the vote.
    s.map->getKeyFrame(1, false).time = 0;
    r->matchAllMapPoints(*s.map, q, s.map->getCamera(0), result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_EQ(result.keyFrame->id, 1);
}

// Matches from the query's own points to the old points of the same world
// points, distance = position in the list.
std::vector<cv::DMatch> trueMatches(const std::vector<int>& indices) {
    // Query and train index hold map point ids here, not positions in a key point list, as the
    // RANSAC looks the points up in the map.
    std::vector<cv::DMatch> m;
    for (const int i : indices)
        m.emplace_back(kOwn + i, kOld + i, -1, static_cast<float>(m.size()));
    return m;
}

TEST(LoopClosureRansac, NeedsFifteenInliersAndKeepsEachPointOnce) {
    for (const int n : {14, 15}) {
        Revisit s;
        s.oldKeyFrame(1, 0, s.points(0, n));
        const slam::KeyFrame& q = s.query(s.points(0, n));
        auto ransac = slam::createLoopClosureRansac(s.parameters, nullptr);
        std::vector<cv::DMatch> matches = trueMatches(s.points(0, n));
        slam::LoopClosureRansac::Result result;
        ransac->estimatePose(*s.map, q, s.map->getCamera(0), matches, result);
        // The matches are reduced in place: a failed estimate empties the list, a successful one
        // leaves the inliers.
        EXPECT_EQ(matches.size(), n == 15 ? 15u : 0u);
        if (n == 15) {
            EXPECT_TRUE(result.solutionFound);
            // The RANSAC pose maps world to key frame, the inverse of a key frame's own pose.
            const util::SE3 expected = util::SE3::inverse(s.queryPose);
            EXPECT_LT((result.pose.translation - expected.translation).norm(), 1e-6);
        }
    }
    // Own point A of one match is the old point of a later one (same ray):
    // only the earlier survives.
    Revisit s;
    s.oldKeyFrame(1, 0, s.points(0, 30));
    const slam::KeyFrame& q = s.query(s.points(0, 30));
    const int a = s.both[0];
    // Entry 40 lies beyond the 30 points in use, so neither its own nor its old map point exists
    // yet.
    const int c = s.both[40];
    s.map->addMapPoint(kOwn + c).position = s.world.points[static_cast<std::size_t>(c)];
    // Taken by value before the new observation is added, so it does not depend on the map's
    // storage staying in place. It carries a's point id along, which is why the id is set again
    // afterwards.
    const slam::MapPointObservation copy = s.map->getObservation(50, kOwn + a);
    s.map->addObservation(50, kOwn + c) = copy;
    s.map->getObservation(50, kOwn + c).mapPointId = kOwn + c;
    std::vector<cv::DMatch> matches = trueMatches(s.points(0, 30));
    // Geometrically this match is perfect: c is observed at a's key point, and a lies on exactly
    // that ray. Only the rule that a point takes part once can remove it, since a is already the
    // own point of the first match.
    matches.emplace_back(kOwn + c, kOwn + a, -1, 100.0f);
    auto ransac = slam::createLoopClosureRansac(s.parameters, nullptr);
    slam::LoopClosureRansac::Result result;
    ransac->estimatePose(*s.map, q, s.map->getCamera(0), matches, result);
    EXPECT_EQ(matches.size(), 30u);
    for (const cv::DMatch& m : matches)
        EXPECT_NE(m.queryIdx, kOwn + c);
}

// Matches seen in another camera stay out of the estimate; the inliers the
// finder numbers among the rest still name their own matches.
TEST(LoopClosureRansac, InliersMapBackToTheirMatchesWhenSomeStayOut) {
    Revisit s;
    addPinholeCamera(*s.map, 1,
                     util::SE3(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity()));
    s.oldKeyFrame(1, 0, s.points(0, 60));
    const slam::KeyFrame& q = s.query(s.points(0, 60));
    std::vector<cv::DMatch> matches;
    std::set<std::pair<int, int>> expected;
    // Of 60 matches, 20 are in camera 1 and 6 (j = 7, 14, 28, 35, 49, 56) are wrong, leaving 34.
    // With match 0 and 3 left out, the finder's third match is match 4; reading its number 2 as a
    // position in the full list would name match 2 instead.
    for (int j = 0; j < 60; ++j) {
        const int i = s.both[static_cast<std::size_t>(j)];
        cv::DMatch m(kOwn + i, kOld + i, -1, static_cast<float>(j));
        if (j % 3 == 0) {
            // Seen in camera 1: no part in the estimate, dropped.
            s.map->getObservation(50, kOwn + i).keyPoints[0].cameraId = 1;
        } else if (j % 7 == 0) {
            // A wrong old point far from the ray.
            m.trainIdx = kOld + s.both[static_cast<std::size_t>((j + 30) % 60)];
        } else {
            expected.insert({m.queryIdx, m.trainIdx});
        }
        matches.push_back(m);
    }
    auto ransac = slam::createLoopClosureRansac(s.parameters, nullptr);
    slam::LoopClosureRansac::Result result;
    ransac->estimatePose(*s.map, q, s.map->getCamera(0), matches, result);
    // Compares pairs rather than counts, because each wrong match borrows an old point that also
    // has a correct one: j = 7 points at the old point of j = 37, and only the latter pair may
    // remain.
    std::set<std::pair<int, int>> kept;
    for (const cv::DMatch& m : matches)
        kept.insert({m.queryIdx, m.trainIdx});
    EXPECT_EQ(kept, expected);
}

}  // namespace
