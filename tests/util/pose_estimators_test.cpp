/*
 * Tests the camera pose solvers, and the consensus runs built on them, against synthetic scenes
 * whose true pose is known. A position is the camera centre, so the matching translation is -R ·
 * position. Minimal solvers are judged by the best of their candidate models, since several may
 * fit one sample, while consensus runs with enough data must return the true pose and the exact
 * inlier list. The engines here have fixed seeds, so a failure can be repeated.
 */
#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/reusable_absolute_pose_estimator.hpp"
#include "util/consensus/sample_consensus.hpp"
#include "util/consensus/upright_two_point.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/SVD>

#include "tests/util/pose_scene.hpp"
#include "util/consensus/five_point.hpp"

namespace {

using namespace util::consensus;
using test_support::makePoseScene;
using test_support::PoseScene;

SampleConsensusParameters consensusParameters(double threshold, int maxIterations) {
    return test_support::consensusParameters(threshold, maxIterations, 4649);
}

SampleConsensusParameters absolutePoseParameters() {
    return consensusParameters(1e-4, 500);
}

// Lists the unmarked correspondences in ascending order. The tests compare the whole vector with
// summary.inliers, so the estimator has to report its inliers in that order too.
std::vector<int> expectedInliers(const PoseScene& scene) {
    std::vector<int> inliers;
    for (std::size_t i = 0; i < scene.outlier.size(); ++i) {
        if (!scene.outlier[i])
            inliers.push_back(static_cast<int>(i));
    }
    return inliers;
}

TEST(AbsolutePose, MinimalSampleGivesTheExactPose) {
    const PoseScene scene = makePoseScene(3, 0.0, 11);
    auto estimator = createCalibratedAbsolutePoseEstimator();
    std::vector<CalibratedAbsolutePose> models;
    ASSERT_TRUE(estimator->estimateModel(scene.correspondences, models));
    // Three correspondences can admit several poses that all reproduce the sample, so the residual
    // cannot tell which is true. The differences are summed per model so that one single model has
    // to match both rotation and position.
    double best = std::numeric_limits<double>::max();
    for (const CalibratedAbsolutePose& m : models) {
        best = std::min(
            best, (m.rotation - scene.rotation).norm() + (m.position - scene.position).norm());
        for (const auto& c : scene.correspondences)
            EXPECT_LT(estimator->error(c, m), 1e-16);  // every model fits its own sample
    }
    EXPECT_LT(best, 1e-9);
}

// Exact correspondences with gross outliers: the outliers are absent from the
// inliers and the pose is exact; three exact ones are enough.
TEST(AbsolutePose, ReusableEstimatorRejectsGrossOutliers) {
    struct Case {
        std::string name;
        int count;
        double outlierShare;
        int ransacType;
    };
    // Three correspondences are the smallest solvable sample, so threeExact leaves no choice of
    // sample. Ten give C(10, 3) = 120 triples for the exhaustive type, below the limit of 500
    // iterations.
    const std::vector<Case> cases = {
        {"threeExact", 3, 0.0, kRansac},
        {"manyExact", 50, 0.0, kRansac},
        {"onePercent", 200, 0.01, kRansac},
        {"thirtyPercent", 200, 0.30, kRansac},
        {"thirtyPercentProsac", 200, 0.30, kProsac},
        {"exactExhaustive", 10, 0.0, kExhaustiveRansac},
    };
    const SampleConsensusParameters parameters = absolutePoseParameters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One estimator serves three scenes in turn, so state left from an earlier estimate would
        // show as wrong inliers or a wrong pose.
        auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, c.ransacType);
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const PoseScene scene = makePoseScene(c.count, c.outlierShare, seed);
            CalibratedAbsolutePose pose;
            SampleConsensusSummary summary;
            ASSERT_TRUE(estimator->estimate(scene.correspondences, pose, summary));
            EXPECT_EQ(summary.inliers, expectedInliers(scene));
            EXPECT_LT((pose.rotation - scene.rotation).norm(), 1e-7);
            EXPECT_LT((pose.position - scene.position).norm(), 1e-6);
            EXPECT_GT(summary.confidence, 0.99);
        }
    }
}

