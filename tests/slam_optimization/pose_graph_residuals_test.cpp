/*
 * Checks the residual rows and Jacobians of pose-graph terms: a relative constraint, its
 * switchable form, a pose prior and an absolute position prior. Every evaluation goes through
 * evaluateKind, which takes the record and a list of parameter blocks. Expected values come either
 * from the same formula written with Eigen in double or from a second evaluation that must agree
 * with the first. Seeded generators supply the inputs, so the order of the draws decides which
 * numbers a test sees.
 */
#include "slam/optimization/pose_graph_residuals.hpp"

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using namespace slam::optimization;
using residual_cases::quaternion;
using test_support::evaluateAll;
using test_support::ParameterBlocks;
using test_support::RandomInputs;

// T appears in no argument, so callers must name both Kind and T. The row count comes from the
// kind itself, which lets one helper serve residuals of different sizes.
template <class Kind, class T>
test_support::BlockEvaluation evaluateKind(const Kind& record, const ParameterBlocks& blocks) {
    return evaluateAll<T>(
        [&](const double* const* p, T* r, T** j) { return Kind::evaluate(record, p, r, j); },
        blocks, Kind::kResidualCount);
}

struct TwoPoses {
    Eigen::Vector3d pA, pB;
    Eigen::Vector4d qA, qB;
    // This order is the one evaluate reads, and the Jacobian indices follow it: 0 is A's position,
    // 1 A's orientation, 2 B's position, 3 B's orientation.
    ParameterBlocks blocks() const {
        using test_support::values;
        return {values(pA), values(qA), values(pB), values(qB)};
    }
};

// A braced list is evaluated from left to right, so both positions are drawn before both
// orientations. Plain function arguments would leave that order open.
TwoPoses randomPoses(RandomInputs& random) {
    return {random.vector3(3), random.vector3(3), random.orientation(), random.orientation()};
}

// Leaves sqrtInformation at its default; the reference rows of the next test carry no weight and
// rely on that default being the identity.
PoseGraphConstraint randomMeasurement(RandomInputs& random) {
    PoseGraphConstraint record;
    record.relativePosition = random.vector3(1);
    record.relativeOrientation = random.orientation();
    return record;
}

// With W = I the rows are A's position in B's frame minus t_m, rotated into
// the frame of q_m, and twice the vector part of q_m* ⊗ q_B* ⊗ q_A.
TEST(PoseGraphConstraintTest, RowsWithUnitWeights) {
    RandomInputs random(41);
    const TwoPoses poses = randomPoses(random);
    const PoseGraphConstraint record = randomMeasurement(random);
    const auto e = evaluateKind<PoseGraphConstraint, double>(record, poses.blocks());
    const Eigen::Quaterniond qm = quaternion(record.relativeOrientation);
    const Eigen::Vector3d position =
        qm.conjugate() *
        (quaternion(poses.qB).conjugate() * (poses.pA - poses.pB) - record.relativePosition);
    const Eigen::Quaterniond error =
        qm.conjugate() * quaternion(poses.qB).conjugate() * quaternion(poses.qA);
    EXPECT_LE((e.residuals.head<3>() - position).norm(), 1e-12);
    // Twice the vector part is close to the rotation vector for small errors: an error of 0.1 rad
    // gives 2 · sin(0.05) = 0.09996.
    EXPECT_LE((e.residuals.tail<3>() - 2 * error.vec()).norm(), 1e-12);
}

// −q_A is the same rotation: the rotation rows change sign, the position rows
// stay; likewise −q for a pose prior.
TEST(PoseGraphConstraintTest, OppositeQuaternionNegatesTheRotationRows) {
    RandomInputs random(42);
    const TwoPoses poses = randomPoses(random);
    const PoseGraphConstraint constraint = randomMeasurement(random);
    TwoPoses flipped = poses;
    flipped.qA = -poses.qA;
    const auto e = evaluateKind<PoseGraphConstraint, double>(constraint, poses.blocks());
    const auto f = evaluateKind<PoseGraphConstraint, double>(constraint, flipped.blocks());
    EXPECT_LE((f.residuals.head<3>() - e.residuals.head<3>()).norm(), 1e-12);
    // The sum is tested here, not the difference, because negated rows cancel when added.
    EXPECT_LE((f.residuals.tail<3>() + e.residuals.tail<3>()).norm(), 1e-12);

    PosePrior prior;
    prior.meanPosition = random.vector3(1);
    prior.meanOrientation = random.orientation();
    // A pose prior takes one position and one orientation, so block 1 is the quaternion negated
    // below.
    const ParameterBlocks state = {test_support::values(poses.pA), test_support::values(poses.qA)};
    ParameterBlocks flippedState = state;
    for (double& v : flippedState[1])
        v = -v;
    const auto p = evaluateKind<PosePrior, double>(prior, state);
    const auto q = evaluateKind<PosePrior, double>(prior, flippedState);
    EXPECT_LE((q.residuals.head<3>() - p.residuals.head<3>()).norm(), 1e-12);
    EXPECT_LE((q.residuals.tail<3>() + p.residuals.tail<3>()).norm(), 1e-12);
}

