#include "aft/imu_preintegrator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aft/linear_imu_factors.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/support/finite_difference.hpp"
#include "tools/sim/random.hpp"

namespace {

using imu_intervals::KeyFrameState;
using imu_intervals::Step;
using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Vector15 = Eigen::Matrix<double, 15, 1>;
namespace so = slam::optimization;

aft::ImuSample sample(const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration) {
    aft::ImuSample s;
    s.angularVelocity = angularVelocity.cast<float>();
    s.acceleration = acceleration.cast<float>();
    return s;
}

KeyFrameState someState() {
    KeyFrameState s;
    s.pose = util::SE3(
        Eigen::Vector3d(1, -2, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())));
    s.velocityBias << 0.4, -0.3, 0.2, 0.01, -0.02, 0.015, 0.05, -0.04, 0.03;
    return s;
}

// The linear factor's residual (form A) at two states.
Vector15 linearResidual(const aft::LinearImuFactorA& factor, const KeyFrameState& a,
                        const KeyFrameState& b) {
    const imu_intervals::FactorParameters p(a, b);
    Vector15 r;
    aft::evaluateMergeResidualA(factor, p.blocks, r.data(), nullptr);
    return r;
}

TEST(ImuPreIntegratorTest, RightAfterResetTheStateIsTheStartAndNoFactorExists) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    const KeyFrameState start = someState();
    integrator->reset(start.pose, start.velocityBias);
    const Eigen::VectorXd x = integrator->state();
    EXPECT_EQ(x.head<3>(), Eigen::Vector3d::Zero());
    EXPECT_EQ(Eigen::Vector4d(x.segment<4>(3)), start.pose.rotation.coeffs());
    EXPECT_EQ(aft::VelocityBiasValues(x.tail<9>()), start.velocityBias);
    EXPECT_TRUE(integrator->covariance().isZero(0));
    EXPECT_EQ(integrator->stateJacobian(), Matrix16::Identity());
    EXPECT_FALSE(integrator->isValid());
    EXPECT_EQ(integrator->elapsed(), 0.0f);
    const KeyFrameState p = imu_intervals::predicted(*integrator);
    EXPECT_EQ(p.pose.translation, start.pose.translation);
    EXPECT_EQ(p.pose.rotation.coeffs(), start.pose.rotation.coeffs());
    EXPECT_EQ(p.velocityBias, start.velocityBias);
    // Σ is zero: the factor is refused and nothing is written.
    aft::NonLinearRecoveredImuFactor factor;
    factor.deltaTime = 123;
    EXPECT_FALSE(integrator->makeImuFactor(factor));
    EXPECT_EQ(factor.deltaTime, 123);
}

TEST(ImuPreIntegratorTest, StepsWithoutPositiveTimeChangeNothing) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    const KeyFrameState start = someState();
    integrator->reset(start.pose, start.velocityBias);
    const aft::ImuSample s = sample({0.3, -0.2, 0.1}, {0.5, 0.2, 9.7});
    integrator->integrate(0.005, s);
    integrator->integrate(0.005, s);
    const Eigen::VectorXd x = integrator->state();
    const Eigen::MatrixXd P = integrator->covariance();
    const Matrix16 J = integrator->stateJacobian();
    const float elapsed = integrator->elapsed();
    for (const double dt : {0.0, -0.005, -1e-300, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(dt);
        integrator->integrate(dt, s);
        EXPECT_EQ(integrator->state(), x);
        EXPECT_EQ(integrator->covariance(), P);
        EXPECT_EQ(integrator->stateJacobian(), J);
        EXPECT_EQ(integrator->elapsed(), elapsed);
    }
}