TEST(AbsolutePose, TooFewCorrespondencesFailWithoutTouchingThePose) {
    auto parameters = absolutePoseParameters();
    auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, kRansac);
    const PoseScene scene = makePoseScene(2, 0.0, 5);
    CalibratedAbsolutePose pose;
    // Pose and inlier list start with marker values: a failed estimate has to clear the list but
    // leave the pose as the caller set it.
    pose.position = Eigen::Vector3d(7, 7, 7);
    SampleConsensusSummary summary;
    summary.inliers = {1, 2};
    EXPECT_FALSE(estimator->estimate(scene.correspondences, pose, summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(pose.position, Eigen::Vector3d(7, 7, 7));
}

// With inlier support every sample of an outlier-only list has the same cost,
// so the first sample's model stands: PROSAC's first sample is the first three
// correspondences, on every estimation of the object.
TEST(AbsolutePose, ProsacTypeHoldsForEveryEstimation) {
    SampleConsensusParameters parameters = absolutePoseParameters();
    // Turning useMle off selects the inlier support that the comment above relies on. Three
    // consistent correspondences out of 30 are a share of only 0.1, so the minimum ratio is
    // lowered to zero as well.
    parameters.useMle = false;
    parameters.minInlierRatio = 0.0;
    parameters.maxIterations = 60;
    auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, kProsac);
    // The second scene shows that the sampling type lasts beyond one estimate; otherwise the later
    // run could start from another triple and return other inliers.
    for (std::uint32_t seed : {21u, 22u}) {
        // Only the first three are consistent; the others lie on no common pose.
        PoseScene scene = makePoseScene(30, 0.0, seed);
        std::mt19937 engine(seed);
        std::uniform_real_distribution<double> unit(-0.5, 0.5);
        for (std::size_t i = 3; i < scene.correspondences.size(); ++i)
            scene.correspondences[i].feature += Eigen::Vector2d(unit(engine), unit(engine));
        CalibratedAbsolutePose pose;
        SampleConsensusSummary summary;
        ASSERT_TRUE(estimator->estimate(scene.correspondences, pose, summary));
        EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1, 2}));
        EXPECT_LT((pose.position - scene.position).norm(), 1e-6);
    }
}

