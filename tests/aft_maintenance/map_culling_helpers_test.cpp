// Taking key frames out of a VIO map without losing what they carried: the
// factor merger (IMU factors merged, VIO factors recovered, plain removal
// where a link is missing), the simple and full marginalisers (one prior,
// nothing changed on failure), the key-frame remover's choice among them and
// the merge of a VIO map update into the SLAM map.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/map_culling_helpers.hpp"
#include "aft/map_maintenance_checks.hpp"
#include "aft/vio_map_culling.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "tests/aft_maintenance/imu_chain_scene.hpp"
#include "tests/aft_maintenance/vio_sub_map_scene.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using namespace aft::mapCullingHelpers;
namespace so = slam::optimization;
using imu_intervals::KeyFrameState;

// Evaluates the 15 residuals of a factor between two key-frame states. The lambda wraps the factor
// in the block type the optimiser's cost function takes, so the tests measure the same residual as
// the solver.
Eigen::Matrix<double, 15, 1> residualOf(const aft::NonLinearRecoveredImuFactor& f,
                                        const KeyFrameState& a, const KeyFrameState& b) {
    return imu_intervals::evaluateFactor(
        [&f](const double* const* p, double* r, double** j) {
            so::RecoveredImuBlock block;
            block.factor = f;
            return so::RecoveredImuBlock::evaluate<double>(block, p, r, j);
        },
        a, b);
}

TEST(FactorMerger, AMiddleKeyFrameBetweenTwoImuFactorsLeavesOneMergedImuFactor) {
    odometry::Parameters parameters;
    imu_chain::Scene scene(4, 30);
    // Counted before the removal, to show at the end that key frame 3 loses none of its
    // observations when its neighbour goes.
    const std::size_t observations = scene.map->observedMapPointIds(3).size();
    // Both factors are copied by value, because removing key frame 2 deletes the links that hold
    // them and the costs are compared afterwards.
    const aft::NonLinearRecoveredImuFactor first =
        scene.map->getOdometryLink(1, 2).recoveredImuFactor();
    const aft::NonLinearRecoveredImuFactor second =
        scene.map->getOdometryLink(2, 3).recoveredImuFactor();
    auto merger = createFactorMerger(parameters);
    // The arguments are the key frame to remove, the one after it and the anchor, which is -1
    // where no full marginalisation is involved.
    ASSERT_TRUE(merger->removeKeyFrame(*scene.map, 2, 3, -1));
    EXPECT_EQ(scene.map->findKeyFrame(2, false), nullptr);
    EXPECT_FALSE(scene.map->hasOdometryLink(1, 2));
    EXPECT_FALSE(scene.map->hasOdometryLink(2, 3));
    ASSERT_TRUE(scene.map->hasOdometryLink(1, 3));
    const slam::OdometryLink& link = scene.map->getOdometryLink(1, 3);
    EXPECT_EQ(link.kind(), slam::OdometryLink::kRecoveredImuFactor);
    // The merged factor spans both intervals, from key frame 1 to 3.
    EXPECT_NEAR(link.recoveredImuFactor().deltaTime, 2 * imu_chain::kInterval, 1e-6);
    // Eliminating key frame 2 keeps the best the two factors could say about
    // key frames 1 and 3: at the truth the merged cost is at most theirs.
    const auto cost = [](const Eigen::Matrix<double, 15, 1>& r) { return 0.5 * r.squaredNorm(); };
    // The merged cost is what remains after choosing the best state for key frame 2. The true
    // state is just one of the choices, so the sum of the two costs there cannot be lower, apart
    // from rounding, which the 1e-6 allows for.
    const double merged =
        cost(residualOf(link.recoveredImuFactor(), scene.truth[1], scene.truth[3]));
    const double separate = cost(residualOf(first, scene.truth[1], scene.truth[2])) +
                            cost(residualOf(second, scene.truth[2], scene.truth[3]));
    EXPECT_LE(merged, separate + 1e-6);
    std::printf("cost at the truth: merged %.3g, the two factors %.3g\n", merged, separate);
    // The chain is closed again: key frame 3 now follows key frame 1 directly, matching the new
    // link.
    EXPECT_EQ(scene.map->getKeyFrame(3, false).previous, &scene.map->getKeyFrame(1, false));
    // The other key frames keep their observations.
    EXPECT_EQ(scene.map->observedMapPointIds(3).size(), observations);
}