TEST(ImuPreIntegratorTest, SingleStepsFromKnownStates) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    // At rest, level, reading exactly gravity: nothing moves.
    integrator->reset(util::SE3(), aft::VelocityBiasValues::Zero());
    integrator->integrate(0.01, sample({0, 0, 0}, {0, 0, double(weights.gravity)}));
    KeyFrameState p = imu_intervals::predicted(*integrator);
    EXPECT_EQ(p.pose.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(p.velocityBias, aft::VelocityBiasValues::Zero());
    EXPECT_EQ(p.pose.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    // The position moves with the velocity before the step, exactly.
    KeyFrameState start = someState();
    integrator->reset(start.pose, start.velocityBias);
    integrator->integrate(0.01, sample({1, 2, 3}, {4, 5, 6}));
    EXPECT_EQ(Eigen::Vector3d(integrator->state().head<3>()),
              Eigen::Vector3d(start.velocityBias.head<3>() * 0.01));
}

TEST(ImuPreIntegratorTest, ElapsedTimeAccumulatesInSinglePrecision) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    integrator->reset(util::SE3(), aft::VelocityBiasValues::Zero());
    float expected = 0;
    for (int i = 0; i < 1000; ++i) {
        integrator->integrate(0.001, sample({0, 0, 0}, {0, 0, 9.8}));
        expected = float(double(expected) + 0.001);
    }
    EXPECT_EQ(integrator->elapsed(), expected);
    EXPECT_NE(integrator->elapsed(), 1.0f);
}

TEST(ImuPreIntegratorTest, ValidityNeedsPositionUncertaintyAndFiniteValues) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    integrator->reset(util::SE3(), aft::VelocityBiasValues::Zero());
    const aft::ImuSample s = sample({0.1, 0, 0}, {0, 0, 9.8});
    // After one step only the tiny position jitter reaches the position block;
    // the velocity noise reaches it from the second step on.
    integrator->integrate(0.005, s);
    EXPECT_FALSE(integrator->isValid());
    integrator->integrate(0.005, s);
    EXPECT_TRUE(integrator->isValid());
    aft::NonLinearRecoveredImuFactor factor;
    EXPECT_TRUE(integrator->makeImuFactor(factor));
    // A NaN reading makes the interval invalid and its factor is refused.
    integrator->integrate(0.005, sample({std::nan(""), 0, 0}, {0, 0, 9.8}));
    EXPECT_FALSE(integrator->isValid());
    factor.deltaTime = -7;
    EXPECT_FALSE(integrator->makeImuFactor(factor));
    aft::LinearImuFactorB linearized;
    linearized.deltaTime = -7;
    EXPECT_FALSE(integrator->makeLinearizedImuFactor(linearized));
    EXPECT_EQ(factor.deltaTime, -7);
    EXPECT_EQ(linearized.deltaTime, -7);
}