TEST(RelativePose, FivePointRansacFindsMotionAndOutliers) {
    std::mt19937 engine(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    // Two views fix the baseline only up to scale, so the travel gets unit length to be comparable
    // with the estimated position.
    const Eigen::Vector3d travel = Eigen::Vector3d(0.3, -0.05, 0.1).normalized();
    Eigen::Matrix3d cross;
    // Since x2 = R · (x1 - travel) = R · x1 + t, the translation is t = -R · travel. With the
    // cross-product matrix of t filled in below, E = [t]x · R satisfies x2ᵀ · E · x1 = 0.
    const Eigen::Vector3d t = -rotation * travel;
    cross << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    const Eigen::Matrix3d essential = cross * rotation;
    std::vector<FeatureCorrespondence> pairs;
    std::vector<int> good;
    for (int i = 0; i < 100; ++i) {
        const Eigen::Vector3d x1(2.0 * unit(engine), 1.5 * unit(engine), 5.0 + 3.0 * unit(engine));
        const Eigen::Vector3d x2 = rotation * (x1 - travel);
        FeatureCorrespondence c{x1.head<2>() / x1.z(), x2.head<2>() / x2.z()};
        // One pair in four, 25 of the 100, becomes an outlier. A shift along the epipolar line
        // would still satisfy the constraint, so feature2 moves along the line's normal. The
        // smallest shift, 0.03, squares to 9e-4; the Sampson error is about half of that when the
        // lines in both views have normals of similar length, still well above the threshold of
        // 5e-5.
        if (i % 4 == 1) {
            // Off the epipolar line by 0.03 to 0.07 normalised units.
            const Eigen::Vector3d line =
                essential * Eigen::Vector3d(c.feature1.x(), c.feature1.y(), 1);
            c.feature2 += (0.05 + 0.02 * unit(engine)) * line.head<2>().normalized();
        } else
            good.push_back(i);
        pairs.push_back(c);
    }
    const SampleConsensusParameters parameters = consensusParameters(5e-5, 75);
    auto estimator = createRelativePoseEstimator();
    auto consensus = createRansacVariant(kRansac, parameters, *estimator);
    RelativePose pose;
    SampleConsensusSummary summary;
    ASSERT_TRUE(consensus->estimate(pairs, pose, summary));
    EXPECT_EQ(summary.inliers, good);
    EXPECT_LT((pose.rotation - rotation).norm(), 1e-8);
    EXPECT_LT((pose.position - travel).norm(), 1e-8);
    for (int i : good)
        EXPECT_LT(
            squaredSampsonDistance(pose.essentialMatrix, pairs[i].feature1, pairs[i].feature2),
            1e-18);

    // A pair on the epipolar constraint but behind both views is rejected by cheirality.
    const Eigen::Vector3d behind(0.4, 0.2, -3.0);
    const Eigen::Vector3d behind2 = rotation * (behind - travel);
    // Dividing by a negative depth still gives ordinary image coordinates, and the constraint
    // holds whatever the sign of either vector, so the Sampson distance alone accepts this pair.
    // It takes a depth test to tell it from a real inlier, and error then reports the largest
    // double.
    const FeatureCorrespondence mirrored{behind.head<2>() / behind.z(),
                                         behind2.head<2>() / behind2.z()};
    EXPECT_LT(squaredSampsonDistance(pose.essentialMatrix, mirrored.feature1, mirrored.feature2),
              1e-18);
    EXPECT_EQ(estimator->error(mirrored, pose), std::numeric_limits<double>::max());
}

// The errors a consensus run scores with agree with `error` below the cap;
// at or above it they only have to stay there.
TEST(RelativePose, CappedErrorsAgreeWithTheErrorBelowTheCap) {
    std::mt19937 engine(8);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.1, 1.0, 0.3).normalized()).toRotationMatrix();
    const Eigen::Vector3d travel = Eigen::Vector3d(1.0, 0.1, 0.2).normalized();
    const Eigen::Vector3d t = -rotation * travel;
    Eigen::Matrix3d cross;
    cross << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    const RelativePose pose{cross * rotation, rotation, travel};
    // On the constraint in front, on it behind both views, and off it by
    // up to 0.01 normalised units.
    std::vector<FeatureCorrespondence> pairs;
    for (int i = 0; i < 60; ++i) {
        // Indices with i % 3 == 1 lie at depths from -5 to -3, behind both views. Each of the
        // three kinds gets 20 of the 60 pairs.
        const double depth = i % 3 == 1 ? -4.0 : 4.0;
        const Eigen::Vector3d x1(unit(engine), unit(engine), depth + unit(engine));
        const Eigen::Vector3d x2 = rotation * (x1 - travel);
        FeatureCorrespondence c{x1.head<2>() / x1.z(), x2.head<2>() / x2.z()};
        if (i % 3 == 2)
            c.feature2 += 0.01 * Eigen::Vector2d(unit(engine), unit(engine));
        pairs.push_back(c);
    }
    const auto estimator = createRelativePoseEstimator();
    // Shifts of up to 0.01 per axis give squared errors up to about 2e-4. The caps 5e-5 and 1e-6
    // lie inside that range, while 1.0 lets all the shifted pairs in front of the views be
    // compared exactly. With the largest double as cap, pairs rejected for their depth still fail
    // error < cap.
    for (double cap : {5e-5, 1e-6, 1.0, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(cap);
        std::vector<double> capped(pairs.size());
        estimator->cappedResiduals(pairs.data(), pairs.size(), pose, cap, capped.data());
        int behind = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const double error = estimator->error(pairs[i], pose);
            behind += error == std::numeric_limits<double>::max();
            // The equality has no tolerance, so the batch path must round exactly as error does
            // for each residual below the cap.
            if (error < cap)
                EXPECT_EQ(capped[i], error) << "pair " << i;
            else
                EXPECT_FALSE(capped[i] < cap) << "pair " << i;
        }
        EXPECT_GE(behind, 20);  // the pairs behind both views are outliers
    }
}

