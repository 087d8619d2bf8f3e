// The pose optimiser against hand-built maps: the support it needs, the pose
// it finds, the outliers it removes, the link-only pass and the whole-map
// pass of a key frame with an absolute pose sample.

#include <gtest/gtest.h>

#include "slam/mapping/pose_optimizer.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

struct Scene {
    odometry::Parameters parameters;
    World world = makeWorld(400, 3);
    std::unique_ptr<slam::Map> map = slam::createMap();
    util::SE3 truth = lookingForward(Eigen::Vector3d(0.3, 0, 0), 2);

    Scene() { addPinholeCamera(*map); }

    // Key frame 1 at the origin sees `shared` points; the candidate 2 (truly
    // at `truth`, believed off by `error`) sees them too, with `outliers` of
    // its observations moved by 25 pixels.
    slam::KeyFrame& build(int shared, const Eigen::Vector3d& error, int outliers = 0,
                          bool previous = true) {
        addKeyFrame(*map, 1, 0.0, lookingForward(Eigen::Vector3d::Zero()), 0);
        std::vector<int> indices;
        for (int i = 0;
             i < static_cast<int>(world.points.size()) && static_cast<int>(indices.size()) < shared;
             ++i) {
            Eigen::Vector2f a, b;
            double d;
            if (project(*map, map->getKeyFrame(1, false).pose, world.points[i], a, d) &&
                project(*map, truth, world.points[i], b, d))
                indices.push_back(i);
        }
        observe(*map, 1, map->getKeyFrame(1, false).pose, world, indices, {});
        slam::KeyFrame& c = addCandidate(*map, 2, 0.5, truth, previous ? 1 : 0);
        observe(*map, 2, truth, world, indices, {0, false});
        for (int j = 0; j < outliers; ++j)
            map->getObservation(2, indices[static_cast<std::size_t>(j)]).keyPoints[0].x += 25;
        c.pose.translation += error;
        c.vioPose = c.pose;
        return c;
    }
};

TEST(PoseOptimizer, NeedsTenWellObservedDescribedMapPoints) {
    for (const int shared : {9, 10}) {
        Scene s;
        slam::KeyFrame& c = s.build(shared, Eigen::Vector3d(0.03, 0, 0));
        const util::SE3 before = c.pose;
        auto optimizer = slam::createPoseOptimizer(s.parameters);
        const bool ok = optimizer->optimizePose(*s.map, c, false);
        EXPECT_EQ(ok, shared == 10) << shared;
        if (!ok) {
            EXPECT_EQ(c.pose.translation, before.translation);
        }
    }
}

TEST(PoseOptimizer, FindsThePoseAndRemovesOutlierObservations) {
    for (const bool previous : {true, false}) {
        Scene s;
        slam::KeyFrame& c = s.build(60, Eigen::Vector3d(0.05, -0.03, 0.04), 4, previous);
        auto optimizer = slam::createPoseOptimizer(s.parameters);
        ASSERT_TRUE(optimizer->optimizePose(*s.map, c, false)) << previous;
        EXPECT_LT((c.pose.translation - s.truth.translation).norm(), 0.01) << previous;
        EXPECT_LT(angleDegrees(c.pose.rotation, s.truth.rotation), 0.2);
        // The moved observations are gone from the map, the others stay.
        EXPECT_EQ(s.map->observedMapPointIds(2).size(), 56u);
        int outliers = 0;
        for (const auto& entry : s.map->mapPoints())
            outliers += optimizer->isOutlier(entry.first);
        EXPECT_EQ(outliers, 4);
        // The key frame that saw them keeps its own observations.
        EXPECT_EQ(s.map->observedMapPointIds(1).size(), 60u);
        // Every point the key frame saw took part.
        for (const int id : s.map->observedMapPointIds(1))
            EXPECT_TRUE(optimizer->containsMapPoint(id)) << id;
        EXPECT_FALSE(optimizer->containsMapPoint(123456));
    }
}

TEST(PoseOptimizer, TooFewInliersFailWithTheOutliersRemoved) {
    Scene s;
    slam::KeyFrame& c = s.build(20, Eigen::Vector3d::Zero(), 11);
    const util::SE3 before = c.pose;
    auto optimizer = slam::createPoseOptimizer(s.parameters);
    EXPECT_FALSE(optimizer->optimizePose(*s.map, c, false));
    EXPECT_EQ(c.pose.translation, before.translation);
    EXPECT_LT(s.map->observedMapPointIds(2).size(), 20u);
}

