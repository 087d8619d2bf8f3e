/*
 * Checks that the gravity residual reacts to tilt and ignores yaw, and that the gauge-fix residual
 * does the reverse, each in float and double. Two helpers bind a record to its evaluate function
 * and pass a single orientation block through evaluateAll. The tests then turn a base orientation
 * by known angles from the left and compare residuals with closed forms or with the unturned
 * result.
 */
#include "slam/optimization/orientation_priors.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using namespace slam::optimization;
using residual_cases::quaternion;
using residual_cases::stored;
using test_support::evaluateAll;

template <class T>
class OrientationPriorTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(OrientationPriorTest, Scalars);

template <class T>
test_support::BlockEvaluation gravity(const GravityPrior& record, const Eigen::Quaterniond& q) {
    // Parameters stay in double whatever T is; T sets the precision of the residuals and
    // Jacobians. The 2 is the row count.
    return evaluateAll<T>([&](const double* const* p, T* r,
                              T** j) { return GravityPrior::evaluate(record, p, r, j); },
                          {test_support::values(stored(q))}, 2);
}

template <class T>
test_support::BlockEvaluation gaugeFix(const GaugeFixConstraint& record,
                                       const slam::ResidualWeights& weights,
                                       const Eigen::Vector4d& q) {
    return evaluateAll<T>(
        [&](const double* const* p, T* r, T** j) {
            return GaugeFixConstraint::evaluate(record, weights, p, r, j);
        },
        {test_support::values(q)}, 1);
}

// The axis must have unit length, because AngleAxisd does not normalise it.
Eigen::Quaterniond about(const Eigen::Vector3d& axis, double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
}

TYPED_TEST(OrientationPriorTest, GravityPriorHoldsTheTiltOnly) {
    using T = TypeParam;
    GravityPrior record;  // basis x and y, direction up, W = I
    EXPECT_LE(gravity<T>(record, Eigen::Quaterniond::Identity()).residuals.norm(), 0);
    for (const double theta : {0.01, 0.3, 1.2}) {
        SCOPED_TRACE(theta);
        const auto tilted = gravity<T>(record, about(Eigen::Vector3d::UnitX(), theta));
        EXPECT_NEAR(tilted.residuals[0], 0, 1e-7);
        // For a tilt about x the second row is the sine of the angle, not the angle itself: 1.2
        // rad gives 0.932.
        EXPECT_NEAR(tilted.residuals[1], std::sin(theta), 1e-6);
        // Yaw on top of any orientation changes nothing.
        const Eigen::Quaterniond q0 = quaternion(test_support::RandomInputs(51).orientation());
        const auto base = gravity<T>(record, q0);
        const auto yawed = gravity<T>(record, about(Eigen::Vector3d::UnitZ(), theta) * q0);
        EXPECT_LE((yawed.residuals - base.residuals).norm(), 1e-6);
        const auto tiltedAgain = gravity<T>(record, about(Eigen::Vector3d::UnitY(), theta) * q0);
        // A lower bound shows that tilt is still seen from this base: at 0.01 rad the residual
        // must move by more than 0.001, against at most 1e-6 for yaw.
        EXPECT_GT((tiltedAgain.residuals - base.residuals).norm(), theta / 10);
    }
}

TYPED_TEST(OrientationPriorTest, GaugeFixHoldsTheYawOnly) {
    using T = TypeParam;
    slam::ResidualWeights weights;
    weights.gaugeFixWeight = 2.5f;
    GaugeFixConstraint record;
    const Eigen::Quaterniond reference = quaternion(test_support::RandomInputs(52).orientation());
    // Storing rounds the reference to float, so the test continues from the rounded value;
    // starting from the unrounded one would break the exact zero check below.
    record.referenceOrientation = residual_cases::toFloat(stored(reference));
    const Eigen::Quaterniond referenceAsStored =
        quaternion(record.referenceOrientation.cast<double>());
    EXPECT_EQ(gaugeFix<T>(record, weights, stored(referenceAsStored)).residuals[0], 0);
    for (const double theta : {0.02, 0.5, 2.0}) {
        SCOPED_TRACE(theta);
        const auto yawed = gaugeFix<T>(
            record, weights, stored(about(Eigen::Vector3d::UnitZ(), theta) * referenceAsStored));
        // The half angle comes from the quaternion's z component: 0.5 rad gives 2.5 · sin(0.25) =
        // 0.6185.
        EXPECT_NEAR(yawed.residuals[0], 2.5 * std::sin(theta / 2), 1e-6);
        // A turn about x or y has no z component in its quaternion, so the yaw residual must stay
        // at zero even for 2 rad.
        for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}) {
            const auto tilted =
                gaugeFix<T>(record, weights, stored(about(axis, theta) * referenceAsStored));
            EXPECT_NEAR(tilted.residuals[0], 0, 1e-6);
        }
        // −q negates the residual; the Jacobian depends on the reference only.
        const Eigen::Vector4d q =
            stored(about(Eigen::Vector3d::UnitZ(), theta) * referenceAsStored);
        const auto flipped = gaugeFix<T>(record, weights, -q);
        EXPECT_NEAR(flipped.residuals[0], -yawed.residuals[0], 1e-6);
        EXPECT_EQ(flipped.jacobians[0], yawed.jacobians[0]);
    }
}

}  // namespace