TEST(DlsPnp, ExactDataGivesTheTruthFirst) {
    const PoseScene scene = makePoseScene(12, 0.0, 8);
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> points;
    for (const auto& c : scene.correspondences) {
        features.push_back(c.feature);
        points.push_back(c.worldPoint);
    }
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    // The result must not depend on the turn passed in. The second one has squared norm 0.09 +
    // 0.64 + 0.25 + 0.01 = 0.99, so it is not quite a unit quaternion.
    const Eigen::Quaterniond turns[] = {Eigen::Quaterniond::Identity(),
                                        Eigen::Quaterniond(0.3, -0.8, 0.5, 0.1)};
    for (const Eigen::Quaterniond& turn : turns) {
        ASSERT_TRUE(solveDlsPnp(features, points, turn, rotations, translations));
        ASSERT_EQ(rotations.size(), translations.size());
        // Index 0 is read without a search, so the true solution has to come first when there are
        // several.
        EXPECT_LT((rotations[0].toRotationMatrix() - scene.rotation).norm(), 1e-9);
        EXPECT_LT((translations[0] + scene.rotation * scene.position).norm(), 1e-8);
    }
    // Three points are fewer than this solver accepts. The vectors still hold solutions from the
    // loop, so the empty check shows that a failed call clears them.
    features.resize(3);
    points.resize(3);
    EXPECT_FALSE(solveDlsPnp(features, points, turns[0], rotations, translations));
    EXPECT_TRUE(rotations.empty());
}

TEST(UprightTwoPoint, RecoversYawAndTranslation) {
    std::mt19937 engine(9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitZ(),
                                    Eigen::Vector3d(0.2, -0.3, 1.0).normalized()};
    for (const Eigen::Vector3d& axis : axes) {
        for (int trial = 0; trial < 20; ++trial) {
            const double yaw = M_PI * unit(engine);
            const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, axis).toRotationMatrix();
            const Eigen::Vector3d t(unit(engine), unit(engine), 0.3 * unit(engine));
            std::array<Eigen::Vector3d, 2> points, rays;
            for (int i = 0; i < 2; ++i) {
                points[i] = Eigen::Vector3d(3 * unit(engine), 3 * unit(engine), 2 * unit(engine));
                rays[i] = (r * points[i] + t).normalized();
            }
            std::array<Eigen::Quaterniond, 2> rotations;
            std::array<Eigen::Vector3d, 2> translations;
            const int count = solveUprightTwoPoint(axis, points, rays, rotations, translations);
            ASSERT_GE(count, 1);
            // Only the first count entries of the result arrays are valid. Rotation and
            // translation are compared jointly, because a rotation from one candidate with a
            // translation from the other is no solution.
            double best = std::numeric_limits<double>::max();
            for (int k = 0; k < count; ++k) {
                // A turn by θ about the axis equals a turn by -θ about its opposite, so both
                // directions are accepted. Near a zero turn the axis is undefined, and the sine
                // factor takes that case out of the comparison.
                const Eigen::AngleAxisd turn(rotations[k]);
                // A turn about the axis only.
                EXPECT_LT(std::min((turn.axis() - axis).norm(), (turn.axis() + axis).norm()) *
                              std::abs(std::sin(turn.angle())),
                          1e-9);
                best = std::min(best, (rotations[k].toRotationMatrix() - r).norm() +
                                          (translations[k] - t).norm());
            }
            EXPECT_LT(best, 1e-8);
        }
    }
}

