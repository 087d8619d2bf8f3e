#include "util/find_pose.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/util/pose_scene.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::errorOf;
using test_support::makePoseScene;
using test_support::PoseScene;
using util::FindPose;

FindPose::Settings settings(bool dls, bool alignment) {
    FindPose::Settings s;
    s.dlsRefinement = dls;
    s.alignmentFallback = alignment;
    return s;
}

// A result that no call would write, to see what a call leaves alone.
FindPose::Result marked() {
    FindPose::Result r;
    r.pose(0, 3) = 42.0;
    r.inliers = {7};
    r.refined = true;
    r.aligned = true;
    return r;
}

bool isMarked(const FindPose::Result& r) {
    return r.pose(0, 3) == 42.0 && r.inliers == std::vector<int>{7} && r.refined && r.aligned;
}

bool isReset(const FindPose::Result& r) {
    return r.pose.isIdentity() && r.inliers.empty() && !r.refined && !r.aligned &&
           r.ransacPose.isIdentity() && r.alignedPose.isIdentity();
}

TEST(FindPose, StagesOnExactData) {
    struct Case {
        std::string name;
        bool dls;
        bool alignment;
        bool refined;
        bool aligned;
    };
    const std::vector<Case> cases = {
        {"dlsRefines", true, true, true, false},
        {"alignmentWithoutDls", false, true, false, true},
        {"ransacPoseStands", false, false, false, false},
    };
    const PoseScene scene = makePoseScene(30, 0.2, 4);
    std::vector<int> inliers;
    for (int i = 0; i < 30; ++i) {
        if (!scene.outlier[i])
            inliers.push_back(i);
    }
    const Eigen::Matrix4d truth = scene.pose();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto finder = FindPose::create(settings(c.dls, c.alignment), 10, false);
        FindPose::Result result = marked();
        ASSERT_TRUE(finder->find(scene.correspondences, scene.cameraPoints,
                                 Eigen::Matrix4d::Identity(), result, 0));
        EXPECT_EQ(result.refined, c.refined);
        EXPECT_EQ(result.aligned, c.aligned);
        EXPECT_EQ(result.inliers, inliers);
        EXPECT_LT((result.pose - truth).norm(), 1e-7);
        EXPECT_LT((result.ransacPose - truth.cast<float>()).norm(), 1e-5f);
        if (c.aligned)
            EXPECT_EQ(result.alignedPose, result.pose.cast<float>());
        else
            EXPECT_TRUE(result.alignedPose.isIdentity());
    }
}

// Among the DLS solutions that put every point in front, the one whose camera
// centre is nearest the prior's wins; the first of equals.
TEST(FindPose, CandidateNearestThePrior) {
    auto at = [](const Eigen::Vector3d& centre) {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
        pose.topRightCorner<3, 1>() = -pose.topLeftCorner<3, 3>() * centre;
        return pose;
    };
    const std::vector<Eigen::Matrix4d> candidates = {at({0, 0, 5}), at({1, 0, 0}), at({-1, 0, 0}),
                                                     at({0.2, 0, 0})};
    struct Case {
        Eigen::Vector3d prior;
        std::size_t chosen;
    };
    const std::vector<Case> cases = {
        {{0, 0, 4}, 0},   {{0.9, 0.1, 0}, 1}, {{-3, 0, 0}, 2},
        {{0.3, 0, 0}, 3}, {{0, 0, 0}, 3},  // 0.04 beats 1
        {{0, 7, 0}, 3},                    // 49.04 beats 50, 50 and 74
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::nearestCameraCentre(candidates, at(c.prior)), c.chosen)
            << c.prior.transpose();
    // The first of equals.
    EXPECT_EQ(util::nearestCameraCentre({at({1, 0, 0}), at({-1, 0, 0})}, at({0, 0, 0})), 0u);
    EXPECT_EQ(util::nearestCameraCentre({}, at({0, 0, 0})), 0u);

    // On exact data with the prior at the truth, the pose is the truth.
    const PoseScene scene = makePoseScene(6, 0.0, 1);
    auto finder = FindPose::create(settings(true, false), 6, false);
    FindPose::Result result;
    ASSERT_TRUE(finder->find(scene.correspondences, scene.cameraPoints, scene.pose(), result, 0));
    EXPECT_TRUE(result.refined);
    EXPECT_LT((result.pose - scene.pose()).norm(), 1e-7);
}