// A noise or bias-walk weight of zero leaves a block of Σ singular: no factor.
TEST(ImuPreIntegratorTest, SingularCovarianceRefusesTheFactor) {
    struct Case {
        const char* name;
        void (*change)(slam::ResidualWeights&);
    };
    const Case cases[] = {
        {"no gyroscope bias walk", [](slam::ResidualWeights& w) { w.gyroscopeBiasWalk = 0; }},
        {"no accelerometer bias walk",
         [](slam::ResidualWeights& w) { w.accelerometerBiasWalk = 0; }},
        {"no position jitter, one step",
         [](slam::ResidualWeights& w) {
             w.imuPositionWeight = std::numeric_limits<float>::infinity();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slam::ResidualWeights weights = imu_intervals::defaultWeights();
        c.change(weights);
        auto integrator = aft::createImuPreIntegrator(weights);
        integrator->reset(util::SE3(), aft::VelocityBiasValues::Zero());
        integrator->integrate(0.005, sample({0.1, 0.2, 0}, {0.3, 0, 9.8}));
        aft::LinearImuFactorA linear;
        linear.residualOffset.setConstant(5);
        EXPECT_FALSE(integrator->makeLinearFactor(linear));
        EXPECT_EQ(linear.residualOffset, Vector15::Constant(5));
    }
}

// One step from `start` with the reading `s`: the state after it.
Eigen::VectorXd stepFrom(aft::ImuPreIntegrator& integrator, const Eigen::VectorXd& start13,
                         double dt, const aft::ImuSample& s) {
    util::SE3 pose;
    pose.rotation.coeffs() = start13.head<4>();  // not normalised: F acts on all four values
    integrator.reset(pose, start13.tail<9>());
    integrator.integrate(dt, s);
    return integrator.state();
}

// F against central differences of the step in the orientation, velocity and
// bias values (the position enters the step only through itself, so its
// columns are the identity), and G's structure: the accelerometer and
// gyroscope noise act as the negated bias columns, the walks directly. The
// gyroscope-bias columns (and the gyroscope noise) use the derivative of the
// exponential to first order in the step's rotation θ: their error is below
// |θ| and shrinks with it.
TEST(ImuPreIntegratorTest, StepJacobiansAgainstFiniteDifferences) {
    struct Case {
        const char* name;
        Eigen::Vector3d angularVelocity;
        double dt;
    };
    const Case cases[] = {
        {"slow turn", {2e-4, -1e-4, 3e-4}, 0.005},
        {"turning at 1 rad/s", {0.6, -0.5, 0.62}, 0.005},
        {"turning at 0.1 rad/s", {0.06, -0.05, 0.062}, 0.005},
        {"long step", {0.6, -0.5, 0.62}, 0.02},
    };
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    const KeyFrameState start = someState();
    Eigen::VectorXd start13(13);
    start13 << start.pose.rotation.coeffs(), start.velocityBias;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const aft::ImuSample s = sample(c.angularVelocity + start.velocityBias.segment<3>(3),
                                        Eigen::Vector3d(0.8, -1.5, 9.5));
        stepFrom(*integrator, start13, c.dt, s);
        const Matrix16 F = integrator->lastTransition();
        const Eigen::Matrix<double, 16, 12> G = integrator->lastNoiseJacobian();
        const Eigen::MatrixXd numeric = test_support::numericJacobian(
            [&](const Eigen::VectorXd& v) { return stepFrom(*integrator, v, c.dt, s); }, start13,
            1e-7);
        const double theta = (c.angularVelocity * c.dt).norm();
        for (int column = 0; column < 13; ++column) {
            const Eigen::VectorXd analytic = F.col(3 + column);
            const double error = (analytic - numeric.col(column)).cwiseAbs().maxCoeff();
            const double scale = numeric.col(column).cwiseAbs().maxCoeff();
            const bool gyroscopeBias = column >= 7 && column < 10;
            const double tolerance = gyroscopeBias ? 1e-7 + theta * scale : 1e-7 + 1e-6 * scale;
            EXPECT_LE(error, tolerance) << "column " << 3 + column;
        }
        EXPECT_EQ(Eigen::MatrixXd(F.leftCols<3>()),
                  Eigen::MatrixXd(Matrix16::Identity().leftCols<3>()));
        // Rows 10-15 of F are the biases' identity, which the noise does not move.
        using Block = Eigen::Matrix<double, 10, 3>;
        const Block accelerometerNoise = G.topLeftCorner<10, 3>();
        const Block gyroscopeNoise = G.block<10, 3>(0, 3);
        const Eigen::Matrix<double, 6, 6> noBiasNoise = G.bottomLeftCorner<6, 6>();
        const Block accelerometerBias = -F.topRightCorner<10, 3>();
        const Block gyroscopeBias = -F.block<10, 3>(0, 10);
        EXPECT_EQ(accelerometerNoise, accelerometerBias);
        EXPECT_EQ(gyroscopeNoise, gyroscopeBias);
        EXPECT_TRUE(noBiasNoise.isZero(0));
        Eigen::Matrix<double, 16, 6> walks = Eigen::Matrix<double, 16, 6>::Zero();
        walks.bottomRows<6>().setIdentity();
        EXPECT_EQ(G.rightCols<6>(), walks);
    }
}

// Over a whole interval J is the product of the steps' F, and P follows
// F·P·Fᵀ + G·Q·Gᵀ with the reported F and G.
TEST(ImuPreIntegratorTest, JacobianAndCovarianceFollowTheSteps) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    const auto trajectory = imu_intervals::movingTrajectory();
    const imu_intervals::Interval interval =
        imu_intervals::noiseFreeInterval(*trajectory, 200, 3.0, 0.2, weights.gravity);
    Eigen::Matrix<double, 12, 12> Q = Eigen::Matrix<double, 12, 12>::Zero();
    Q.diagonal() << Eigen::Vector3d::Constant(std::pow(double(weights.imuVelocityWeight), -2)),
        Eigen::Vector3d::Constant(std::pow(double(weights.imuRotationWeight), -2)),
        Eigen::Vector3d::Constant(std::pow(double(weights.gyroscopeBiasWalk), 2)),
        Eigen::Vector3d::Constant(std::pow(double(weights.accelerometerBiasWalk), 2));
    const double jitter = std::pow(double(weights.imuPositionWeight), -2);
    integrator->reset(interval.start.pose, interval.start.velocityBias);
    Matrix16 product = Matrix16::Identity();
    Matrix16 P = Matrix16::Zero();
    for (const Step& step : interval.steps) {
        integrator->integrate(step.dt, step.sample);
        const Matrix16& F = integrator->lastTransition();
        const Eigen::Matrix<double, 16, 12>& G = integrator->lastNoiseJacobian();
        product = F * product;
        P = F * P * F.transpose() + G * Q * G.transpose();
        P.topLeftCorner<3, 3>().diagonal().array() += step.dt * step.dt * jitter;
    }
    EXPECT_LE((integrator->stateJacobian() - product).cwiseAbs().maxCoeff(),
              1e-12 * product.cwiseAbs().maxCoeff());
    EXPECT_LE((integrator->covariance() - P).cwiseAbs().maxCoeff(),
              1e-12 * P.cwiseAbs().maxCoeff());
}