TEST(UprightTwoPoint, NoModelForHorizontalRaysOrNoAxis) {
    const std::array<Eigen::Vector3d, 2> points{Eigen::Vector3d(2, 0, 0.5),
                                                Eigen::Vector3d(0, 3, -0.4)};
    // A turn about z keeps heights, so horizontal rays would need 0.5 + t.z = 0 for the first
    // point and -0.4 + t.z = 0 for the second, which no translation meets.
    const std::array<Eigen::Vector3d, 2> horizontal{Eigen::Vector3d(1, 0.1, 0).normalized(),
                                                    Eigen::Vector3d(0.2, 1, 0).normalized()};
    std::array<Eigen::Quaterniond, 2> rotations;
    std::array<Eigen::Vector3d, 2> translations;
    EXPECT_EQ(
        solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), points, horizontal, rotations, translations),
        0);
    // Within 1e-9 of horizontal still counts.
    std::array<Eigen::Vector3d, 2> nearly = horizontal;
    nearly[0].z() = 5e-10;
    EXPECT_EQ(
        solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), points, nearly, rotations, translations), 0);
    // These rays come from zero yaw and translation (0, 0, 1), a solvable case. The failure below
    // is therefore due to the zero axis alone, and the same input with the z axis has to succeed.
    const std::array<Eigen::Vector3d, 2> rays{(points[0] + Eigen::Vector3d(0, 0, 1)).normalized(),
                                              (points[1] + Eigen::Vector3d(0, 0, 1)).normalized()};
    EXPECT_EQ(solveUprightTwoPoint(Eigen::Vector3d::Zero(), points, rays, rotations, translations),
              0);
    EXPECT_GE(solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), points, rays, rotations, translations),
              1);
}

// The closed-form decomposition gives the same twisted pair and direction of
// travel as the singular value decomposition E = U·diag(σ, σ, 0)·Vᵀ, on the
// essential matrices the five-point solver finds, and on exact ones scaled
// and of either sign.
TEST(RelativePose, ClosedFormDecompositionMatchesTheSingularVectors) {
    std::mt19937 engine(21);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Eigen::Matrix3d> essentials;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3d axis(unit(engine), unit(engine), unit(engine));
        const Eigen::Matrix3d r =
            Eigen::AngleAxisd(0.3 * unit(engine), axis.normalized()).toRotationMatrix();
        const Eigen::Vector3d t(0.2 * unit(engine), 0.2 * unit(engine), 0.2 * unit(engine));
        std::array<Eigen::Vector3d, 5> x1, x2;
        for (int i = 0; i < 5; ++i) {
            x1[i] = Eigen::Vector3d(unit(engine), unit(engine), 4.0 + 2.0 * unit(engine));
            x2[i] = r * x1[i] + t;
        }
        // The solver has to append to the list: the loop itself adds only 300 exact matrices, so
        // the check for more than 1000 also demands over 700 solver results.
        solveFivePoint(x1, x2, essentials);
        Eigen::Matrix3d skew;
        skew << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        essentials.push_back((trial % 2 ? -3.0 : 0.5) * skew * r);
    }
    ASSERT_GT(essentials.size(), 1000u);
    const Eigen::Matrix3d w = (Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1).finished();
    for (const Eigen::Matrix3d& e : essentials) {
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
        // Negating a 3 x 3 matrix flips its determinant. With u, v and w all at determinant +1, r1
        // and r2 are proper rotations. The sign this may change in E has no meaning, as E is
        // defined only up to scale.
        if (u.determinant() < 0)
            u = -u;
        if (v.determinant() < 0)
            v = -v;
        const Eigen::Matrix3d r1 = u * w * v.transpose(), r2 = u * w.transpose() * v.transpose();
        EssentialDecomposition d;
        ASSERT_TRUE(decomposeEssential(e, d));
        for (const Eigen::Matrix3d& r : d.rotations) {
            EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
            EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
        }
        // Equal singular values leave the first two singular vectors free to turn within their
        // plane, so the order of the two rotations is not fixed. Both pairings are tried, each as
        // a whole.
        const double same = (d.rotations[0] - r1).norm() + (d.rotations[1] - r2).norm();
        const double swapped = (d.rotations[0] - r2).norm() + (d.rotations[1] - r1).norm();
        EXPECT_LT(std::min(same, swapped), 1e-9);
        // The third left singular vector has unit length and a free sign, so the translation must
        // come out with unit length whatever the scale of e.
        EXPECT_LT(std::min((d.translation - u.col(2)).norm(), (d.translation + u.col(2)).norm()),
                  1e-9);
    }
    EssentialDecomposition d;
    EXPECT_FALSE(decomposeEssential(Eigen::Matrix3d::Zero(), d));
}

}  // namespace
