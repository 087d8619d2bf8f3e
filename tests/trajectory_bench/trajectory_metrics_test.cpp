#include "tools/trajectory_bench/trajectory_metrics.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

namespace {

using bench::Alignment;
using bench::TimedPose;

// A walk around a 3 x 2 m ellipse with a bobbing height and turning heading,
// one pose every 0.05 s for `duration` seconds (about 1 m/s).
std::vector<TimedPose> ellipseWalk(double duration, double dt = 0.05) {
    std::vector<TimedPose> poses;
    for (double t = 0.0; t <= duration + 1e-9; t += dt) {
        const double phi = 0.4 * t;
        TimedPose p;
        p.time = t;
        p.position = {3.0 * std::cos(phi), 2.0 * std::sin(phi), 1.4 + 0.05 * std::sin(3.0 * t)};
        p.orientation = Eigen::AngleAxisd(phi + M_PI / 2, Eigen::Vector3d::UnitZ()) *
                        Eigen::AngleAxisd(0.1 * std::sin(t), Eigen::Vector3d::UnitY());
        poses.push_back(p);
    }
    return poses;
}

// Every pose moved by the world transform `a`.
std::vector<TimedPose> transformed(const std::vector<TimedPose>& poses,
                                   const Eigen::Isometry3d& a) {
    std::vector<TimedPose> out = poses;
    const Eigen::Quaterniond q(a.rotation());
    for (TimedPose& p : out) {
        p.position = a * p.position;
        p.orientation = q * p.orientation;
    }
    return out;
}

Eigen::Isometry3d makeTransform(double yaw, double pitch, double roll, const Eigen::Vector3d& t) {
    Eigen::Isometry3d a = Eigen::Isometry3d::Identity();
    a.linear() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                  Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                  Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    a.translation() = t;
    return a;
}

// A truth in a world offset by a known transform: each alignment removes what
// it may (4-DoF only yaw and translation), and the errors say what is left.
TEST(TrajectoryMetrics, AlignmentsRecoverKnownOffsets) {
    struct Case {
        std::string name;
        Eigen::Isometry3d offset;
        bool yawOnly;  // the 4-DoF alignment removes all of it
    };
    const Case cases[] = {
        {"identity", Eigen::Isometry3d::Identity(), true},
        {"translation", makeTransform(0.0, 0.0, 0.0, {4.0, -2.0, 0.5}), true},
        {"yaw and translation", makeTransform(2.5, 0.0, 0.0, {-1.0, 7.0, -0.3}), true},
        {"full rotation", makeTransform(-0.8, 0.15, -0.1, {0.3, 0.2, 1.0}), false},
    };
    const std::vector<TimedPose> truth = ellipseWalk(30.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The estimate lives in a world that the offset takes to the truth's.
        const std::vector<TimedPose> estimate = transformed(truth, c.offset.inverse());
        const auto pairs = bench::associate(estimate, truth);
        ASSERT_EQ(pairs.size(), truth.size());
        const Eigen::Isometry3d rigid = bench::alignTrajectories(pairs, Alignment::Rigid);
        EXPECT_LT((rigid.matrix() - c.offset.matrix()).norm(), 1e-9);
        EXPECT_LT(bench::absoluteError(pairs, rigid).rmse, 1e-9);
        const Eigen::Isometry3d yaw = bench::alignTrajectories(pairs, Alignment::YawTranslation);
        EXPECT_NEAR(yaw.rotation()(2, 2), 1.0, 1e-12);  // about z only
        const double ate4 = bench::absoluteError(pairs, yaw).rmse;
        if (c.yawOnly) {
            EXPECT_LT((yaw.matrix() - c.offset.matrix()).norm(), 1e-9);
            EXPECT_LT(ate4, 1e-9);
        } else {
            EXPECT_GT(ate4, 0.05);
        }
        // Relative errors ignore any world offset.
        EXPECT_LT(bench::relativeError(pairs, 1.0).translationRmse, 1e-9);
        EXPECT_LT(bench::relativeError(pairs, 5.0).rotationMeanDegrees, 1e-6);
        const bench::Drift drift = bench::finalDrift(pairs);
        if (c.yawOnly) {
            EXPECT_LT(drift.position, 1e-9);
            EXPECT_LT(drift.yawDegrees, 1e-7);
        }
    }
}

// White position noise of sigma per axis: the ATE RMSE is sigma sqrt(3) and
// the relative translation error of any segment sigma sqrt(6).
TEST(TrajectoryMetrics, NoiseShowsInAbsoluteAndRelativeErrors) {
    const std::vector<TimedPose> truth = ellipseWalk(200.0, 0.02);
    std::vector<TimedPose> estimate = truth;
    std::mt19937 random(4);
    std::normal_distribution<double> normal(0.0, 0.01);
    for (TimedPose& p : estimate)
        p.position += Eigen::Vector3d(normal(random), normal(random), normal(random));
    const bench::TrajectoryErrors e = bench::evaluateTrajectory(estimate, truth);
    EXPECT_EQ(e.count, static_cast<int>(truth.size()));
    EXPECT_NEAR(e.ateYawTranslation.rmse / (0.01 * std::sqrt(3.0)), 1.0, 0.03);
    EXPECT_NEAR(e.ateRigid.rmse / (0.01 * std::sqrt(3.0)), 1.0, 0.03);
    EXPECT_LE(e.ateRigid.rmse, e.ateYawTranslation.rmse + 1e-12);  // more freedom, less error
    EXPECT_NEAR(e.relative1m.translationRmse / (0.01 * std::sqrt(6.0)), 1.0, 0.05);
    EXPECT_NEAR(e.relative5m.translationRmse / (0.01 * std::sqrt(6.0)), 1.0, 0.05);
    EXPECT_NEAR(e.relative1m.percent, 100.0 * e.relative1m.translationMean / 1.0, 2.0);
    EXPECT_NEAR(e.ateYawTranslationPercent, 100.0 * e.ateYawTranslation.rmse / e.pathLength, 1e-12);
}

// A constant velocity error: drift grows linearly to |v| T; a 1 m segment
// walked in about a second has an error of about |v| x 1 s.
TEST(TrajectoryMetrics, DriftAndSegmentErrorsOfAVelocityError) {
    const std::vector<TimedPose> truth = ellipseWalk(60.0);
    std::vector<TimedPose> estimate = truth;
    const Eigen::Vector3d velocityError(0.01, -0.02, 0.005);
    for (TimedPose& p : estimate)
        p.position += velocityError * p.time;
    // And a world offset of yaw and translation, which the drift's start alignment removes.
    estimate = transformed(estimate, makeTransform(1.0, 0.0, 0.0, {2.0, 3.0, 0.0}));
    const bench::TrajectoryErrors e = bench::evaluateTrajectory(estimate, truth);
    EXPECT_NEAR(e.drift.position, velocityError.norm() * 60.0, 1e-9);
    EXPECT_NEAR(e.drift.percent, 100.0 * e.drift.position / e.pathLength, 1e-12);
    EXPECT_LT(e.drift.yawDegrees, 1e-7);
    // Segment time = length / speed; the ellipse walk's speed is 0.8 to 1.2 m/s.
    EXPECT_GT(e.relative1m.translationMean, velocityError.norm() * 1.0 / 1.25);
    EXPECT_LT(e.relative1m.translationMean, velocityError.norm() * 1.0 / 0.75);
    EXPECT_NEAR(e.relative5m.translationMean / e.relative1m.translationMean, 5.0, 0.5);
    // Path length of the ellipse walk: 0.4 * 60 / (2 pi) turns of 15.87 m, plus the bobbing.
    EXPECT_NEAR(e.pathLength, 15.87 * 0.4 * 60.0 / (2.0 * M_PI), 1.0);
}

// Truth at 20 Hz, estimates in between and beyond: interpolation is exact for
// motion linear in time, estimates outside the truth or across a gap drop out.
TEST(TrajectoryMetrics, AssociationInterpolatesWithinTheTruth) {
    std::vector<TimedPose> truth;
    for (int k = 0; k <= 40; ++k) {
        if (k >= 20 && k < 30)
            continue;  // a 0.55 s gap
        TimedPose p;
        p.time = k / 20.0;
        p.position = {1.0 + 0.5 * p.time, -0.2 * p.time, 1.0};
        p.orientation = Eigen::AngleAxisd(0.3 * p.time, Eigen::Vector3d::UnitZ());
        truth.push_back(p);
    }
    std::vector<TimedPose> estimate;
    for (double t : {-0.01, 0.0, 0.333, 0.9, 1.2, 1.5, 1.999, 2.0, 2.2}) {
        TimedPose p;
        p.time = t;
        estimate.push_back(p);
    }
    const auto pairs = bench::associate(estimate, truth, 0.5);
    std::vector<double> times;
    for (const auto& p : pairs) {
        times.push_back(p.truth.time);
        EXPECT_LT(
            (p.truth.position - Eigen::Vector3d(1.0 + 0.5 * p.truth.time, -0.2 * p.truth.time, 1.0))
                .norm(),
            1e-12);
        EXPECT_NEAR(Eigen::AngleAxisd(p.truth.orientation).angle(), 0.3 * p.truth.time, 1e-12);
    }
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.333, 0.9, 1.5, 1.999, 2.0}));
    EXPECT_EQ(bench::associate(estimate, truth, 1.0).size(), 7u);  // the gap is bridged
}