TEST(FactorMerger, AVioFactorOnEitherSideGivesAVioFactor) {
    odometry::Parameters parameters;
    vio_sub_map::SubMapScene scene;
    slam::Map& map = scene.map();
    // P→K carries an IMU reading, K→N a VIO factor.
    ASSERT_EQ(map.getOdometryLink(vio_sub_map::kMiddle, vio_sub_map::kLast).kind(),
              slam::OdometryLink::kVioFactor);
    auto merger = createFactorMerger(parameters);
    ASSERT_TRUE(merger->removeKeyFrame(map, vio_sub_map::kMiddle, vio_sub_map::kLast, -1));
    ASSERT_TRUE(map.hasOdometryLink(vio_sub_map::kFirst, vio_sub_map::kLast));
    // One VIO factor among the two links is enough to make the result a VIO factor and not a
    // recovered IMU factor.
    EXPECT_EQ(map.getOdometryLink(vio_sub_map::kFirst, vio_sub_map::kLast).kind(),
              slam::OdometryLink::kVioFactor);
    EXPECT_EQ(map.findKeyFrame(vio_sub_map::kMiddle, false), nullptr);
}

TEST(FactorMerger, WhatIsNotMerged) {
    odometry::Parameters parameters;
    auto merger = createFactorMerger(parameters);
    {
        SCOPED_TRACE("a link missing on one side: plain removal");
        imu_chain::Scene scene(3);
        // With the link from 2 to 3 gone there is nothing to merge with. The key frame is still
        // removed and takes its other link along, and no link from 1 to 3 is made up in its place.
        scene.map->removeOdometryLink(2, 3);
        ASSERT_TRUE(merger->removeKeyFrame(*scene.map, 2, 3, -1));
        EXPECT_EQ(scene.map->findKeyFrame(2, false), nullptr);
        EXPECT_TRUE(scene.map->odometryLinks().empty());
    }
    {
        SCOPED_TRACE("a single IMU sample before a middle key frame");
        imu_chain::Scene scene(3);
        // Replaces the link's factor by a bare IMU sample, a kind the merger refuses on a middle
        // key frame.
        scene.map->getOdometryLink(1, 2).setImuSample(aft::ImuSample());
        EXPECT_EQ(test_support::messageOf([&] { merger->removeKeyFrame(*scene.map, 2, 3, -1); }),
                  "Tavirel error: x:102");
        // Ties the number in the message to the named check, so that renumbering the checks shows
        // up here.
        EXPECT_EQ(aft::kCheckMiddleLinkKind, 102);
        // The check comes before any removal, so the refused key frame is still in the map.
        EXPECT_NE(scene.map->findKeyFrame(2, false), nullptr);
    }
}