template <class T>
class PoseGraphPrecisionTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PoseGraphPrecisionTest, Scalars);

// The switch at 1 gives the plain constraint and a zero prior row; at 0 it
// silences the constraint, leaving the prior row a and the switch Jacobian
// (plain residual, −a).
TYPED_TEST(PoseGraphPrecisionTest, RobustConstraintSwitchedOnAndOff) {
    using T = TypeParam;
    RandomInputs random(43);
    const TwoPoses poses = randomPoses(random);
    RobustPoseGraphConstraint robust;
    robust.relativePosition = random.vector3(1);
    robust.relativeOrientation = random.orientation();
    robust.sqrtInformation = residual_cases::toFloat(random.sqrtInformation(6));
    robust.switchPriorWeight = 0.75f;
    // The plain constraint copies the measurement and the already rounded weights, so both kinds
    // start from identical numbers and can be compared exactly, without a tolerance.
    PoseGraphConstraint plain;
    plain.relativePosition = robust.relativePosition;
    plain.relativeOrientation = robust.relativeOrientation;
    plain.sqrtInformation = robust.sqrtInformation;
    const auto p = evaluateKind<PoseGraphConstraint, T>(plain, poses.blocks());

    ParameterBlocks blocks = poses.blocks();
    // The switch is a fifth block of one value, after the four pose blocks.
    blocks.push_back({1.0});
    const auto on = evaluateKind<RobustPoseGraphConstraint, T>(robust, blocks);
    EXPECT_EQ(on.residuals.head(6), p.residuals);
    // The prior row behaves as a · (1 − s): with a = 0.75 it is 0 at s = 1 and 0.75 at s = 0, with
    // slope −0.75. The value 0.75 is exact in float and double.
    EXPECT_EQ(on.residuals[6], 0);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(on.jacobians[b].topRows(6), p.jacobians[b]);

    blocks[4] = {0.0};
    const auto off = evaluateKind<RobustPoseGraphConstraint, T>(robust, blocks);
    EXPECT_EQ(off.residuals.head(6), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(off.residuals[6], T(0.75f));
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(off.jacobians[b].norm(), 0);
    // The six constraint rows are linear in the switch, so their derivative is the unswitched
    // residual, even where the switch has silenced the rows themselves.
    EXPECT_EQ(off.jacobians[4].topRows(6), p.residuals);
    EXPECT_EQ(off.jacobians[4](6, 0), T(-0.75f));
}

TYPED_TEST(PoseGraphPrecisionTest, AbsolutePositionPriorWithoutLeverArm) {
    using T = TypeParam;
    RandomInputs random(44);
    AbsolutePositionPrior prior;
    prior.measuredPosition = random.vector3(3);
    prior.sqrtInformation = residual_cases::toFloat(random.sqrtInformation(3));
    const Eigen::Vector3d p = random.vector3(3);
    // The lever arm keeps its default and the orientation is random: its value must not matter,
    // which the zero Jacobian of block 1 confirms.
    const auto e = evaluateKind<AbsolutePositionPrior, T>(
        prior, {test_support::values(p), test_support::values(random.orientation())});
    const Eigen::Vector3d expected =
        prior.sqrtInformation.cast<double>() * (p - prior.measuredPosition);
    // The bound scales with the expected residual, since the random weights set its size; 1e-5
    // leaves room for float rounding.
    EXPECT_LE((e.residuals - expected).norm(), 1e-5 * expected.norm());
    EXPECT_EQ(e.jacobians[1].norm(), 0);
    EXPECT_LE((e.jacobians[0] - prior.sqrtInformation.cast<double>()).norm(), 0);
}

}  // namespace
