/*
 * Tests two linear residual forms by building factors that vanish at chosen random states, then
 * moving the states and checking how residuals and Jacobians respond. Each builder assembles the
 * error vector e by hand and sets the offset to minus matrix times e, so a zero residual also
 * confirms the column layout the evaluation uses. Both forms are wrapped into one callable type,
 * which lets the shared helpers evaluate them and difference them numerically. Further tests shift
 * the positions or the time span and compare the change with the matching matrix columns.
 */
#include "aft/linear_imu_factors.hpp"

#include <gtest/gtest.h>

#include "tests/support/residual_block_check.hpp"

namespace {

using test_support::ParameterBlocks;
using test_support::RandomInputs;
using test_support::ResidualFunction;
using test_support::values;

// Blocks 0 to 2 are position, orientation and nine velocity and bias values of the first state,
// blocks 3 to 5 the same for the second. A braced list evaluates left to right, so a seed fixes
// which draw lands in which block.
ParameterBlocks randomStates(RandomInputs& random) {
    return {values(random.vector3(3)), values(random.orientation()), values(random.vector(9, 1)),
            values(random.vector3(3)), values(random.orientation()), values(random.vector(9, 1))};
}

template <int Columns>
Eigen::Matrix<double, 15, Columns> randomMatrix(RandomInputs& random) {
    // The declared return type forces the lazy expression into a matrix here. Returned as an
    // expression, it would draw new numbers at each evaluation.
    return Eigen::Matrix<double, 15, Columns>::NullaryExpr(
        [&](Eigen::Index, Eigen::Index) { return random.uniform(-1, 1); });
}

Eigen::Vector3d position(const ParameterBlocks& s, int block) {
    return Eigen::Vector3d(s[block].data());
}

// Form A linearised at `states` (rotation errors zero there), its offset
// cancelling the rest: r = 0 at `states`.
aft::LinearImuFactorA formAAt(const ParameterBlocks& states, RandomInputs& random) {
    aft::LinearImuFactorA f;
    f.referenceOrientation1 = Eigen::Vector4d(states[1].data());
    f.referenceOrientation2 = Eigen::Vector4d(states[4].data());
    f.residualMatrix = randomMatrix<30>(random);
    Eigen::Matrix<double, 30, 1> e = Eigen::Matrix<double, 30, 1>::Zero();
    // Columns per state: position 0-2, rotation 3-5, velocity and biases 6-14; the second state
    // repeats this from column 15. The rotation parts are zero because the references are the
    // states' own orientations.
    e << position(states, 0), Eigen::Vector3d::Zero(),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(states[2].data()), position(states, 3),
        Eigen::Vector3d::Zero(), Eigen::Map<const Eigen::Matrix<double, 9, 1>>(states[5].data());
    f.residualOffset = -f.residualMatrix * e;
    return f;
}

aft::LinearImuFactorB formBAt(const ParameterBlocks& states, RandomInputs& random) {
    aft::LinearImuFactorB f;
    f.referenceOrientation1 = Eigen::Vector4d(states[1].data());
    f.referenceOrientation2 = Eigen::Vector4d(states[4].data());
    f.residualMatrix = randomMatrix<24>(random);
    f.deltaTime = 0.1f;
    const Eigen::Matrix<double, 9, 1> x1(states[2].data()), x2(states[5].data());
    Eigen::Matrix<double, 24, 1> e;
    // Columns: rotation 0-2 and biases 3-8 of the first state, rotation 9-11 and biases 12-17 of
    // the second, then p2 - p1 - dt·v1 in 18-20 and v2 - v1 in 21-23. The span is widened from the
    // stored float: a plain 0.1 differs from 0.1f by about 1.5e-9, which would break the 1e-12
    // bound on the residual.
    e << Eigen::Vector3d::Zero(), x1.tail<6>(), Eigen::Vector3d::Zero(), x2.tail<6>(),
        position(states, 3) - position(states, 0) - double(f.deltaTime) * x1.head<3>(),
        x2.head<3>() - x1.head<3>();
    f.residualOffset = -f.residualMatrix * e;
    return f;
}

ResidualFunction<double> bound(const aft::LinearImuFactorA& f) {
    // The factor is captured by value, since the callable outlives the temporary that `kForms`
    // passes in.
    return [f](const double* const* p, double* r, double** j) {
        return aft::evaluateMergeResidualA(f, p, r, j);
    };
}
ResidualFunction<double> bound(const aft::LinearImuFactorB& f) {
    return [f](const double* const* p, double* r, double** j) {
        return aft::evaluateMergeResidualB(f, p, r, j);
    };
}

struct FormCase {
    const char* name;
    ResidualFunction<double> (*make)(const ParameterBlocks& states, RandomInputs& random);
};

const FormCase kForms[] = {
    {"A", [](const ParameterBlocks& s, RandomInputs& r) { return bound(formAAt(s, r)); }},
    {"B", [](const ParameterBlocks& s, RandomInputs& r) { return bound(formBAt(s, r)); }},
};

TEST(LinearImuFactorsTest, ZeroAtTheLinearisationStatesAndJacobiansMatch) {
    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.name);
        RandomInputs random(91);
        const ParameterBlocks states = randomStates(random);
        const ResidualFunction<double> f = form.make(states, random);
        const auto atStates = test_support::evaluateAll(f, states, 15);
        EXPECT_TRUE(atStates.result && atStates.complete);
        EXPECT_LE(atStates.residuals.norm(), 1e-12);
        // Away from the linearisation states the rotation errors are no longer zero, so the
        // Jacobians are tested at a general point.
        const ParameterBlocks moved = random.perturbed(states, 0.1);
        EXPECT_TRUE(test_support::jacobiansMatchCentralDifferences(f, f, moved, 15, 1e-7, 1e-6));
        EXPECT_TRUE(test_support::partialRequestsAgree(f, moved, 15, 0));
    }
}