TEST(SimpleMarginalizer, TwoMarginalisationsLeaveOnePriorOnTheNextKeyFrame) {
    odometry::Parameters parameters;
    imu_chain::Scene scene(4);
    auto marginalizer = createSimpleMarginalizer(parameters);
    // Key frame 1 is eliminated together with its link to 2, which leaves a prior on key frame 2
    // alone.
    ASSERT_TRUE(marginalizer->marginalize(*scene.map, 1, 2, -1));
    ASSERT_TRUE(scene.map->hasMarginalizationPrior());
    EXPECT_EQ(scene.map->marginalizationPriorVariables().size(), 1u);
    EXPECT_EQ(scene.map->marginalizationPriorVariables()[0].id, 2);
    // The prior on key frame 2 now goes into the elimination of 2. The result replaces it as a
    // single prior on key frame 3; priors do not pile up.
    ASSERT_TRUE(marginalizer->marginalize(*scene.map, 2, 3, -1));
    const std::vector<slam::VariableId>& variables = scene.map->marginalizationPriorVariables();
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0].kind, slam::VariableId::kKeyFrame);
    EXPECT_EQ(variables[0].id, 3);
    EXPECT_EQ(scene.map->marginalizationPrior().form, slam::MarginalizationPrior::kJacobianForm);
    // Pose, rotation and velocity/bias of key frame 3: 15 tangent columns.
    EXPECT_EQ(scene.map->marginalizationPrior().matrix.cols(), 15);
    EXPECT_EQ(scene.map->keyFrameCount(), 2u);
    EXPECT_EQ(scene.map->getKeyFrame(3, false).previous, nullptr);
}

TEST(SimpleMarginalizer, APriorThatCannotBeConvertedKeepsTheOldOne) {
    odometry::Parameters parameters;
    imu_chain::Scene scene(4);
    // This marginaliser is made while the damping is still valid, so that there is an old prior to
    // keep.
    ASSERT_TRUE(createSimpleMarginalizer(parameters)->marginalize(*scene.map, 1, 2, -1));
    // A copy, since the comparison below has to be with the prior as it was before the failing
    // call.
    const slam::MarginalizationPrior before = scene.map->marginalizationPrior();
    // A negative damping larger than the information leaves no Cholesky factor.
    parameters.slam.marginalizationDamping = -1e12f;
    auto failing = createSimpleMarginalizer(parameters);
    EXPECT_FALSE(failing->marginalize(*scene.map, 2, 3, -1));
    ASSERT_TRUE(scene.map->hasMarginalizationPrior());
    EXPECT_EQ(scene.map->marginalizationPriorVariables()[0].id, 2);
    EXPECT_EQ(scene.map->marginalizationPrior().matrix, before.matrix);
    // Key frame 2 may leave only once its information has been turned into a new prior. The
    // failure comes before that, so the key frame and the old prior on it stay together.
    EXPECT_NE(scene.map->findKeyFrame(2, false), nullptr);
}

TEST(FullMarginalizer, MarginalisesInTheFirstEstimateMapAndCopiesThePrior) {
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    imu_chain::Scene scene(10, 20);
    auto marginalizer = createFullMarginalizer(parameters);
    // Taken before the call. Two links leave the map with the first marginalisation, and the one
    // from 1 to 2 is among them.
    const int links = static_cast<int>(scene.map->odometryLinks().size());
    ASSERT_TRUE(marginalizer->marginalize(*scene.map, 1, 2, 6));
    EXPECT_EQ(scene.map->findKeyFrame(1, false), nullptr);
    ASSERT_TRUE(scene.map->hasMarginalizationPrior());
    // The prior is over the key frames that shared links or map points
    // with key frame 1 (up to the anchor), which the first-estimate map keeps
    // without links or observations.
    const auto fejMap = [&]() -> const slam::Map& { return marginalizer->firstEstimateMap(); };
    const slam::Map& fej = fejMap();
    // The first-estimate map holds exactly as many key frames as the prior has variables, so each
    // variable stands for one whole key frame.
    EXPECT_EQ(fej.keyFrameCount(), scene.map->marginalizationPriorVariables().size());
    EXPECT_GE(fej.keyFrameCount(), 1u);
    EXPECT_TRUE(fej.odometryLinks().empty());
    EXPECT_FALSE(scene.map->hasOdometryLink(1, 2));
    EXPECT_EQ(static_cast<int>(scene.map->odometryLinks().size()), links - 2);
    // A prior variable that named a removed key frame would leave the optimiser with a constraint
    // on a state that no longer exists.
    for (const slam::VariableId& v : scene.map->marginalizationPriorVariables())
        EXPECT_NE(scene.map->findKeyFrame(v.id, false), nullptr);

    // A second removal goes through the same first-estimate map.
    ASSERT_TRUE(marginalizer->marginalize(*scene.map, 2, 3, 6));
    EXPECT_EQ(scene.map->findKeyFrame(2, false), nullptr);
    EXPECT_EQ(fejMap().findKeyFrame(2, false), nullptr);

    // Refresh: rebuilt from the map's prior, the key frames and links it stands
    // for dropped from the map.
    marginalizer->refresh(*scene.map);
    EXPECT_EQ(fejMap().keyFrameCount(), scene.map->marginalizationPriorVariables().size());
    // This scene has no prior, so the refresh empties the first-estimate map and drops nothing:
    // all three key frames stay.
    imu_chain::Scene empty(3);
    marginalizer->refresh(*empty.map);
    EXPECT_EQ(fejMap().keyFrameCount(), 0u);
    EXPECT_EQ(empty.map->keyFrameCount(), 3u);
}