TEST(PoseOptimizer, LinkOnlyPassFollowsTheLinkAndTouchesNoObservation) {
    Scene s;
    slam::KeyFrame& c = s.build(30, Eigen::Vector3d::Zero(), 3);
    auto optimizer = slam::createPoseOptimizer(s.parameters);
    ASSERT_TRUE(optimizer->optimizePose(*s.map, c, false));
    const std::size_t observations = s.map->observedMapPointIds(2).size();
    // The link now says the key frame moved 20 cm further.
    const slam::KeyFrame& p = s.map->getKeyFrame(1, false);
    const util::SE3 target =
        util::SE3(s.truth.translation + Eigen::Vector3d(0.2, 0, 0), s.truth.rotation);
    s.map->getOdometryLink(1, 2).setRelativePose(
        util::SE3::compose(util::SE3::inverse(target), p.pose), linkStatistics());
    ASSERT_TRUE(optimizer->optimizePose(*s.map, c, true));
    EXPECT_LT((c.pose.translation - target.translation).norm(), 1e-3);
    EXPECT_EQ(s.map->observedMapPointIds(2).size(), observations);
    int outliers = 0;
    for (int i = 0; i < 400; ++i)
        outliers += optimizer->isOutlier(i);
    EXPECT_EQ(outliers, 3);  // from the first pass
}

// The odometry revises its tilt while the map keeps the estimate its first key
// frame was placed with; the candidate's odometry pose is then tilted against
// the map. Tracking places it by the map and the link, as it would without
// that odometry pose.
TEST(PoseOptimizer, TrackingIsNotPulledTowardsARevisedOdometryTilt) {
    for (const double tiltDegrees : {0.0, 1.0, 2.0}) {
        Scene s;
        // Residual weights of a wrapped camera, whose noise is in normalised
        // units: 0.012 of the focal length in pixels.
        s.parameters.slam.reprojectionNoise = 0.012f * static_cast<float>(kFocal);
        slam::KeyFrame& c = s.build(60, Eigen::Vector3d::Zero());
        s.map->addKeyFramePoseSample(2).initKind3();
        const Eigen::Quaterniond tilt(
            Eigen::AngleAxisd(tiltDegrees * M_PI / 180, Eigen::Vector3d::UnitX()));
        c.vioPose.rotation = tilt * c.vioPose.rotation;
        auto optimizer = slam::createPoseOptimizer(s.parameters);
        ASSERT_TRUE(optimizer->optimizePose(*s.map, c, false)) << tiltDegrees;
        EXPECT_LT((c.pose.translation - s.truth.translation).norm(), 0.005) << tiltDegrees;
        EXPECT_LT(angleDegrees(c.pose.rotation, s.truth.rotation), 0.05) << tiltDegrees;
        // The marker stays for the map optimisation.
        EXPECT_NE(s.map->findKeyFramePoseSample(2, slam::KeyFramePoseSample::kSlamSideMarker),
                  nullptr);
    }
}

TEST(PoseOptimizer, AbsolutePoseSampleMovesAllKeyFramesAndTheirPoints) {
    Scene s;
    s.parameters.slam.useAbsolutePosePrior = true;
    slam::KeyFrame& c = s.build(30, Eigen::Vector3d::Zero());
    auto optimizer = slam::createPoseOptimizer(s.parameters);
    const int point = s.map->observedMapPointIds(1)[0];
    for (const double shift : {1.0, 2.0}) {
        const Eigen::Vector3d before = s.map->getMapPoint(point).position;
        const Eigen::Vector3d key1 = s.map->getKeyFrame(1, false).pose.translation;
        slam::KeyFramePoseSample& sample = s.map->addKeyFramePoseSample(2);
        slam::AbsolutePoseSample a;
        a.position = s.truth.translation + Eigen::Vector3d(shift, 0, 0);
        a.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        sample = slam::KeyFramePoseSample::fromAbsolutePoseSample(a);
        ASSERT_TRUE(optimizer->optimizePose(*s.map, c, false));
        const Eigen::Vector3d moved = s.map->getKeyFrame(1, false).pose.translation - key1;
        EXPECT_NEAR(moved.x(), 1.0, 0.02) << shift;
        // Every pass moves the points of the key frames it moved.
        EXPECT_NEAR((s.map->getMapPoint(point).position - before - moved).norm(), 0.0, 0.02)
            << shift;
        s.map->removeKeyFramePoseSamplesOfKind(2, slam::KeyFramePoseSample::kAbsolutePose);
    }
}

}  // namespace