// A common translation t leaves form B unchanged and moves form A's residual
// by (A[:, 0..2] + A[:, 15..17])·t.
TEST(LinearImuFactorsTest, CommonTranslation) {
    RandomInputs random(92);
    const ParameterBlocks states = randomStates(random);
    const aft::LinearImuFactorA a = formAAt(states, random);
    const aft::LinearImuFactorB b = formBAt(states, random);
    const ParameterBlocks generic = random.perturbed(states, 0.1);
    ParameterBlocks translated = generic;
    const Eigen::Vector3d t(2, -5, 1);
    for (const int p : {0, 3})
        translated[p] = values(position(generic, p) + t);
    const auto residualsOf = [](const ResidualFunction<double>& f, const ParameterBlocks& s) {
        return test_support::evaluateBlock(f, s, 15, {}).residuals;
    };
    const Eigen::VectorXd shiftA =
        residualsOf(bound(a), translated) - residualsOf(bound(a), generic);
    const Eigen::VectorXd expected =
        (a.residualMatrix.middleCols<3>(0) + a.residualMatrix.middleCols<3>(15)) * t;
    EXPECT_LE((shiftA - expected).norm(), 1e-12);
    // Form B sees positions only through p2 - p1, where t cancels. A bound replaces equality
    // because adding t rounds the coordinates.
    EXPECT_LE((residualsOf(bound(b), translated) - residualsOf(bound(b), generic)).norm(), 1e-12);
}

TEST(LinearImuFactorsTest, BlocksOfTheLinearForms) {
    RandomInputs random(93);
    const ParameterBlocks states = randomStates(random);
    const aft::LinearImuFactorA a = formAAt(states, random);
    const auto e = test_support::evaluateAll(bound(a), random.perturbed(states, 0.1), 15);
    // Plain blocks of form A are columns of A as they are.
    EXPECT_EQ(e.jacobians[0], a.residualMatrix.middleCols<3>(0));
    // Velocity and biases enter e unchanged, so their Jacobian is the matrix slice itself, bit for
    // bit. Orientation blocks 1 and 4 are left out: they have four values against three error
    // columns.
    EXPECT_EQ(e.jacobians[2], a.residualMatrix.middleCols<9>(6));
    EXPECT_EQ(e.jacobians[5], a.residualMatrix.middleCols<9>(21));

    // The span of form B enters its position function and, in the Jacobian,
    // only the velocity columns of the first state.
    aft::LinearImuFactorB b = formBAt(states, random);
    const ParameterBlocks generic = random.perturbed(states, 0.1);
    const auto e1 = test_support::evaluateAll(bound(b), generic, 15);
    b.deltaTime = 0.3f;
    // `bound` copies the factor, so it must be called again to pick up the new span. The offset
    // still belongs to 0.1f, but it cancels in the difference of the two residuals.
    const auto e2 = test_support::evaluateAll(bound(b), generic, 15);
    const Eigen::Vector3d v1(generic[2].data());
    EXPECT_LE((e2.residuals - e1.residuals -
               b.residualMatrix.middleCols<3>(18) * (-(double(0.3f) - double(0.1f)) * v1))
                  .norm(),
              1e-6);
    for (const int block : {0, 1, 3, 4, 5})
        EXPECT_EQ(e2.jacobians[block], e1.jacobians[block]);
    EXPECT_EQ(e2.jacobians[2].rightCols<6>(), e1.jacobians[2].rightCols<6>());
    // The derivative by v1 is -dt·B[:, 18..20] - B[:, 21..23], so going from 0.1 to 0.3 shifts
    // these columns by about -0.2·B[:, 18..20].
    EXPECT_NE(e2.jacobians[2].leftCols<3>(), e1.jacobians[2].leftCols<3>());
}

}  // namespace