TEST(FindPose, TooFewCorrespondences) {
    const PoseScene scene = makePoseScene(2, 0.0, 5);
    auto finder = FindPose::create(settings(true, true), 3, false);
    FindPose::Result result = marked();
    // Fewer than the minimum inlier count: untouched.
    EXPECT_FALSE(finder->find(scene.correspondences, scene.cameraPoints,
                              Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_TRUE(isMarked(result));
    // At least the minimum but fewer than three: reset.
    auto lenient = FindPose::create(settings(true, true), 2, false);
    EXPECT_FALSE(lenient->find(scene.correspondences, scene.cameraPoints,
                               Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_TRUE(isReset(result));
}

TEST(FindPose, TooFewInliersKeepTheListOnly) {
    const PoseScene scene = makePoseScene(30, 0.5, 6);  // 15 inliers
    auto finder = FindPose::create(settings(true, true), 20, true);
    FindPose::Result result;
    EXPECT_FALSE(finder->find(scene.correspondences, scene.cameraPoints,
                              Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_EQ(result.inliers.size(), 15u);
    EXPECT_TRUE(result.pose.isIdentity());
    EXPECT_TRUE(result.ransacPose.isIdentity());
}

// Points mirrored through the camera centre project onto the same image points
// from behind the camera: the RANSAC counts them as inliers, every DLS solution
// puts them behind the camera, so without the alignment stage nothing is found.
TEST(FindPose, DlsSolutionsBehindTheCameraAreRejected) {
    PoseScene scene = makePoseScene(16, 0.0, 7);
    for (std::size_t i = 0; i < 4; ++i) {
        const Eigen::Vector3d mirrored = -scene.cameraPoints[i];
        scene.correspondences[i].worldPoint =
            scene.rotation.transpose() * mirrored + scene.position;
        scene.cameraPoints[i] = mirrored;
    }
    auto finder = FindPose::create(settings(true, false), 10, false);
    FindPose::Result result;
    EXPECT_FALSE(finder->find(scene.correspondences, scene.cameraPoints,
                              Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_EQ(result.inliers.size(), 16u);
    EXPECT_FALSE(result.refined);
    EXPECT_LT((result.ransacPose - scene.pose().cast<float>()).norm(), 1e-5f);
    // With the alignment stage the camera points give the pose.
    auto aligning = FindPose::create(settings(true, true), 10, false);
    ASSERT_TRUE(aligning->find(scene.correspondences, scene.cameraPoints,
                               Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_TRUE(result.aligned);
    EXPECT_LT((result.pose - scene.pose()).norm(), 1e-9);
}

TEST(FindPose, AlignmentLeavesOutDistantPoints) {
    // Harmonic mean: a point at the origin counts as 0.001 away.
    std::vector<util::consensus::FeatureCorrespondence2D3D> c(3);
    c[1].worldPoint = Eigen::Vector3d(2, 0, 0);
    c[2].worldPoint = Eigen::Vector3d(0, 0, -2);
    EXPECT_DOUBLE_EQ(util::alignmentRadius(c), 6.0 / 1001.0);

    // A far point whose camera point (its depth) is wrong: still an inlier of
    // the RANSAC, but beyond the radius, so the alignment stays exact.
    PoseScene scene = makePoseScene(20, 0.0, 9);
    const Eigen::Vector3d far(3.0, -2.0, 150.0);
    scene.correspondences.push_back(
        {far.head<2>() / far.z(), scene.rotation.transpose() * far + scene.position});
    scene.cameraPoints.push_back(0.8 * far);
    ASSERT_GT(scene.correspondences.back().worldPoint.norm(),
              util::alignmentRadius(scene.correspondences));
    auto finder = FindPose::create(settings(false, true), 10, false);
    FindPose::Result result;
    ASSERT_TRUE(finder->find(scene.correspondences, scene.cameraPoints, Eigen::Matrix4d::Identity(),
                             result, 0));
    EXPECT_EQ(result.inliers.size(), 21u);
    EXPECT_TRUE(result.aligned);
    EXPECT_LT((result.pose - scene.pose()).norm(), 1e-9);
}

TEST(FindPose, BadInputIsAnInternalError) {
    EXPECT_EQ(errorOf<std::runtime_error>([] { FindPose::create(settings(true, true), 0, false); }),
              "Tavirel error: x:" + std::to_string(util::kCheckFindPoseMinimumInliers));
    const PoseScene scene = makePoseScene(10, 0.0, 3);
    auto finder = FindPose::create(settings(true, true), 5, false);
    FindPose::Result result;
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  finder->find(scene.correspondences, {}, Eigen::Matrix4d::Identity(), result, 0);
              }),
              "Tavirel error: x:" + std::to_string(util::kCheckFindPoseCameraPoints));
}

}  // namespace
