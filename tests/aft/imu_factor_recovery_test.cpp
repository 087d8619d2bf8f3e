/*
 * Checks how a linear IMU factor, whose residual matrix has 15 columns for each of two key-frame
 * states, is turned into the linearised or the recovered form. The first two tests run the first
 * stage alone on synthetic matrices whose expected columns follow from algebra. The third pins
 * down the tilt basis, and the last takes a pre-integrated interval through the whole recovery.
 * Residuals and Jacobians are read through small adapters that give the three factor forms one
 * call signature, the one evaluateFactor expects.
 */
#include "aft/imu_factor_recovery.hpp"

#include <gtest/gtest.h>

#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/support/residual_block_check.hpp"

namespace {

using imu_intervals::KeyFrameState;
using Vector15 = Eigen::Matrix<double, 15, 1>;
using Matrix15x3 = Eigen::Matrix<double, 15, 3>;
namespace so = slam::optimization;

KeyFrameState randomState(test_support::RandomInputs& random) {
    KeyFrameState s;
    s.pose.translation = random.vector3(3);
    s.pose.rotation.coeffs() = random.orientation();
    s.velocityBias = random.vector(9, 1);
    return s;
}

// The lambda holds its own copy of the factor and fills a fresh block on each call, so it may
// outlive the argument.
auto recoveredEvaluation(const aft::NonLinearRecoveredImuFactor& factor) {
    return [factor](const double* const* p, double* r, double** j) {
        so::RecoveredImuBlock block;
        block.factor = factor;
        return so::RecoveredImuBlock::evaluate<double>(block, p, r, j);
    };
}

// Captures the factor by reference, as linearEvaluation does, so the factor must live as long as
// the returned lambda. The tests pass named locals and use the lambda within the same expression.
auto linearizedEvaluation(const aft::LinearImuFactorB& factor) {
    return [&factor](const double* const* p, double* r, double** j) {
        return aft::evaluateMergeResidualB(factor, p, r, j);
    };
}

auto linearEvaluation(const aft::LinearImuFactorA& factor) {
    return [&factor](const double* const* p, double* r, double** j) {
        return aft::evaluateMergeResidualA(factor, p, r, j);
    };
}

// Stage 1's least-squares solution for the position and velocity columns
// against its closed form, over time spans from short to long; the factor
// keeps the residual it is given at the linearisation states.
TEST(ImuFactorRecoveryTest, FirstStageFitsPositionAndVelocityInClosedForm) {
    test_support::RandomInputs random(5601);
    for (const float dt : {0.005f, 0.1f, 1.0f, 2.5f}) {
        SCOPED_TRACE(dt);
        aft::LinearImuFactorA factor;
        factor.residualMatrix = Eigen::Matrix<double, 15, 30>::NullaryExpr(
            [&](Eigen::Index, Eigen::Index) { return random.uniform(-1, 1); });
        factor.referenceOrientation1 = random.orientation();
        factor.referenceOrientation2 = random.orientation();
        const KeyFrameState a = randomState(random), b = randomState(random);
        const Vector15 residual = random.vector(15, 1);
        const aft::ImuFactorRecovery recovery{a.pose,         b.pose, a.velocityBias,
                                              b.velocityBias, dt,     residual};
        aft::LinearImuFactorB out;
        ASSERT_TRUE(recovery.linearize(factor, out));
        const auto& F = factor.residualMatrix;
        // Widening the float is exact, so the closed form uses the very time span handed to the
        // recovery, not the decimal 0.1 or 0.005.
        const double h = dt;
        // Each state's 15 columns run position, rotation, velocity, gyroscope bias, accelerometer
        // bias, three each. The second state starts at 15, which puts its velocity at 15 + 6 = 21.
        const Matrix15x3 p0 = F.middleCols<3>(0), p1 = F.middleCols<3>(15), v0 = F.middleCols<3>(6),
                         v1 = F.middleCols<3>(21);
        // The fit seeks xa and xc with p0 = -xa, p1 = xa, v0 = -h·xa - xc and v1 = xc. Its normal
        // matrix is [2 + h², h; h, 2] with determinant 2(2 + h²) - h² = 4 + h², which is at least
        // 4, so even the shortest span divides by nothing small. For h = 1 the divisor is 5.
        const Matrix15x3 xa = (-2 * p0 + 2 * p1 - h * v0 - h * v1) / (4 + h * h);
        const Matrix15x3 xc = (h * p0 - h * p1 - 2 * v0 + (2 + h * h) * v1) / (4 + h * h);
        EXPECT_LE((out.residualMatrix.middleCols<3>(18) - xa).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LE((out.residualMatrix.middleCols<3>(21) - xc).cwiseAbs().maxCoeff(), 1e-12);
        // Rotation and bias columns are copied.
        const int from[6] = {3, 9, 12, 18, 24, 27};
        // The output drops the position and velocity columns and packs the rest in state order
        // ahead of the two fitted blocks at 18 and 21. For example, k = 3 compares output columns
        // 9 to 11 with input columns 18 to 20, the second rotation. Equality is exact because
        // nothing is computed.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Matrix15x3(out.residualMatrix.middleCols<3>(3 * k)),
                      Matrix15x3(F.middleCols<3>(from[k])));
        EXPECT_EQ(out.referenceOrientation1, factor.referenceOrientation1);
        EXPECT_EQ(out.referenceOrientation2, factor.referenceOrientation2);
        EXPECT_EQ(out.deltaTime, dt);
        // At the linearisation states (orientations at the references) the
        // residual is the given one.
        KeyFrameState atA = a, atB = b;
        // The random orientations in a and b are unrelated to the factor's references, so they are
        // replaced before evaluating. Positions, velocities and biases stay those given to the
        // recovery.
        atA.pose.rotation.coeffs() = factor.referenceOrientation1;
        atB.pose.rotation.coeffs() = factor.referenceOrientation2;
        EXPECT_LE((imu_intervals::evaluateFactor(linearizedEvaluation(out), atA, atB) - residual)
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-12);
    }
}

// A factor that sees (p₀, p₁, v₀, v₁) only through a = p₁ − p₀ − dt·v₀ and
// c = v₁ − v₀ gets back exactly its a and c columns.
TEST(ImuFactorRecoveryTest, FirstStageRecoversConsistentPositionAndVelocityColumnsExactly) {
    test_support::RandomInputs random(5602);
    const float dt = 0.3f;
    const double h = dt;
    const Matrix15x3 X = Eigen::MatrixXd(random.vector(45, 1)).reshaped(15, 3);
    const Matrix15x3 Y = Eigen::MatrixXd(random.vector(45, 1)).reshaped(15, 3);
    aft::LinearImuFactorA factor;
    // These blocks are the chain rule for a and c: v₀ enters a with factor -h and c with factor
    // -1, hence -h·X - Y. Put into the closed form of the previous test, xa becomes (4X + h²X) /
    // (4 + h²) = X, so the fit leaves no remainder.
    factor.residualMatrix.middleCols<3>(0) = -X;
    factor.residualMatrix.middleCols<3>(15) = X;
    factor.residualMatrix.middleCols<3>(6) = -h * X - Y;
    factor.residualMatrix.middleCols<3>(21) = Y;
    const KeyFrameState a = randomState(random), b = randomState(random);
    const Vector15 zero = Vector15::Zero();
    const aft::ImuFactorRecovery recovery{a.pose, b.pose, a.velocityBias, b.velocityBias, dt, zero};
    aft::LinearImuFactorB out;
    ASSERT_TRUE(recovery.linearize(factor, out));
    EXPECT_LE((out.residualMatrix.middleCols<3>(18) - X).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LE((out.residualMatrix.middleCols<3>(21) - Y).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(ImuFactorRecoveryTest, TiltBasisIsPerpendicularToTheDownDirection) {
    struct Case {
        Eigen::Vector3d down, u, w;
    };
    // The rows agree with u = down × axis and w = down × u, where axis is the coordinate axis of
    // down's smallest component by magnitude. For the level case, (0, 0, -1) × (1, 0, 0) = (0, -1,
    // 0), and crossing down with that gives (-1, 0, 0). Swapping either product's operands would
    // flip a sign and fail here, though the random checks below would still pass.
    const Case cases[] = {
        {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}},  // level: the axis x
        {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},    // the smallest component is y
        {{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}},   // ties go to x
    };
    for (const Case& c : cases) {
        Eigen::Vector3d u, w;
        aft::gravityTiltBasis(c.down, u, w);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(w, c.w);
    }
    test_support::RandomInputs random(5603);
    for (int i = 0; i < 20; ++i) {
        const Eigen::Vector3d down = random.vector3(1).normalized();
        Eigen::Vector3d u, w;
        aft::gravityTiltBasis(down, u, w);
        EXPECT_NEAR(u.norm(), 1, 1e-15);
        EXPECT_NEAR(w.norm(), 1, 1e-15);
        EXPECT_NEAR(u.dot(down), 0, 1e-15);
        EXPECT_NEAR(w.dot(down), 0, 1e-15);
        EXPECT_NEAR(u.dot(w), 0, 1e-15);
    }
}

// A pre-integrated factor recovered at its linearisation point reproduces
// there the residual it is given and the linear factor's first derivatives
// in every direction the recovered functions can express (all but the four
// gauge directions, which neither factor sees). 256 Hz keeps the single
// precision time span exact.
TEST(ImuFactorRecoveryTest, RecoveredFactorReproducesTheLinearFactorAtTheLinearisationPoint) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    const auto trajectory = imu_intervals::movingTrajectory();
    // The steps end at samples 1793 to 1920, so 128 steps of 1/256 s add up to exactly 0.5. That
    // permits the exact comparison of the elapsed time below.
    const imu_intervals::Interval interval =
        imu_intervals::noiseFreeInterval(*trajectory, 256, 7.0, 0.5, weights.gravity);
    KeyFrameState start = interval.start;
    start.velocityBias.tail<6>() << 2e-3, -1e-3, 3e-3, 0.02, -0.03, 0.01;
    imu_intervals::integrateAll(*integrator, start, interval.steps);
    // The end state is the integrator's prediction, not the interval's true end, because the
    // non-zero biases set above shift the integrated motion away from the truth.
    const KeyFrameState end = imu_intervals::predicted(*integrator);
    aft::LinearImuFactorA linear;
    ASSERT_TRUE(integrator->makeLinearFactor(linear));
    EXPECT_EQ(integrator->elapsed(), 0.5f);

    test_support::RandomInputs random(5604);
    // A non-zero residual shows that the recovery carries the given value through, which a zero
    // one could not tell apart from ignoring it.
    const Vector15 given = random.vector(15, 10);
    const aft::ImuFactorRecovery recovery{start.pose,       end.pose, start.velocityBias,
                                          end.velocityBias, 0.5f,     given};
    aft::NonLinearRecoveredImuFactor recovered;
    ASSERT_TRUE(recovery.recoverFromLinear(linear, recovered));
    EXPECT_EQ(recovered.deltaTime, 0.5f);

    Eigen::Matrix<double, 15, 30> linearJacobian, recoveredJacobian;
    imu_intervals::evaluateFactor(linearEvaluation(linear), start, end, &linearJacobian);
    const Vector15 r = imu_intervals::evaluateFactor(recoveredEvaluation(recovered), start, end,
                                                     &recoveredJacobian);
    EXPECT_LE((r - given).cwiseAbs().maxCoeff(), 1e-9 * given.cwiseAbs().maxCoeff());
    const double scale = linearJacobian.cwiseAbs().maxCoeff();
    // The 30 tangent coordinates less 4 gauge directions leave 26. Together with the gauge checks
    // below, which hold both Jacobians to zero there, this covers the whole tangent space.
    const Eigen::Matrix<double, 30, 26> observable =
        imu_intervals::observableDirections(start, end);
    EXPECT_LE(((recoveredJacobian - linearJacobian) * observable).cwiseAbs().maxCoeff(),
              1e-9 * scale);
    const Eigen::Matrix<double, 30, 4> gauge = imu_intervals::gaugeDirections(start, end);
    EXPECT_LE((linearJacobian * gauge).cwiseAbs().maxCoeff(), 1e-9 * scale);
    EXPECT_LE((recoveredJacobian * gauge).cwiseAbs().maxCoeff(), 1e-9 * scale);

    // The pre-integrator's own factor is the same, with a zero residual there.
    aft::NonLinearRecoveredImuFactor made;
    // The integrator still holds the same interval, since nothing has reset it, so both factors
    // share one linearisation point.
    ASSERT_TRUE(integrator->makeImuFactor(made));
    // A residual of zero offers no scale of its own, so the tolerance is taken from the size of
    // the offset.
    EXPECT_LE(
        imu_intervals::evaluateFactor(recoveredEvaluation(made), start, end).cwiseAbs().maxCoeff(),
        1e-9 * made.residualOffset.cwiseAbs().maxCoeff());
    // The two factors were made for different residuals, so equal matrices show that the given
    // residual affects the offset and not the matrix.
    EXPECT_LE((made.residualMatrix - recovered.residualMatrix).cwiseAbs().maxCoeff(),
              1e-12 * recovered.residualMatrix.cwiseAbs().maxCoeff());
}

}  // namespace