TEST(FullMarginalizer, AFailureLeavesBothMapsAsTheyWere) {
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    // Set before the marginaliser is created, so that its very first call fails and no earlier
    // prior can hide a partial change.
    parameters.slam.marginalizationDamping = -1e12f;
    imu_chain::Scene scene(6, 20);
    auto marginalizer = createFullMarginalizer(parameters);
    // The counts cover what the marginalisation takes out of the map: links, observations and
    // points.
    const std::size_t links = scene.map->odometryLinks().size();
    const std::size_t observed = scene.map->observedMapPointIds(1).size();
    const std::size_t points = scene.map->mapPointCount();
    EXPECT_FALSE(marginalizer->marginalize(*scene.map, 1, 2, 4));
    EXPECT_EQ(scene.map->odometryLinks().size(), links);
    EXPECT_EQ(scene.map->observedMapPointIds(1).size(), observed);
    EXPECT_EQ(scene.map->mapPointCount(), points);
    EXPECT_NE(scene.map->findKeyFrame(1, false), nullptr);
    EXPECT_FALSE(scene.map->hasMarginalizationPrior());
    const slam::Map& fej = marginalizer->firstEstimateMap();
    // Whatever the attempt brought into the first-estimate map has to be gone again, otherwise the
    // next call would start from leftovers of the failed one.
    EXPECT_EQ(fej.keyFrameCount(), 0u);
    EXPECT_EQ(fej.mapPointCount(), 0u);
    EXPECT_TRUE(fej.odometryLinks().empty());
}

