/*
 * Checks the two-row reprojection residual and the three-row variant that adds inverse depth, both
 * in float and double. Most cases place the poses at the identity, so the expected numbers follow
 * directly from the point's coordinates. The two kinds treat a point at or behind the camera
 * differently: the first returns false with zero outputs, the second clamps the depth and still
 * returns true. The remaining tests cover the weights, the motion correction and the sign of the
 * quaternions.
 */
#include "slam/optimization/reprojection_residuals.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using slam::optimization::ReprojectionError;
using slam::optimization::ReprojectionErrorWithDepth;
using test_support::evaluateAll;
using test_support::ParameterBlocks;

// Quaternions are stored with the scalar last, so the identity ends in 1.
const std::vector<double> kIdentityOrientation = {0, 0, 0, 1};
const std::vector<double> kZero3 = {0, 0, 0};

// Key frame and camera at the identity, so the camera-frame point is the map point.
ParameterBlocks atIdentity(const Eigen::Vector3d& point) {
    // The block order matters to the tests below: blocks 1 and 4 are orientations and block 2 is
    // the map point.
    return {kZero3, kIdentityOrientation, test_support::values(point), kZero3,
            kIdentityOrientation};
}

template <class T>
test_support::BlockEvaluation evaluateReprojection(const ReprojectionError& record,
                                                   const ParameterBlocks& blocks) {
    // The return value of evaluate is passed on and reaches the tests as e.result, which is how
    // they tell a valid observation from an invalid one.
    return evaluateAll<T>([&](const double* const* p, T* r,
                              T** j) { return ReprojectionError::evaluate(record, p, r, j); },
                          blocks, 2);
}

template <class T>
class ReprojectionPrecisionTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReprojectionPrecisionTest, Scalars);