// The linear factor vanishes at the start state and the prediction. Start
// states moved along each block of the tangent vector, with the end state
// integrated from them through the same samples, leave a residual of second
// order in the move, but for the gyroscope bias: its columns of the
// transition use the derivative of the exponential to first order in each
// step's rotation, so a small first-order part remains there.
TEST(ImuPreIntegratorTest, LinearFactorVanishesAlongConsistentStates) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    const auto trajectory = imu_intervals::movingTrajectory();
    const imu_intervals::Interval interval =
        imu_intervals::noiseFreeInterval(*trajectory, 200, 4.0, 0.3, weights.gravity);
    imu_intervals::integrateAll(*integrator, interval.start, interval.steps);
    aft::LinearImuFactorA factor;
    ASSERT_TRUE(integrator->makeLinearFactor(factor));
    const KeyFrameState end = imu_intervals::predicted(*integrator);
    EXPECT_LE(linearResidual(factor, interval.start, end).norm(),
              1e-9 * factor.residualOffset.norm());

    Vector15 direction;
    direction << 0.3, -0.2, 0.1, 0.02, -0.03, 0.01, 0.1, 0.2, -0.1, 1e-3, -2e-3, 1e-3, 0.02, 0.01,
        -0.02;
    const char* names[5] = {"position", "rotation", "velocity", "gyroscope bias",
                            "accelerometer bias"};
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE(names[b]);
        double previous = 0;
        for (const double size : {1e-2, 1e-3}) {
            Vector15 d = Vector15::Zero();
            d.segment<3>(3 * b) = size * direction.segment<3>(3 * b);
            const KeyFrameState start = imu_intervals::moved(interval.start, d);
            imu_intervals::integrateAll(*integrator, start, interval.steps);
            const double r =
                linearResidual(factor, start, imu_intervals::predicted(*integrator)).norm();
            // The whitened size of the same move of the end state alone.
            const double first =
                linearResidual(factor, interval.start, imu_intervals::moved(end, d)).norm();
            EXPECT_LE(r, 1e-3 * first) << size;
            if (previous > 0 && b != 3) {
                EXPECT_LE(r, std::max(0.02 * previous, 1e-9 * first)) << size;
            }
            previous = r;
        }
    }
}