TEST(TrajectoryMetrics, ShortAndDegenerateTrajectories) {
    // At rest: positions do not spread, so the rotation comes from the orientations.
    std::vector<TimedPose> truth = ellipseWalk(1.0);
    for (TimedPose& p : truth)
        p.position = truth.front().position;
    const Eigen::Isometry3d offset = makeTransform(0.7, 0.0, 0.0, {1.0, 2.0, 3.0});
    const auto pairs = bench::associate(transformed(truth, offset.inverse()), truth);
    EXPECT_LT(
        (bench::alignTrajectories(pairs, Alignment::YawTranslation).matrix() - offset.matrix())
            .norm(),
        1e-9);
    EXPECT_LT((bench::alignTrajectories(pairs, Alignment::Rigid).matrix() - offset.matrix()).norm(),
              1e-9);
    // Shorter than a segment: no segments.
    const bench::RelativeError r =
        bench::relativeError(bench::associate(ellipseWalk(3.0), ellipseWalk(3.0)), 5.0);
    EXPECT_EQ(r.count, 0);
    EXPECT_THROW(bench::relativeError(pairs, 0.0), std::runtime_error);
    // Nothing in common with the truth.
    std::vector<TimedPose> late = ellipseWalk(1.0);
    for (TimedPose& p : late)
        p.time += 100.0;
    try {
        bench::evaluateTrajectory(late, truth);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tavirel error: only 0 of 21 estimated poses fall within the ground truth");
    }
    EXPECT_THROW(bench::alignTrajectories({}, Alignment::Rigid), std::runtime_error);
}

}  // namespace

