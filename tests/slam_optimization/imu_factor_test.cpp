/*
 * Checks the IMU factor's residuals and part of its Jacobian on hand-made measurements between two
 * states. The six parameter blocks are position, orientation and velocity-with-biases of the first
 * state, then the same for the second. The 15 rows are position, velocity, rotation, accelerometer
 * bias and gyroscope bias, three each, while the nine-value block holds velocity, gyroscope bias,
 * accelerometer bias; the two bias orders differ, which matters for every index used here.
 */
#include "slam/optimization/imu_factor.hpp"

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using slam::optimization::ImuFactor;
using test_support::ParameterBlocks;
using test_support::values;

const slam::ResidualWeights kWeights = residual_cases::testWeights();

test_support::BlockEvaluation evaluate(const ImuFactor& record, const ParameterBlocks& state) {
    return test_support::evaluateAll<double>(
        [&](const double* const* p, double* r, double** j) {
            return ImuFactor::evaluate(record, kWeights, p, r, j);
        },
        state, 15);
}

ParameterBlocks atRest() {
    const std::vector<double> zero3(3, 0.0), identity = {0, 0, 0, 1}, zero9(9, 0.0);
    return {zero3, identity, zero9, zero3, identity, zero9};
}

TEST(ImuFactorTest, BodyAtRestAndLevel) {
    ImuFactor record;
    record.deltaTime = 0.1f;
    // An accelerometer at rest reads the reaction to gravity, +g along z, which must cancel the
    // gravity term exactly.
    record.acceleration = Eigen::Vector3f(0, 0, kWeights.gravity);
    EXPECT_LE(evaluate(record, atRest()).residuals.norm(), 1e-12);
    // Without the specific force the state falls behind by g.
    record.acceleration.setZero();
    const Eigen::VectorXd r = evaluate(record, atRest()).residuals;
    EXPECT_LE(r.head<3>().norm(), 1e-12);
    EXPECT_NEAR(r[3], 0, 1e-12);
    EXPECT_NEAR(r[4], 0, 1e-12);
    // The expected value has no factor 0.1 for the span: these rows measure an acceleration error,
    // not a velocity difference.
    EXPECT_NEAR(r[5], double(kWeights.imuVelocityWeight) * double(kWeights.gravity), 1e-4);
    EXPECT_LE(r.tail<9>().norm(), 1e-12);
}

TEST(ImuFactorTest, BiasRowsIgnoreTheSpanAndFollowTheirBias) {
    test_support::RandomInputs random(71);
    const auto instance = residual_cases::imuFactor(random, Eigen::Vector3d::Zero());
    // Moving off the consistent state keeps the residuals from being trivially zero.
    ParameterBlocks state = random.perturbed(instance.blocks, 0.05);
    ImuFactor record;
    record.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
    record.acceleration = Eigen::Vector3f(0.2f, 0.1f, 9.7f);
    record.deltaTime = 0.1f;
    const Eigen::VectorXd r = evaluate(record, state).residuals;
    record.deltaTime = 0.25f;
    EXPECT_EQ(evaluate(record, state).residuals.tail<6>(), r.tail<6>());

    // Back to the span r was computed with, so the differences below come from the bias steps
    // alone.
    record.deltaTime = 0.1f;
    ParameterBlocks gyro = state, acc = state;
    gyro[5][4] += 0.01;  // gyroscope bias of state 2
    acc[5][8] += 0.01;   // accelerometer bias of state 2
    const Eigen::VectorXd dg = evaluate(record, gyro).residuals - r;
    const Eigen::VectorXd da = evaluate(record, acc).residuals - r;
    // Index 4 is the y gyroscope bias and lands in row 12 + 1; index 8, the z accelerometer bias,
    // lands in row 9 + 2.
    EXPECT_NEAR(dg[13], 0.01 / double(kWeights.gyroscopeBiasWalk), 1e-9);
    EXPECT_NEAR(da[11], 0.01 / double(kWeights.accelerometerBiasWalk), 1e-9);
    // The motion rows do not react to the second state's biases at all, hence exact zeros.
    EXPECT_EQ((dg.head<12>().norm()), 0);
    EXPECT_EQ(da.head<9>().norm() + da.tail<3>().norm(), 0);
}

// Which rows of the first state's velocity-and-bias block depend on which
// columns: position rows on the velocity only, velocity rows not on the
// gyroscope bias, rotation rows on the gyroscope bias only.
TEST(ImuFactorTest, StructureOfTheFirstStateJacobian) {
    test_support::RandomInputs random(72);
    const auto instance = residual_cases::imuFactor(random, Eigen::Vector3d::Zero());
    const ParameterBlocks state = random.perturbed(instance.blocks, 0.05);
    ImuFactor record;
    record.deltaTime = 0.1f;
    record.acceleration = Eigen::Vector3f(0.2f, 0.1f, 9.7f);
    // Block 2 is the first state's velocity and biases.
    const Eigen::MatrixXd j = evaluate(record, state).jacobians[2];
    EXPECT_EQ(j.block(0, 3, 3, 6).norm(), 0);
    EXPECT_GT(j.block(0, 0, 3, 3).norm(), 0);
    EXPECT_EQ(j.block(3, 3, 3, 3).norm(), 0);
    EXPECT_EQ(j.block(6, 0, 3, 3).norm() + j.block(6, 6, 3, 3).norm(), 0);
    EXPECT_GT(j.block(6, 3, 3, 3).norm(), 0);
}

// q and -q are the same rotation. Without sign handling, the logarithm would see a turn near 2π
// instead of a small one.
TEST(ImuFactorTest, OppositeSecondQuaternion) {
    test_support::RandomInputs random(73);
    const auto instance = residual_cases::imuFactor(random, Eigen::Vector3d::Zero());
    const ParameterBlocks state = random.perturbed(instance.blocks, 0.05);
    ParameterBlocks flipped = state;
    for (double& v : flipped[4])
        v = -v;
    const Eigen::VectorXd r =
        test_support::evaluateBlock(instance.evaluateDouble, state, 15, {}).residuals;
    const Eigen::VectorXd f =
        test_support::evaluateBlock(instance.evaluateDouble, flipped, 15, {}).residuals;
    // The velocity rows rotate by R(q₂), quadratic in q₂; the log treats −Δq as Δq.
    EXPECT_LE((f - r).cwiseAbs().maxCoeff(), 1e-9);
}

}  // namespace