TEST(KeyFrameRemover, ChoosesHowAKeyFrameLeaves) {
    odometry::Parameters parameters;
    {
        SCOPED_TRACE("the oldest without a marginaliser: the next one starts at its map pose");
        imu_chain::Scene scene(3);
        slam::KeyFrame& next = scene.map->getKeyFrame(2, false);
        // Moves the map pose away from the VIO pose, so that the equality below can come only from
        // the removal copying one onto the other.
        next.pose.translation += Eigen::Vector3d(0.5, 0, 0);
        // With false there is no marginaliser. The oldest key frame then leaves no prior behind,
        // and the next one takes its place as the start of the chain.
        auto remover = createKeyFrameRemover(false, parameters);
        ASSERT_TRUE(remover->removeKeyFrame(*scene.map, 1, 2, -1));
        EXPECT_EQ(next.vioPose.translation, next.pose.translation);
        EXPECT_EQ(next.vioPose.rotation.coeffs(), next.pose.rotation.coeffs());
        EXPECT_FALSE(scene.map->hasMarginalizationPrior());
    }
    {
        SCOPED_TRACE("the oldest with a marginaliser: a prior");
        imu_chain::Scene scene(3);
        ASSERT_TRUE(createKeyFrameRemover(true, parameters)->removeKeyFrame(*scene.map, 1, 2, -1));
        EXPECT_TRUE(scene.map->hasMarginalizationPrior());
    }
    {
        SCOPED_TRACE("the newest: plain");
        imu_chain::Scene scene(3);
        // The -1 in second place says that no key frame follows. With nothing on the far side
        // there is nothing to merge, and key frames 1 and 2 remain.
        ASSERT_TRUE(createKeyFrameRemover(true, parameters)->removeKeyFrame(*scene.map, 3, -1, -1));
        EXPECT_EQ(scene.map->keyFrameCount(), 2u);
    }
    {
        SCOPED_TRACE("a middle one: merged");
        imu_chain::Scene scene(3);
        ASSERT_TRUE(createKeyFrameRemover(true, parameters)->removeKeyFrame(*scene.map, 2, 3, -1));
        EXPECT_TRUE(scene.map->hasOdometryLink(1, 3));
    }
    {
        SCOPED_TRACE("full marginalisation takes a middle one up to the anchor");
        // The parameters are shared by the blocks, so this one has to stay last: those above rely
        // on full marginalisation being off.
        parameters.slam.fullMarginalization = true;
        imu_chain::Scene scene(5, 10);
        // The same middle key frame as in the block before, but 2 lies below the anchor 4. It is
        // therefore turned into a prior, and no merged link from 1 to 3 appears.
        ASSERT_TRUE(createKeyFrameRemover(true, parameters)->removeKeyFrame(*scene.map, 2, 3, 4));
        EXPECT_TRUE(scene.map->hasMarginalizationPrior());
        EXPECT_FALSE(scene.map->hasOdometryLink(1, 3));
    }
}

TEST(MergeVioMapUpdate, AddsWhatTheSlamMapLacksAndMergingTwiceChangesNothing) {
    imu_chain::Scene update(4, 10);
    // Gives key frame 1 a pose sample, so that the merge has one to carry over and, the second
    // time, one it must not add again.
    update.map->addKeyFramePoseSample(1).initKind4();
    std::unique_ptr<slam::Map> slamMap = slam::createMap();
    aft::mergeVioMapUpdate(*slamMap, *update.map);
    EXPECT_EQ(slamMap->keyFrameCount(), 4u);
    EXPECT_EQ(slamMap->cameraCount(), 2u);
    EXPECT_EQ(slamMap->mapPointCount(), update.map->mapPointCount());
    EXPECT_EQ(slamMap->odometryLinks().size(), 3u);
    // The predecessor is compared by address: it must be the SLAM map's own key frame 1, not the
    // one in the update, which may be destroyed first.
    EXPECT_EQ(slamMap->getKeyFrame(2, false).previous, &slamMap->getKeyFrame(1, false));
    EXPECT_EQ(slamMap->velocityBiasCount(), 4u);
    EXPECT_EQ(slamMap->keyFramePoseSamples(1).size(), 1u);
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(slamMap->observedMapPointIds(id).size(),
                  update.map->observedMapPointIds(id).size());

    // The SLAM side has moved a key frame meanwhile: a second merge keeps it.
    slamMap->getKeyFrame(2, false).pose.translation.x() += 1;
    const Eigen::Vector3d moved = slamMap->getKeyFrame(2, false).pose.translation;
    aft::mergeVioMapUpdate(*slamMap, *update.map);
    EXPECT_EQ(slamMap->keyFrameCount(), 4u);
    // Four key frames in a chain have three links. Links, pose samples and observations are
    // counted again, because a second merge could duplicate them even where the key frames stay
    // the same.
    EXPECT_EQ(slamMap->odometryLinks().size(), 3u);
    EXPECT_EQ(slamMap->keyFramePoseSamples(1).size(), 1u);
    EXPECT_EQ(slamMap->getKeyFrame(2, false).pose.translation, moved);
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(slamMap->observedMapPointIds(id).size(),
                  update.map->observedMapPointIds(id).size());
}

}  // namespace
