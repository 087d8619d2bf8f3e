#include "util/reprojection_refinement.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "tests/util/pose_scene.hpp"
#include "util/find_pose.hpp"

namespace {

using test_support::makePoseScene;
using test_support::PoseScene;

std::vector<int> all(const PoseScene& scene) {
    std::vector<int> indices;
    for (std::size_t i = 0; i < scene.correspondences.size(); ++i)
        indices.push_back(static_cast<int>(i));
    return indices;
}

// The pose turned by `angle` about a fixed axis and its centre moved by
// `shift`.
Eigen::Matrix4d disturbed(const Eigen::Matrix4d& pose, double angle, const Eigen::Vector3d& shift) {
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, -1.0, 0.2).normalized()).toRotationMatrix() *
        pose.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre =
        -pose.topLeftCorner<3, 3>().transpose() * pose.topRightCorner<3, 1>() + shift;
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = r;
    out.topRightCorner<3, 1>() = -r * centre;
    return out;
}

void addImageNoise(PoseScene& scene, double sigma, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    for (auto& c : scene.correspondences)
        c.feature += Eigen::Vector2d(normal(engine), normal(engine));
}

// On exact correspondences the refinement reaches the true pose from starts
// a few centimetres and degrees away, and leaves the truth where it is.
TEST(ReprojectionRefinement, ExactDataGivesTheTruth) {
    struct Case {
        std::string name;
        double angle;
        Eigen::Vector3d shift;
    };
    const std::vector<Case> cases = {
        {"at the truth", 0.0, Eigen::Vector3d::Zero()},
        {"3 cm off", 0.0, Eigen::Vector3d(0.03, -0.02, 0.01)},
        {"2 degrees off", 2.0 * M_PI / 180.0, Eigen::Vector3d::Zero()},
        {"both, 20 cm and 5 degrees", 5.0 * M_PI / 180.0, Eigen::Vector3d(-0.1, 0.15, 0.05)},
    };
    const PoseScene scene = makePoseScene(40, 0.0, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix4d pose = disturbed(scene.pose(), c.angle, c.shift);
        util::refinePoseByReprojection(scene.correspondences, all(scene), pose);
        EXPECT_LT((pose - scene.pose()).norm(), 1e-8);
    }
}

// With noisy image points the result is a minimum of the reprojection error:
// every small move of it costs more, and it costs no more than the DLS pose
// it starts from.
TEST(ReprojectionRefinement, NoisyDataEndsAtTheReprojectionMinimum) {
    for (std::uint32_t seed : {21u, 22u, 23u}) {
        SCOPED_TRACE(seed);
        PoseScene scene = makePoseScene(60, 0.0, seed);
        addImageNoise(scene, 0.003, seed);
        util::FindPose::Settings dlsOnly;
        dlsOnly.reprojectionRefinement = false;
        util::FindPose::Settings polished;
        util::FindPose::Result a, b;
        ASSERT_TRUE(util::FindPose::create(dlsOnly, 10, false)
                        ->find(scene.correspondences, scene.cameraPoints, scene.pose(), a, 0));
        ASSERT_TRUE(util::FindPose::create(polished, 10, false)
                        ->find(scene.correspondences, scene.cameraPoints, scene.pose(), b, 0));
        ASSERT_TRUE(b.refined);
        const double dlsCost = util::reprojectionCost(scene.correspondences, b.inliers, a.pose);
        const double cost = util::reprojectionCost(scene.correspondences, b.inliers, b.pose);
        EXPECT_LT(cost, dlsCost);
        for (int axis = 0; axis < 3; ++axis) {
            for (double sign : {-1.0, 1.0}) {
                Eigen::Vector3d shift = Eigen::Vector3d::Zero();
                shift[axis] = sign * 1e-4;
                EXPECT_GT(util::reprojectionCost(scene.correspondences, b.inliers,
                                                 disturbed(b.pose, 0.0, shift)),
                          cost);
            }
            EXPECT_GT(util::reprojectionCost(scene.correspondences, b.inliers,
                                             disturbed(b.pose, 1e-4 * (axis - 1.5), {0, 0, 0})),
                      cost);
        }
    }
}

// A point behind the camera makes the cost infinite, so no step that puts
// one there is kept.
TEST(ReprojectionRefinement, PointsBehindTheCameraCostEverything) {
    PoseScene scene = makePoseScene(10, 0.0, 31);
    EXPECT_NEAR(util::reprojectionCost(scene.correspondences, all(scene), scene.pose()), 0.0,
                1e-20);
    const Eigen::Vector3d behind(0.1, 0.2, -3.0);
    scene.correspondences[4].worldPoint = scene.rotation.transpose() * behind + scene.position;
    EXPECT_EQ(util::reprojectionCost(scene.correspondences, all(scene), scene.pose()),
              std::numeric_limits<double>::infinity());
    EXPECT_NEAR(util::reprojectionCost(scene.correspondences, {0, 1, 2}, scene.pose()), 0.0, 1e-20);
}

}  // namespace