// A point that is not in front of the camera is an invalid observation: the
// result says so and every output is zero, never the mirrored projection or a
// division by zero.
TYPED_TEST(ReprojectionPrecisionTest, PointNotInFrontOfTheCameraIsInvalid) {
    using T = TypeParam;
    slam::KeyFrameMotion turning;
    turning.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
    slam::KeyFrameMotion forward;
    forward.velocity = Eigen::Vector3d(0, 0, 1);  // with τ = −1 it moves the point by −1 in z
    struct Case {
        const char* name;
        Eigen::Vector3d point;
        float timeOffset;
        const slam::KeyFrameMotion* motion;
    };
    // In the motion case the depth goes from 0.01 to 0.01 − 1 = −0.99, so the check has to follow
    // the correction. A not-a-number offset makes the corrected depth not-a-number, and since
    // ordered comparisons with it are false, a test for depth ≤ 0 would let it through.
    const Case cases[] = {
        {"behind", Eigen::Vector3d(0.2, -0.1, -2), 0, nullptr},
        {"zero depth", Eigen::Vector3d(0.2, -0.1, 0), 0, nullptr},
        {"negative zero depth", Eigen::Vector3d(0.2, -0.1, -0.0), 0, nullptr},
        {"moved behind by the motion correction", Eigen::Vector3d(0, 0, 0.01), -1.0f, &forward},
        {"not-a-number time offset", Eigen::Vector3d(0.2, -0.1, 2),
         std::numeric_limits<float>::quiet_NaN(), &turning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReprojectionError record;
        record.timeOffset = c.timeOffset;
        record.motion = c.motion;
        const auto e = evaluateReprojection<T>(record, atIdentity(c.point));
        EXPECT_FALSE(e.result);
        EXPECT_TRUE(e.complete);
        EXPECT_EQ(e.residuals, Eigen::Vector2d::Zero());
        for (const auto& j : e.jacobians)
            EXPECT_EQ(j, Eigen::MatrixXd::Zero(j.rows(), j.cols()));
    }
    // Just in front of the camera the observation is valid.
    const auto front =
        evaluateReprojection<T>(ReprojectionError(), atIdentity(Eigen::Vector3d(0, 0, 1e-3)));
    EXPECT_TRUE(front.result);
}

TYPED_TEST(ReprojectionPrecisionTest, ResidualIsTheWeightedDifferenceOfNormalisedCoordinates) {
    using T = TypeParam;
    ReprojectionError record;
    record.observation = Eigen::Vector2f(0.25f, -0.5f);
    const Eigen::Vector3d point(1, 0.5, 2);  // projects to (0.5, 0.25)
    auto e = evaluateReprojection<T>(record, atIdentity(point));
    EXPECT_TRUE(e.result);
    // The sign is predicted minus observed: 0.5 − 0.25 = 0.25 and 0.25 − (−0.5) = 0.75.
    EXPECT_NEAR(e.residuals[0], 0.25, 1e-6);
    EXPECT_NEAR(e.residuals[1], 0.75, 1e-6);
    // The comma initialiser fills row by row, giving rows (2, 1) and (0, 3). The matrix is not
    // symmetric on purpose of the check: W·r is (1.25, 2.25), whereas the transpose would give
    // (0.5, 2.5).
    record.sqrtInformation << 2, 1, 0, 3;
    e = evaluateReprojection<T>(record, atIdentity(point));
    EXPECT_NEAR(e.residuals[0], 2 * 0.25 + 0.75, 1e-6);
    EXPECT_NEAR(e.residuals[1], 3 * 0.75, 1e-6);
}

// The correction applies only with a motion record and a time offset other
// than zero; then the residual is that of the point p_c + τ·(ω × p_c + v).
TYPED_TEST(ReprojectionPrecisionTest, MotionCorrectionOnAndOff) {
    using T = TypeParam;
    slam::KeyFrameMotion motion;
    motion.angularVelocity = Eigen::Vector3d(0.3, -0.2, 0.5);
    motion.velocity = Eigen::Vector3d(1.0, 0.5, -0.4);
    const Eigen::Vector3d point(0.3, -0.2, 2.5);
    ReprojectionError plain;
    plain.observation = Eigen::Vector2f(0.1f, -0.05f);
    const auto uncorrected = evaluateReprojection<T>(plain, atIdentity(point));

    struct Case {
        const char* name;
        bool withMotion;
        float timeOffset;
        bool corrected;
    };
    // Negative zero compares equal to zero, so it must switch the correction off as well, while a
    // negative offset is an ordinary value that moves the point the other way.
    const Case cases[] = {
        {"no motion record", false, 0.01f, false},         {"zero time offset", true, 0.0f, false},
        {"negative zero time offset", true, -0.0f, false}, {"both set", true, 0.01f, true},
        {"negative time offset", true, -0.02f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReprojectionError record = plain;
        record.motion = c.withMotion ? &motion : nullptr;
        record.timeOffset = c.timeOffset;
        const auto e = evaluateReprojection<T>(record, atIdentity(point));
        if (!c.corrected) {
            // Exact equality holds because the uncorrected path does the same arithmetic; adding
            // even a tiny correction would show.
            EXPECT_EQ(e.residuals, uncorrected.residuals);
            continue;
        }
        // Widening the stored float keeps its rounding, so the expected point uses the same offset
        // as the record.
        const double tau = c.timeOffset;
        // For τ = 0.01, ω × p is (−0.4, −0.6, 0) and adding v gives (0.6, −0.1, −0.4), so the
        // point moves to (0.306, −0.201, 2.496).
        const Eigen::Vector3d moved =
            point + tau * (motion.angularVelocity.cross(point) + motion.velocity);
        const auto expected = evaluateReprojection<T>(plain, atIdentity(moved));
        EXPECT_LE((e.residuals - expected.residuals).norm(), 1e-6);
        // Confirms that the correction is large enough to see: for τ = 0.01 the first coordinate
        // goes from 0.12 to about 0.1226.
        EXPECT_GT((e.residuals - uncorrected.residuals).norm(), 1e-3);
    }
}

// q and −q are the same rotation: residuals unchanged, that orientation's
// Jacobian negated.
TEST(ReprojectionErrorTest, OppositeQuaternionsNegateTheirJacobians) {
    test_support::RandomInputs random(31);
    const auto instance = residual_cases::reprojectionError(random, Eigen::Vector3d::Zero(), true);
    const ParameterBlocks blocks = random.perturbed(instance.blocks, 0.05);
    const auto e = evaluateAll(instance.evaluateDouble, blocks, 2);
    // One orientation is flipped at a time. The rotation matrix is quadratic in the quaternion, so
    // it keeps its value under the flip while its derivative, linear in the quaternion, changes
    // sign.
    for (const std::size_t orientation : {std::size_t(1), std::size_t(4)}) {
        ParameterBlocks flipped = blocks;
        for (double& v : flipped[orientation])
            v = -v;
        const auto f = evaluateAll(instance.evaluateDouble, flipped, 2);
        EXPECT_LE((f.residuals - e.residuals).norm(), 1e-12);
        EXPECT_LE((f.jacobians[orientation] + e.jacobians[orientation]).norm(), 1e-10);
    }
}

template <class T>
test_support::BlockEvaluation evaluateWithDepth(const ReprojectionErrorWithDepth& record,
                                                const ParameterBlocks& blocks) {
    return evaluateAll<T>(
        [&](const double* const* p, T* r, T** j) {
            return ReprojectionErrorWithDepth::evaluate(record, p, r, j);
        },
        blocks, 3);
}

// At or behind the camera the predicted depth is clamped to 0.001 (single
// precision), and the Jacobian is that of the clamped expression: the
// clamped depth contributes nothing, so the depth row vanishes.
TYPED_TEST(ReprojectionPrecisionTest, DepthClampAndItsJacobian) {
    using T = TypeParam;
    ReprojectionErrorWithDepth record;
    record.inverseDepth = 0.5f;
    // This is single-precision 0.001 widened to double, not the double nearest to 0.001. The
    // assertion stops the test if the constant differs, since the expected values below depend on
    // it.
    const double minimumDepth = 0.0010000000474974513;
    ASSERT_EQ(double(slam::optimization::kMinimumDepth), minimumDepth);
    struct Case {
        const char* name;
        Eigen::Vector3d point;
        bool clamped;
    };
    // A depth equal to the minimum already counts as clamped, so the depth row of its Jacobian
    // must vanish; 0.0011 is the nearest case on the other side.
    const Case cases[] = {
        {"behind", Eigen::Vector3d(0.3, -0.2, -1.5), true},
        {"at zero depth", Eigen::Vector3d(0.3, -0.2, 0), true},
        {"at the minimum depth", Eigen::Vector3d(0.3, -0.2, minimumDepth), true},
        {"just beyond it", Eigen::Vector3d(3e-7, -2e-7, 0.0011), false},
        {"far in front", Eigen::Vector3d(0.3, -0.2, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This variant takes three blocks, with no separate camera pose: position, orientation and
        // map point.
        const ParameterBlocks blocks = {kZero3, kIdentityOrientation,
                                        test_support::values(c.point)};
        const auto e = evaluateWithDepth<T>(record, blocks);
        EXPECT_TRUE(e.result && e.complete);
        const double u = c.clamped ? minimumDepth : c.point.z();
        // All three rows use the clamped depth. Behind the camera this gives about (300, −200,
        // 999.5); for the point at depth 2 it gives (0.15, −0.1, 0).
        const Eigen::Vector3d expected(c.point.x() / u, c.point.y() / u, 1 / u - 0.5);
        // The bound is relative because clamped residuals reach about 1060 in norm, where an
        // absolute 1e-6 would be beyond float precision.
        EXPECT_LE((e.residuals - expected).norm(), 1e-6 * expected.norm());
        for (const auto& j : e.jacobians) {
            if (c.clamped) {
                EXPECT_EQ(j.row(2).norm(), 0.0);
            } else {
                EXPECT_GT(j.row(2).norm(), 0.0);
            }
        }
        if (c.clamped && std::is_same<T, double>::value) {
            // Locally the clamped expression is what is evaluated: central
            // differences agree with it, scale for scale.
            const auto f = [&](const double* const* p, double* r, double** j) {
                return ReprojectionErrorWithDepth::evaluate(record, p, r, j);
            };
            // The case at the minimum depth is left out, because a step forward would leave the
            // clamp and the difference would mix the slopes of both sides.
            if (c.point.z() < 0.0005) {  // differences that stay clamped
                EXPECT_TRUE(test_support::jacobiansMatchCentralDifferences<double>(
                    f, f, blocks, 3, 1e-3, 1e-6, 1e-7));
            }
        }
    }
}

}  // namespace