namespace {

// A shake of known size on a smooth walk shows in the second difference, and
// the smooth walk's own is far below it.
TEST(TrajectoryMetrics, SecondDifferenceMeasuresShake) {
    // 100 poses a second: the walk's own second difference is its acceleration
    // times 1e-4 s^2, well under 0.1 mm.
    const std::vector<TimedPose> truth = ellipseWalk(20.0, 0.01);
    std::vector<Eigen::Vector3d> smooth, shaken;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        smooth.push_back(truth[i].position);
        // +-1 mm alternating along x: second difference 4 mm at every pose.
        shaken.push_back(truth[i].position + Eigen::Vector3d(i % 2 ? 1e-3 : -1e-3, 0, 0));
    }
    const double floor = bench::medianSecondDifference(smooth);
    EXPECT_LT(floor, 1e-4);
    EXPECT_NEAR(bench::medianSecondDifference(shaken), 4e-3, floor + 1e-9);
    EXPECT_EQ(bench::medianSecondDifference({smooth[0], smooth[1]}), 0.0);
}

// An estimate 2 % too small (in a rotated, shifted world) gives the scale
// 1.02, and the truth against itself 1.
TEST(TrajectoryMetrics, SimilarityScaleOfAShrunkEstimate) {
    const std::vector<TimedPose> truth = ellipseWalk(30.0);
    std::vector<TimedPose> estimate = transformed(truth, makeTransform(0.7, 0.1, -0.2, {1, 2, 3}));
    for (TimedPose& p : estimate)
        p.position /= 1.02;
    EXPECT_NEAR(bench::similarityScale(bench::associate(estimate, truth)), 1.02, 1e-9);
    EXPECT_NEAR(bench::similarityScale(bench::associate(truth, truth)), 1.0, 1e-12);
    EXPECT_NEAR(bench::evaluateTrajectory(estimate, truth).scale, 1.02, 1e-9);
}

// Errors drawn from the covariance the estimate states give a mean NEES near
// 3 and about 95 % inside the band; the same errors with a covariance ten
// times too small in variance give about 30.
TEST(TrajectoryMetrics, PositionConsistencyOfDrawnErrors) {
    const std::vector<TimedPose> truth = ellipseWalk(200.0);
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    Eigen::Matrix3d covariance;
    covariance << 4e-4, 1e-4, 0, 1e-4, 2e-4, 0, 0, 0, 1e-4;
    const Eigen::Matrix3d root = covariance.llt().matrixL();
    std::vector<TimedPose> estimate = truth;
    for (TimedPose& p : estimate)
        p.position += root * Eigen::Vector3d(normal(random), normal(random), normal(random));
    const std::vector<bench::PosePair> pairs = bench::associate(estimate, truth);
    const std::vector<Eigen::Matrix3d> stated(pairs.size(), covariance);
    const bench::Consistency good =
        bench::positionConsistency(pairs, stated, Eigen::Isometry3d::Identity());
    EXPECT_EQ(good.count, static_cast<int>(pairs.size()));
    EXPECT_NEAR(good.mean, 3.0, 0.25);
    EXPECT_NEAR(good.inside, 0.95, 0.02);
    const std::vector<Eigen::Matrix3d> overconfident(pairs.size(), 0.1 * covariance);
    EXPECT_NEAR(bench::positionConsistency(pairs, overconfident, Eigen::Isometry3d::Identity()).mean,
                30.0, 2.5);
    // Zero covariances (a runner without them) are left out.
    const std::vector<Eigen::Matrix3d> none(pairs.size(), Eigen::Matrix3d::Zero());
    EXPECT_EQ(bench::positionConsistency(pairs, none, Eigen::Isometry3d::Identity()).count, 0);
}

}  // namespace
