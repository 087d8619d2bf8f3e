#include "aft/vio_factor_recoverer.hpp"

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/aft_maintenance/vio_sub_map_scene.hpp"
#include "tests/support/recording_debug_publisher.hpp"

namespace {

using imu_intervals::KeyFrameState;
using Vector26 = Eigen::Matrix<double, 26, 1>;
using Vector30 = Eigen::Matrix<double, 30, 1>;
namespace so = slam::optimization;

using vio_sub_map::kFirst;
using vio_sub_map::kLast;
using vio_sub_map::kMiddle;
using vio_sub_map::stateIn;
using vio_sub_map::SubMapScene;

odometry::Parameters parametersWithScale(float poseGraphPositionScale) {
    odometry::Parameters parameters;
    parameters.slam.poseGraphPositionScale = poseGraphPositionScale;
    return parameters;
}

Vector26 residual(const so::VioFactor& factor, const KeyFrameState& a, const KeyFrameState& b) {
    const imu_intervals::FactorParameters p(a, b);
    Vector26 r;
    so::VioFactor::evaluate<double>(factor, p.blocks, r.data(), nullptr);
    return r;
}

// N then P, as the prior orders them.
std::pair<KeyFrameState, KeyFrameState> movedPair(const KeyFrameState& p, const KeyFrameState& n,
                                                  const Vector30& d) {
    return {imu_intervals::moved(p, d.tail<15>()), imu_intervals::moved(n, d.head<15>())};
}

// Against the marginal prior of the same sub-map (½·δᵀ·M·δ − gᵀ·δ over N's
// then P's tangent coordinates): along the 26 gauge-preserving directions the
// factor's cost has the prior's gradient and Gauss–Newton matrix at the
// linearisation point, and its change matches the prior's up to a
// difference that falls faster than the change as the moves shrink.
TEST(VioFactorRecovererTest, CostMatchesTheMarginalPriorAlongGaugePreservingMoves) {
    SubMapScene scene;
    const odometry::Parameters parameters = parametersWithScale(0.25f);
    auto recoverer = aft::mapCullingHelpers::createVioFactorRecoverer(parameters);
    so::VioFactor factor;
    ASSERT_TRUE(
        recoverer->recover(scene.map(), scene.slice, kFirst, kLast, factor, nullptr, false));

    auto subMap = slam::createMap();
    slam::MapSlice::copySubMap(scene.slice, scene.map(), *subMap);
    auto optimizer = slam::createMapOptimizer(parameters, 2);
    // The solver keeps the variables that lead its layout: N and P first.
    slam::MapSlice leading;
    slam::MapSlice::Builder builder;
    builder.reset(*subMap).addKeyFrame(kLast).addKeyFrame(kFirst).addKeyFrame(kMiddle);
    builder.addFixedCameras();
    for (const int id : {kFirst, kMiddle, kLast})
        builder.addObservedMapPoints(id);
    builder.build(leading);
    slam::MarginalizationPrior prior;
    ASSERT_TRUE(optimizer->marginalize(
        *subMap, &leading,
        {{slam::VariableId::kKeyFrame, kLast}, {slam::VariableId::kKeyFrame, kFirst}},
        parameters.slam.vioFactorRecoveryDamping, prior));
    const Eigen::MatrixXd& M = prior.matrix;
    const Eigen::VectorXd& g = prior.vector;
    const KeyFrameState p = stateIn(*subMap, kFirst), n = stateIn(*subMap, kLast);
    const Eigen::Matrix<double, 30, 26> D = imu_intervals::observableDirections(n, p);

    // The cost's gradient and Gauss–Newton matrix along D, from central
    // differences of the residual.
    const Vector26 r0 = residual(factor, p, n);
    Eigen::Matrix<double, 26, 26> jacobian;
    const double step = 1e-6;
    for (int j = 0; j < 26; ++j) {
        const auto [p1, n1] = movedPair(p, n, step * D.col(j));
        const auto [p2, n2] = movedPair(p, n, -step * D.col(j));
        jacobian.col(j) = (residual(factor, p1, n1) - residual(factor, p2, n2)) / (2 * step);
    }
    const Eigen::VectorXd priorGradient = -(D.transpose() * g);
    const Eigen::MatrixXd priorMatrix = D.transpose() * M * D;
    EXPECT_LE((jacobian.transpose() * r0 - priorGradient).norm(), 1e-5 * priorGradient.norm());
    EXPECT_LE((jacobian.transpose() * jacobian - priorMatrix).norm(), 1e-5 * priorMatrix.norm());

    std::mt19937 random(5630);
    std::normal_distribution<double> normal;
    Eigen::Matrix<double, 26, 1> z;
    for (int j = 0; j < 26; ++j)
        z[j] = normal(random);
    // Scaled so that a unit move changes the prior's cost by about one unit.
    const Vector30 direction = D * z / std::sqrt(z.dot(priorMatrix * z));
    double previous = 0;
    for (const double size : {1.0, 0.1, 0.01}) {
        const Vector30 d = size * direction;
        const auto [p1, n1] = movedPair(p, n, d);
        const double change = 0.5 * (residual(factor, p1, n1).squaredNorm() - r0.squaredNorm());
        const double expected = 0.5 * d.dot(M * d) - g.dot(d);
        const double relative = std::abs(change - expected) / std::abs(expected);
        std::printf("move %.2g: factor cost change %.6e, prior %.6e, relative difference %.2e\n",
                    size, change, expected, relative);
        if (previous > 0) {
            EXPECT_LT(relative, 0.5 * previous) << size;
        }
        previous = relative;
    }
    EXPECT_LT(previous, 1e-3);
}

// poseGraphPositionScale 0.5 (s = 2) halves the existing VIO factors of the
// sub-map before the marginalisation and doubles the result: the same as
// recovering with s = 1 from a map whose VIO factor is halved, doubled.
TEST(VioFactorRecovererTest, PoseGraphScaleWeighsExistingVioFactorsDown) {
    SubMapScene scene(30), halved(15);
    auto unitScale = aft::mapCullingHelpers::createVioFactorRecoverer(parametersWithScale(0.25f));
    auto doubleScale = aft::mapCullingHelpers::createVioFactorRecoverer(parametersWithScale(0.5f));
    so::VioFactor scaled, reference, unscaled;
    ASSERT_TRUE(
        doubleScale->recover(scene.map(), scene.slice, kFirst, kLast, scaled, nullptr, false));
    ASSERT_TRUE(
        unitScale->recover(halved.map(), halved.slice, kFirst, kLast, reference, nullptr, false));
    ASSERT_TRUE(
        unitScale->recover(scene.map(), scene.slice, kFirst, kLast, unscaled, nullptr, false));
    const double size = reference.sqrtInformation.cwiseAbs().maxCoeff();
    EXPECT_LE((scaled.sqrtInformation - 2 * reference.sqrtInformation).cwiseAbs().maxCoeff(),
              1e-9 * size);
    EXPECT_LE((scaled.residualOffset - 2 * reference.residualOffset).cwiseAbs().maxCoeff(),
              1e-9 * reference.residualOffset.cwiseAbs().maxCoeff());
    // The visual residuals weigh relatively more than without the scaling.
    EXPECT_GT((scaled.sqrtInformation - 2 * unscaled.sqrtInformation).cwiseAbs().maxCoeff(),
              1e-3 * size);
    // The source map keeps its own factor.
    const Eigen::Matrix<double, 26, 26> kept =
        scene.map().getOdometryLink(kMiddle, kLast).vioFactor().sqrtInformation;
    EXPECT_TRUE(kept.isApprox(30 * Eigen::Matrix<double, 26, 26>::Identity(), 0));
}

// Optimising the copy first moves N towards the truth; the moved pose is
// reported and the source map is left as it was.
TEST(VioFactorRecovererTest, OptimisingFirstReportsTheLastPoseOfTheCopy) {
    SubMapScene scene;
    const util::SE3 before = scene.map().getKeyFrame(kLast, true).pose;
    odometry::Parameters parameters = parametersWithScale(0.25f);
    parameters.slam.vioFactorRecoveryIterations = 10;
    auto recoverer = aft::mapCullingHelpers::createVioFactorRecoverer(parameters);
    so::VioFactor factor;
    util::SE3 last;
    ASSERT_TRUE(recoverer->recover(scene.map(), scene.slice, kFirst, kLast, factor, &last, true));
    const util::SE3& truth = scene.synthetic.truePoses[kLast];
    const util::SE3& first = scene.synthetic.truePoses[kFirst];
    // Relative to P, whose pose anchors the optimisation.
    const auto relativeError = [&](const util::SE3& pose) {
        const util::SE3& p = scene.map().getKeyFrame(kFirst, true).pose;
        const Eigen::Vector3d estimated =
            p.rotation.conjugate() * (pose.translation - p.translation);
        const Eigen::Vector3d expected =
            first.rotation.conjugate() * (truth.translation - first.translation);
        return (estimated - expected).norm();
    };
    EXPECT_LT(relativeError(last), 0.5 * relativeError(before));
    EXPECT_EQ(scene.map().getKeyFrame(kLast, true).pose.translation, before.translation);
}

TEST(VioFactorRecovererTest, PublishesTheSubMapWithShiftedIdsAndFlags) {
    SubMapScene scene;
    auto recoverer = aft::mapCullingHelpers::createVioFactorRecoverer(parametersWithScale(0.25f));
    test_support::RecordingDebugPublisher nothingYet;
    recoverer->publishDebug(nothingYet);
    EXPECT_TRUE(nothingYet.calls.empty());
    so::VioFactor factor;
    ASSERT_TRUE(
        recoverer->recover(scene.map(), scene.slice, kFirst, kLast, factor, nullptr, false));
    test_support::RecordingDebugPublisher publisher;
    recoverer->publishDebug(publisher);
    ASSERT_EQ(publisher.keyFrames.size(), 3u);
    const std::uint32_t expectedFlags[3] = {256 + 64, 256, 256 + 64};
    for (int i = 0; i < 3; ++i) {
        const auto& published = publisher.keyFrames[static_cast<std::size_t>(i)];
        const slam::KeyFrame& keyFrame = scene.map().getKeyFrame(i + 1, true);
        EXPECT_EQ(published.id, i + 1 - 100000);
        EXPECT_EQ(published.time, keyFrame.time);
        EXPECT_EQ(published.flags, expectedFlags[i]);
        EXPECT_EQ(published.pose, util::SE3::matrix(keyFrame.pose));
    }
    std::size_t points = 0;
    for (const auto& v : scene.slice.variables)
        points += v.kind == slam::VariableId::kMapPoint;
    ASSERT_EQ(publisher.mapPoints.size(), points);
    for (const auto& point : publisher.mapPoints) {
        EXPECT_EQ(point.flags, 1024u);
        EXPECT_EQ(point.position, scene.map().getMapPoint(point.id).position);
    }
    // Key frames first, then the points.
    EXPECT_EQ(publisher.calls.front(), "publishKeyFrame");
    EXPECT_EQ(publisher.calls.back(), "publishMapPoint");
}

// Slices the marginalisation cannot keep P and N of, or without the
// information to make a factor, fail without writing the factor.
TEST(VioFactorRecovererTest, RefusedSlicesWriteNothing) {
    SubMapScene scene;
    auto recoverer = aft::mapCullingHelpers::createVioFactorRecoverer(parametersWithScale(0.25f));
    struct Case {
        const char* name;
        slam::MapSlice slice;
        int first, last;
    };
    std::vector<Case> cases;
    cases.push_back({"P fixed", scene.slice, kFirst, kLast});
    cases.back().slice.fixed.insert({slam::VariableId::kKeyFrame, kFirst});
    cases.push_back({"N anchors the slice", scene.slice, kFirst, kLast});
    cases.back().slice.anchorKeyFrameId = kLast;
    cases.push_back({"P and N the same", scene.slice, kFirst, kFirst});
    cases.push_back({"N outside the slice", scene.slice, kFirst, 7});
    slam::MapSlice alone;
    slam::MapSlice::Builder builder;
    builder.reset(scene.map()).addKeyFrame(kFirst).addKeyFrame(kLast).build(alone);
    cases.push_back({"nothing ties P to N", alone, kFirst, kLast});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        so::VioFactor factor;
        factor.residualOffset.setConstant(9);
        EXPECT_FALSE(
            recoverer->recover(scene.map(), c.slice, c.first, c.last, factor, nullptr, false));
        EXPECT_EQ(factor.residualOffset, Vector26::Constant(9));
    }
}

}  // namespace
