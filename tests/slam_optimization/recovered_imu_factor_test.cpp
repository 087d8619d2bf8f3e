/*
 * Checks a 15-row residual between two states: its values at the linearisation point, its
 * invariance when both states move together, and the rows each orientation affects. linearisedAt
 * builds a record and a matching state of six blocks, and the tests change one or the other before
 * evaluating. Each state contributes a position, an orientation and a nine-vector that starts with
 * the velocity, followed by the gyroscope bias.
 */
#include "slam/optimization/recovered_imu_factor.hpp"

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using residual_cases::quaternion;
using residual_cases::stored;
using slam::optimization::RecoveredImuBlock;
using test_support::ParameterBlocks;
using test_support::values;

// Evaluates in double and keeps just the residuals; no test here looks at Jacobians.
Eigen::VectorXd residuals(const RecoveredImuBlock& record, const ParameterBlocks& state) {
    return test_support::evaluateBlock<double>(
               [&](const double* const* p, double* r, double** j) {
                   return RecoveredImuBlock::evaluate(record, p, r, j);
               },
               state, 15, {})
        .residuals;
}

// A factor linearised at `state`, with A selecting the first 15 of the 23
// functions (tilt, rotation, position change, velocity change, bg₁, the first
// value of ba₁).
struct Linearised {
    RecoveredImuBlock record;
    ParameterBlocks state;
};

Linearised linearisedAt(unsigned seed) {
    test_support::RandomInputs random(seed);
    Linearised s;
    auto& f = s.record.factor;
    f.deltaTime = 0.1f;
    const Eigen::Vector4d q1 = random.orientation(), q2 = random.orientation();
    // The relative rotation and the tilt basis are derived from the same q1 and q2 that go into
    // the state. Drawing them separately would leave the tilt and rotation rows nonzero at this
    // state.
    f.deltaOrientation = stored(quaternion(q1).conjugate() * quaternion(q2));
    const Eigen::Matrix<double, 3, 2> basis = residual_cases::tiltBasis(q1);
    f.gravityTangentBasis << basis.col(0), basis.col(1);
    // With the identity here, residual row i is function i plus its offset, so tests can address
    // functions by row.
    f.residualMatrix.leftCols<15>().setIdentity();
    f.residualOffset = random.vector(15, 1);
    s.state = {values(random.vector3(3)), values(q1), values(random.vector(9, 1)),
               values(random.vector3(3)), values(q2), values(random.vector(9, 1))};
    return s;
}

TEST(RecoveredImuFactorTest, AtTheLinearisationStatesTiltAndRotationVanish) {
    const Linearised s = linearisedAt(81);
    // Removing the offset leaves the functions: tilt in rows 0–1, rotation 2–4, position 5–7,
    // velocity 8–10, bg₁ 11–13 and one value of ba₁ in 14.
    const Eigen::VectorXd e = residuals(s.record, s.state) - s.record.factor.residualOffset;
    EXPECT_LE(e.head<5>().norm(), 1e-12);
    EXPECT_EQ(e.segment<3>(11), Eigen::Vector3d(s.state[2].data() + 3));  // bg₁
    const Eigen::Quaterniond q1 = quaternion(Eigen::Vector4d(s.state[1].data()));
    const double h = s.record.factor.deltaTime;
    // The expected position row is p₂ − p₁ − h·v₁, turned by q₁* into the first state's frame,
    // with no gravity term.
    const Eigen::Vector3d dp = Eigen::Vector3d(s.state[3].data()) -
                               Eigen::Vector3d(s.state[0].data()) -
                               h * Eigen::Vector3d(s.state[2].data());
    EXPECT_LE((e.segment<3>(5) - q1.conjugate() * dp).norm(), 1e-12);
}

TEST(RecoveredImuFactorTest, InvariantUnderCommonTranslationAndYaw) {
    Linearised s = linearisedAt(82);
    test_support::RandomInputs random(83);
    // A dense matrix mixes all 23 functions into every row, so a change in the eight that the
    // identity leaves out would show too.
    s.record.factor.residualMatrix = Eigen::Matrix<double, 15, 23>::NullaryExpr(
        [&](Eigen::Index, Eigen::Index) { return random.uniform(-1, 1); });
    // The perturbation moves the functions away from their values at the linearisation point, so
    // the check does not rest on zeros.
    const ParameterBlocks state = random.perturbed(s.state, 0.1);
    const Eigen::VectorXd r = residuals(s.record, state);
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d t(5, -3, 2);
    const ParameterBlocks moved = residual_cases::movedTogether(state, yaw, t);
    EXPECT_LE((residuals(s.record, moved) - r).cwiseAbs().maxCoeff(), 1e-9);
}

// q₁ enters the tilt, rotation, position and velocity functions; q₂ only the rotation.
TEST(RecoveredImuFactorTest, WhichFunctionsEachOrientationMoves) {
    const Linearised s = linearisedAt(84);
    const Eigen::VectorXd r = residuals(s.record, s.state);
    const Eigen::Vector3d d(0.01, -0.02, 0.015);
    // Blocks 1 and 4 are q₁ and q₂. Subtracting r cancels the offset and leaves the effect of the
    // move.
    const Eigen::VectorXd by1 = residuals(s.record, test_support::moveBlock(s.state, 1, d)) - r;
    const Eigen::VectorXd by2 = residuals(s.record, test_support::moveBlock(s.state, 4, d)) - r;
    for (const auto& [first, count] : {std::pair<int, int>{0, 2}, {2, 3}, {5, 3}, {8, 3}}) {
        EXPECT_GT(by1.segment(first, count).norm(), 1e-4) << first;
    }
    EXPECT_GT(by2.segment<3>(2).norm(), 1e-4);
    // Rows 0–1 and 5–14 must not move at all, hence the exact zero; with rows 2–4 above, all 15
    // are covered.
    EXPECT_EQ(by2.head<2>().norm() + by2.tail<10>().norm(), 0);
}

}  // namespace