// Predicted pose and velocity against the simulator's truth over intervals
// of 0.05 to 1 s at 200 and 500 Hz. The scheme is of first order: the
// errors fall with the step in proportion (about 2.5 times from 200 to 500 Hz).
TEST(ImuPreIntegratorTest, NoiseFreePredictionConvergesLinearlyWithTheStep) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    auto integrator = aft::createImuPreIntegrator(weights);
    const auto trajectory = imu_intervals::movingTrajectory();
    struct Errors {
        double position, rotation, velocity;
    };
    auto errorsAt = [&](double rate, double length) {
        const imu_intervals::Interval interval =
            imu_intervals::noiseFreeInterval(*trajectory, rate, 5.0, length, weights.gravity);
        imu_intervals::integrateAll(*integrator, interval.start, interval.steps);
        const Vector15 e =
            imu_intervals::difference(imu_intervals::predicted(*integrator), interval.end);
        return Errors{e.head<3>().norm(), 2 * e.segment<3>(3).norm(), e.segment<3>(6).norm()};
    };
    std::printf("interval [s]  rate [Hz]  position [m]  rotation [rad]  velocity [m/s]\n");
    for (const double length : {0.05, 0.1, 0.2, 0.5, 1.0}) {
        const Errors e200 = errorsAt(200, length);
        const Errors e500 = errorsAt(500, length);
        std::printf("%12.2f  %9d  %12.3e  %14.3e  %14.3e\n", length, 200, e200.position,
                    e200.rotation, e200.velocity);
        std::printf("%12.2f  %9d  %12.3e  %14.3e  %14.3e\n", length, 500, e500.position,
                    e500.rotation, e500.velocity);
        SCOPED_TRACE(length);
        for (const auto& ratio : {e200.position / e500.position, e200.rotation / e500.rotation,
                                  e200.velocity / e500.velocity}) {
            EXPECT_GT(ratio, 2.0);
            EXPECT_LT(ratio, 3.0);
        }
        // Of the size a first-order step leaves: about half a step's motion change.
        EXPECT_LT(e200.position, 0.02 * length);
        EXPECT_LT(e200.velocity, 0.05 * length);
        EXPECT_LT(e200.rotation, 0.01 * length);
    }
}

