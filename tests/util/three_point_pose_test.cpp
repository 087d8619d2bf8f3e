/*
 * Tests the solver that finds camera poses from three viewing directions and three world points.
 * Samples are built backwards from a known pose: points are chosen in the camera frame, turned
 * into unit bearings and moved into the world. One test looks for that pose among the candidates
 * over many random views; the other feeds in geometry that fixes no pose and expects a count of
 * zero.
 */
#include "util/consensus/three_point_pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace {

using namespace util::consensus;

struct Sample {
    std::array<Eigen::Vector3d, 3> bearings;
    std::array<Eigen::Vector3d, 3> points;
};

// Inverts the camera mapping x = R * (X - position), so position is the camera centre in the
// world. With no rotation and position (1, 0, 0), the camera point (0, 0, 5) becomes the world
// point (1, 0, 5), while its bearing stays (0, 0, 1).
Sample sampleOf(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position,
                const std::array<Eigen::Vector3d, 3>& cameraPoints) {
    Sample s;
    for (std::size_t i = 0; i < 3; ++i) {
        s.bearings[i] = cameraPoints[i].normalized();
        s.points[i] = rotation.transpose() * cameraPoints[i] + position;
    }
    return s;
}

// Random views of random triangles: the true pose is among the candidates
// and every candidate is a proper rotation. The ranges cover both orders of
// the first two bearings around the third, wide and narrow triangles, and
// near and far points.
TEST(ThreePointPose, FindsTheTruePoseAmongRigidCandidates) {
    struct Case {
        std::string name;
        double turn;       // largest rotation angle (rad)
        double halfWidth;  // of the points, across the view
        double nearDepth;
        double farDepth;
    };
    const std::vector<Case> cases = {
        {"forward", 0.5, 2.0, 2.0, 8.0},       {"anyRotation", M_PI, 2.0, 2.0, 8.0},
        {"narrowView", M_PI, 0.2, 4.0, 6.0},   {"wideView", M_PI, 6.0, 1.0, 3.0},
        {"farPoints", 0.5, 20.0, 50.0, 200.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed seed restarts for each case, so a failing trial can be repeated.
        std::mt19937 engine(17);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::uniform_real_distribution<double> depth(c.nearDepth, c.farDepth);
        int found = 0;
        const int trials = 500;
        for (int t = 0; t < trials; ++t) {
            const Eigen::Matrix3d rotation =
                Eigen::AngleAxisd(
                    c.turn * unit(engine),
                    Eigen::Vector3d(unit(engine), unit(engine), unit(engine)).normalized())
                    .toRotationMatrix();
            const Eigen::Vector3d position(unit(engine), unit(engine), unit(engine));
            std::array<Eigen::Vector3d, 3> x;
            for (Eigen::Vector3d& p : x) {
                const double z = depth(engine);
                p = Eigen::Vector3d(c.halfWidth * unit(engine), c.halfWidth * unit(engine), z);
            }
            const Sample s = sampleOf(rotation, position, x);
            std::array<CalibratedAbsolutePose, 4> poses;
            const int count = solveThreePointPose(s.bearings, s.points, poses);
            ASSERT_LE(count, 4);
            // Stays infinite when the solver returns no candidate, so such a trial counts as not
            // found.
            double best = std::numeric_limits<double>::infinity();
            for (int k = 0; k < count; ++k) {
                const CalibratedAbsolutePose& pose = poses[static_cast<std::size_t>(k)];
                // A rotation times its transpose is the identity. A reflection passes this as
                // well, which is why the determinant is checked next.
                EXPECT_LT((pose.rotation * pose.rotation.transpose() - Eigen::Matrix3d::Identity())
                              .norm(),
                          1e-9);
                EXPECT_GT(pose.rotation.determinant(), 0.0);
                // Makes the position error relative for cameras far from the origin; the added 1
                // avoids a division by zero at the origin.
                const double scale = 1.0 + position.norm();
                // Several poses can fit the same three points, so the closest candidate is what
                // counts and the others are not compared with the truth.
                best = std::min(best, (pose.rotation - rotation).norm() +
                                          (pose.position - position).norm() / scale);
            }
            if (best < 1e-8)
                ++found;
        }
        // Samples with a nearly double root lose a few digits; none loses the pose.
        EXPECT_GE(found, trials - 2);
    }
}

TEST(ThreePointPose, DegenerateSamplesGiveNoPose) {
    const Eigen::Vector3d a(0.0, 0.0, 5.0);
    const Eigen::Vector3d b(1.0, 0.0, 6.0);
    const Eigen::Vector3d c(0.0, 1.0, 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::array<Eigen::Vector3d, 3> cameraPoints;
    };
    // In the collinear case the third point is 2 * (1, 0, 6) - (0, 0, 5) = (2, 0, 7), which puts b
    // halfway between the others. In the same-ray case (0, 0, 5) and (0, 0, 10) are different
    // points with the same bearing (0, 0, 1).
    const std::vector<Case> cases = {
        {"coincidentFirstTwo", {a, a, c}},
        {"coincidentLastTwo", {a, c, c}},
        {"collinear", {a, b, 2.0 * b - a}},
        {"sameRayFirstTwo", {a, 2.0 * a, c}},
        {"notANumber", {a, Eigen::Vector3d(nan, 0.0, 5.0), c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Sample s =
            sampleOf(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), k.cameraPoints);
        std::array<CalibratedAbsolutePose, 4> poses;
        const int count = solveThreePointPose(s.bearings, s.points, poses);
        // Runs just when the count is wrong, and then tells whether the unexpected poses hold
        // non-finite numbers.
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(poses[static_cast<std::size_t>(i)].rotation.allFinite());
            EXPECT_TRUE(poses[static_cast<std::size_t>(i)].position.allFinite());
        }
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