// 1,000 intervals of 0.5 s at 200 Hz with the noise the pre-integrator
// assumes, drawn per sample: white accelerometer and gyroscope noise, bias
// random walks and position jitter. The truth integrates the noise-free
// readings through the same discrete scheme (so that only the noise
// separates it from the estimate) with the walked biases. The mean
// normalised estimation error squared of the 15-dimensional tangent error
// then has the mean of 1,000 χ²₁₅ draws: 15 ± 0.45 (two-sided 99 %), each
// 3-dimensional block 3 ± 0.2.
TEST(ImuPreIntegratorTest, MonteCarloErrorsMatchTheCovariance) {
    const slam::ResidualWeights weights = imu_intervals::defaultWeights();
    const double accelerometerStd = 1 / double(weights.imuVelocityWeight);
    const double gyroscopeStd = 1 / double(weights.imuRotationWeight);
    const double gyroscopeWalk = weights.gyroscopeBiasWalk;
    const double accelerometerWalk = weights.accelerometerBiasWalk;
    const double positionStd = 1 / double(weights.imuPositionWeight);
    const auto trajectory = imu_intervals::movingTrajectory();
    const imu_intervals::Interval interval =
        imu_intervals::noiseFreeInterval(*trajectory, 200, 6.0, 0.5, weights.gravity);
    auto estimate = aft::createImuPreIntegrator(weights);
    auto truth = aft::createImuPreIntegrator(weights);
    sim::Random random(56);
    auto normal3 = [&](double std) {
        return Eigen::Vector3d(std * random.normal(), std * random.normal(), std * random.normal());
    };
    constexpr int kRuns = 1000;
    double total = 0;
    Eigen::Matrix<double, 5, 1> blocks = Eigen::Matrix<double, 5, 1>::Zero();
    for (int run = 0; run < kRuns; ++run) {
        KeyFrameState start = interval.start;
        start.velocityBias.segment<3>(3) = normal3(3e-3);
        start.velocityBias.segment<3>(6) = normal3(3e-2);
        estimate->reset(start.pose, start.velocityBias);
        truth->reset(start.pose,
                     aft::VelocityBiasValues(start.velocityBias.cwiseProduct(
                         (aft::VelocityBiasValues() << 1, 1, 1, 0, 0, 0, 0, 0, 0).finished())));
        Eigen::Vector3d gyroscopeBias = start.velocityBias.segment<3>(3);
        Eigen::Vector3d accelerometerBias = start.velocityBias.segment<3>(6);
        Eigen::Vector3d jitter = Eigen::Vector3d::Zero();
        for (const Step& step : interval.steps) {
            truth->integrate(step.dt, step.sample);
            aft::ImuSample measured;
            measured.angularVelocity =
                (step.sample.angularVelocity.cast<double>() + gyroscopeBias + normal3(gyroscopeStd))
                    .cast<float>();
            measured.acceleration = (step.sample.acceleration.cast<double>() + accelerometerBias +
                                     normal3(accelerometerStd))
                                        .cast<float>();
            estimate->integrate(step.dt, measured);
            gyroscopeBias += normal3(gyroscopeWalk);
            accelerometerBias += normal3(accelerometerWalk);
            jitter += step.dt * normal3(positionStd);
        }
        KeyFrameState trueEnd = imu_intervals::predicted(*truth);
        trueEnd.pose.translation += jitter;
        trueEnd.velocityBias.segment<3>(3) = gyroscopeBias;
        trueEnd.velocityBias.segment<3>(6) = accelerometerBias;
        const KeyFrameState estimatedEnd = imu_intervals::predicted(*estimate);
        const Vector15 e = imu_intervals::difference(estimatedEnd, trueEnd);
        Eigen::Matrix<double, 15, 16> A1 = Eigen::Matrix<double, 15, 16>::Zero();
        A1.block<3, 3>(0, 0).setIdentity();
        A1.block<3, 4>(3, 3) =
            so::quaternionPlusJacobian<double>(estimatedEnd.pose.rotation.coeffs()).transpose();
        A1.block<9, 9>(6, 7).setIdentity();
        const Eigen::Matrix<double, 15, 15> sigma = A1 * estimate->covariance() * A1.transpose();
        total += e.dot(sigma.ldlt().solve(e));
        for (int b = 0; b < 5; ++b) {
            const Eigen::Vector3d eb = e.segment<3>(3 * b);
            blocks[b] += eb.dot(sigma.block<3, 3>(3 * b, 3 * b).ldlt().solve(eb));
        }
    }
    const double mean = total / kRuns;
    blocks /= kRuns;
    std::printf(
        "mean NEES %.3f (15 +- 0.45); position %.3f, rotation %.3f, velocity %.3f, "
        "gyroscope bias %.3f, accelerometer bias %.3f (3 +- 0.2 each)\n",
        mean, blocks[0], blocks[1], blocks[2], blocks[3], blocks[4]);
    const double band = 2.5758 * std::sqrt(2.0 * 15 / kRuns);
    EXPECT_NEAR(mean, 15, band);
    for (int b = 0; b < 5; ++b)
        EXPECT_NEAR(blocks[b], 3, 3.29 * std::sqrt(2.0 * 3 / kRuns)) << "block " << b;
}

}  // namespace
