/*
 * Checks simulated IMU samples against the trajectory they come from and against the statistics of
 * the configured noise. Noise-free samples go through an integrator written here, independent of
 * the simulator, and must lead back to the true path; this ties down axes, signs and gravity
 * together. The remaining tests use a level pose at rest, where the true signals are known
 * constants, or a fast rotation that drives the gyroscope into its range. Random parts are judged
 * by their spread over many samples or seeds, so those tolerances depend on the sample counts.
 */
#include "tools/sim/imu_simulator.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace {

using sim::TrajectoryKind;

// A strapdown integrator of its own: state (q world-from-IMU, v, p) with
// q' = q (0, w) / 2, v' = R(q) f + g, p' = v, by classical Runge-Kutta over two
// sample intervals, the middle sample serving as the midpoint.
struct State {
    Eigen::Vector4d q;  // w, x, y, z
    Eigen::Vector3d v;
    Eigen::Vector3d p;
};

struct Derivative {
    Eigen::Vector4d q;
    Eigen::Vector3d v;
    Eigen::Vector3d p;
};

// Intermediate Runge-Kutta states are not of unit length, so the quaternion is normalised before
// it becomes a rotation. Eigen's constructor takes w first, which matches the order in State.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d& q) {
    return Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized().toRotationMatrix();
}

// The angular rate w is in IMU axes and therefore multiplies from the right; a rate in world axes
// would have to stand on the left. For the identity (1, 0, 0, 0) and a rate r about z, the result
// is (0, 0, 0, r / 2).
Derivative derivative(const State& s, const Eigen::Vector3d& w, const Eigen::Vector3d& f,
                      double gravity) {
    const double qw = s.q[0], qx = s.q[1], qy = s.q[2], qz = s.q[3];
    Derivative d;
    // Hamilton product q (0, w), halved.
    d.q = 0.5 * Eigen::Vector4d(
                    -qx * w.x() - qy * w.y() - qz * w.z(), qw * w.x() + qy * w.z() - qz * w.y(),
                    qw * w.y() - qx * w.z() + qz * w.x(), qw * w.z() + qx * w.y() - qy * w.x());
    // An accelerometer measures specific force, so gravity has to be added back. Level and at
    // rest, f is (0, 0, +gravity) and the sum is zero, as it should be.
    d.v = rotationOf(s.q) * f + Eigen::Vector3d(0.0, 0.0, -gravity);
    d.p = s.v;
    return d;
}

// The quaternion leaves unit length here and is not corrected: the stages need the plain linear
// step, and rotationOf copes with the length.
State advance(const State& s, const Derivative& d, double h) {
    return {s.q + h * d.q, s.v + h * d.v, s.p + h * d.p};
}

// The three samples must be equally spaced, since mid stands for the halfway point of the step in
// both k2 and k3. At 1000 Hz, h is 2 ms. The weights 1, 2, 2, 1 over 6 add up to one.
State rk4Step(const State& s, const sim::ImuSample& a, const sim::ImuSample& mid,
              const sim::ImuSample& b, double gravity) {
    const double h = b.time - a.time;
    const Derivative k1 = derivative(s, a.gyroscope, a.accelerometer, gravity);
    const Derivative k2 =
        derivative(advance(s, k1, h / 2), mid.gyroscope, mid.accelerometer, gravity);
    const Derivative k3 =
        derivative(advance(s, k2, h / 2), mid.gyroscope, mid.accelerometer, gravity);
    const Derivative k4 = derivative(advance(s, k3, h), b.gyroscope, b.accelerometer, gravity);
    State next;
    next.q = s.q + h / 6 * (k1.q + 2 * k2.q + 2 * k3.q + k4.q);
    // Without this, small length errors would build up over thousands of steps.
    next.q.normalize();
    next.v = s.v + h / 6 * (k1.v + 2 * k2.v + 2 * k3.v + k4.v);
    next.p = s.p + h / 6 * (k1.p + 2 * k2.p + 2 * k3.p + k4.p);
    return next;
}

// The IMU model, its frames and its signs agree with the trajectory: dead
// reckoning on exact samples stays on the true path.
TEST(ImuSimulator, IntegratedSamplesReproduceTheTrajectory) {
    for (TrajectoryKind kind :
         {TrajectoryKind::Walking, TrajectoryKind::FigureEight, TrajectoryKind::FastRotation,
          TrajectoryKind::Vehicle, TrajectoryKind::Road}) {
        SCOPED_TRACE(sim::trajectoryKindName(kind));
        sim::TrajectoryConfig tc;
        tc.kind = kind;
        tc.duration = 10.0;
        tc.stationaryPeriods = sim::standardStationaryPeriods(10.0, 1.0);
        const auto trajectory = sim::createTrajectory(tc);
        sim::ImuConfig ic;
        ic.rate = 1000.0;
        ic.noise = false;
        const std::vector<sim::ImuSample> samples = sim::simulateImu(*trajectory, ic);
        // Both ends are sampled: 10 s at 1000 Hz is 10000 intervals and 10001 samples. The even
        // number of intervals lets steps of two end exactly on the last sample.
        ASSERT_EQ(samples.size(), 10001u);

        const sim::TrajectorySample start = trajectory->evaluate(0.0);
        const Eigen::Quaterniond q0 = start.orientation;
        // Starting from the true state leaves only the samples and the integration as sources of
        // error.
        State state{{q0.w(), q0.x(), q0.y(), q0.z()}, start.velocity, start.position};
        double worstPosition = 0.0, worstVelocity = 0.0, worstAngle = 0.0;
        // Written as k + 2 < size so that no unsigned subtraction can wrap around. The last step
        // starts at k = 9998 and ends on sample 10000, after 5000 steps.
        for (std::size_t k = 0; k + 2 < samples.size(); k += 2) {
            state = rk4Step(state, samples[k], samples[k + 1], samples[k + 2], ic.gravity);
            const sim::TrajectorySample truth = trajectory->evaluate(samples[k + 2].time);
            worstPosition = std::max(worstPosition, (state.p - truth.position).norm());
            worstVelocity = std::max(worstVelocity, (state.v - truth.velocity).norm());
            // The error is the angle of the rotation between estimate and truth. Comparing
            // matrices avoids the sign ambiguity of quaternions, where q and -q mean the same
            // attitude.
            const Eigen::AngleAxisd error(rotationOf(state.q).transpose() *
                                          truth.orientation.toRotationMatrix());
            worstAngle = std::max(worstAngle, std::abs(error.angle()));
        }
        EXPECT_LT(worstPosition, 1e-3);  // 1 mm over 10 s
        EXPECT_LT(worstVelocity, 1e-3);
        EXPECT_LT(worstAngle, 1e-5);
    }
}

// The pose is turned about the vertical only, so gravity stays entirely on the IMU's z axis and
// the true rate is zero. The noise tests below build on both facts.
sim::TrajectoryConfig levelAtRest() {
    sim::TrajectoryConfig c;
    c.kind = TrajectoryKind::Static;
    c.duration = 100.0;
    c.staticPose = Eigen::Isometry3d(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()));
    return c;
}

TEST(ImuSimulator, AtRestMeasuresGravityThroughTheAccelerometerMatrix) {
    const auto trajectory = sim::createTrajectory(levelAtRest());
    sim::ImuConfig c;
    c.rate = 200.0;
    c.noise = false;
    // Eigen fills the matrix row by row. With gravity g on z, only the third column counts: the
    // expected reading is (-0.001 g, 0.003 g, 1.02 g). A transposed matrix would give (0.004 g, 0,
    // 1.02 g) and fail.
    c.accelerometerMatrix << 1.01, 0.002, -0.001, 0.0, 0.99, 0.003, 0.004, 0.0, 1.02;
    const std::vector<sim::ImuSample> samples = sim::simulateImu(*trajectory, c, 1.0);
    ASSERT_EQ(samples.size(), 201u);
    // The comparison is exact on purpose: times summed up in steps of 0.005 s could drift away
    // from 1.0.
    EXPECT_EQ(samples[200].time, 1.0);
    const Eigen::Vector3d expected =
        c.accelerometerMatrix * Eigen::Vector3d(0.0, 0.0, sim::kDefaultGravity);
    for (const sim::ImuSample& s : samples) {
        EXPECT_LT((s.accelerometer - expected).norm(), 1e-12);
        EXPECT_LT(s.gyroscope.norm(), 1e-15);
    }
}

// Uses the n - 1 estimate and so needs at least two values. Subtracting the mean also removes the
// constant gravity on the z axis, which the callers therefore need not correct for.
double standardDeviation(const std::vector<double>& values) {
    double mean = 0.0;
    for (double v : values)
        mean += v;
    mean /= values.size();
    double sum = 0.0;
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / (values.size() - 1));
}

// Per-sample white noise is density * sqrt(rate); a bias moves by
// random walk * sqrt(dt) per sample.
TEST(ImuSimulator, NoiseFollowsTheDensities) {
    // Two rates are needed to test the scaling with the square root of the rate; at a single rate
    // a wrong exponent could pass as a constant factor.
    for (double rate : {200.0, 1000.0}) {
        SCOPED_TRACE(rate);
        const auto trajectory = sim::createTrajectory(levelAtRest());
        sim::ImuConfig white;
        white.rate = rate;
        white.noiseModel.gyroscopeBiasRandomWalk = 0.0;
        white.noiseModel.accelerometerBiasRandomWalk = 0.0;
        white.noiseModel.gyroscopeInitialBiasStd = 0.0;
        white.noiseModel.accelerometerInitialBiasStd = 0.0;
        // Copied after the biases were set to zero, so the walk starts from zero and the bias
        // steps are the only random part left in it.
        sim::ImuConfig walk = white;
        walk.noiseModel.gyroscopeNoiseDensity = 0.0;
        walk.noiseModel.accelerometerNoiseDensity = 0.0;
        walk.noiseModel.gyroscopeBiasRandomWalk = 2e-5;
        walk.noiseModel.accelerometerBiasRandomWalk = 3e-4;

        // The duration shrinks as the rate grows, 200 s at 200 Hz and 40 s at 1000 Hz, so that
        // both rates give about 40000 samples and share one tolerance.
        const std::vector<sim::ImuSample> a = sim::simulateImu(*trajectory, white, 40000 / rate);
        const std::vector<sim::ImuSample> b = sim::simulateImu(*trajectory, walk, 40000 / rate);
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<double> gyro, acc, gyroSteps, accSteps;
            for (std::size_t k = 0; k < a.size(); ++k) {
                gyro.push_back(a[k].gyroscope[axis]);
                acc.push_back(a[k].accelerometer[axis]);
                if (k > 0) {
                    // The bias itself wanders, and its spread depends on the length of the run;
                    // the differences between neighbours are the independent steps whose size the
                    // configuration sets.
                    gyroSteps.push_back(b[k].gyroscopeBias[axis] - b[k - 1].gyroscopeBias[axis]);
                    accSteps.push_back(b[k].accelerometerBias[axis] -
                                       b[k - 1].accelerometerBias[axis]);
                }
                // Without white noise the measurement is truth plus bias.
                EXPECT_NEAR(b[k].gyroscope[axis], b[k].gyroscopeBias[axis], 1e-15);
            }
            const double tolerance = 0.03;  // 3 % on 40000 samples (about 4 sigma of the estimate)
            // The densities 2e-4 and 2e-3 are not set in this test; they are the defaults of the
            // noise model, and changing those breaks these two lines. At 200 Hz the gyroscope
            // noise should be 2e-4 x 14.14 = 2.83e-3 rad/s.
            EXPECT_NEAR(standardDeviation(gyro) / (2e-4 * std::sqrt(rate)), 1.0, tolerance);
            EXPECT_NEAR(standardDeviation(acc) / (2e-3 * std::sqrt(rate)), 1.0, tolerance);
            // The walk shrinks with the rate where white noise grows: 2e-5 / 14.14 = 1.41e-6 rad/s
            // per sample at 200 Hz.
            EXPECT_NEAR(standardDeviation(gyroSteps) / (2e-5 / std::sqrt(rate)), 1.0, tolerance);
            EXPECT_NEAR(standardDeviation(accSteps) / (3e-4 / std::sqrt(rate)), 1.0, tolerance);
        }
    }
}

TEST(ImuSimulator, InitialBiasesComeFromSeedAndOffset) {
    const auto trajectory = sim::createTrajectory(levelAtRest());
    sim::ImuConfig c;
    // With no random part in the initial gyroscope bias, the first sample must carry the offset
    // exactly.
    c.noiseModel.gyroscopeInitialBiasStd = 0.0;
    c.gyroscopeBiasOffset = Eigen::Vector3d(0.01, -0.02, 0.03);
    const auto first = sim::simulateImu(*trajectory, c, 0.1);
    EXPECT_EQ(first[0].gyroscopeBias, c.gyroscopeBiasOffset);
    const auto again = sim::simulateImu(*trajectory, c, 0.1);
    // The last sample follows the whole series of random draws, so a generator that kept its state
    // between calls would show up here.
    EXPECT_EQ(first.back().accelerometer, again.back().accelerometer);
    c.seed = 2;
    const auto other = sim::simulateImu(*trajectory, c, 0.1);
    EXPECT_NE(first.back().accelerometer, other.back().accelerometer);
}

// Scale and misalignment act on the true rates and forces; the ranges clamp
// every axis, bias and noise included.
TEST(ImuSimulator, ScaleMisalignmentAndSaturation) {
    sim::TrajectoryConfig tc;
    tc.kind = TrajectoryKind::FastRotation;
    tc.duration = 6.0;
    tc.stationaryPeriods = {};
    const auto trajectory = sim::createTrajectory(tc);
    sim::ImuConfig exact;
    exact.rate = 200.0;
    exact.noise = false;
    exact.gyroscopeMatrix << 1.003, 0.001, -0.002, 0.0005, 0.998, 0.001, -0.001, 0.002, 1.001;
    const std::vector<sim::ImuSample> samples = sim::simulateImu(*trajectory, exact);
    double peak = 0.0;
    for (const sim::ImuSample& s : samples) {
        const sim::TrajectorySample truth = trajectory->evaluate(s.time);
        // The comparison is with matrix times truth, which fixes the direction of the matrix: it
        // maps true rates to measured ones, not the reverse.
        EXPECT_LT((s.gyroscope - exact.gyroscopeMatrix * truth.angularVelocity).norm(), 1e-12);
        peak = std::max(peak, s.gyroscope.cwiseAbs().maxCoeff());
    }
    // Makes sure the motion really exceeds the 2.0 rad/s range set below; otherwise the clamping
    // checks would pass without testing anything.
    ASSERT_GT(peak, 3.0);  // beyond the range below

    sim::ImuConfig limited = sim::consumerImuConfig(200.0, 4);
    limited.gyroscopeRange = 2.0;
    limited.accelerometerRange = 9.0;  // below gravity: the vertical axis saturates at rest
    int clipped = 0;
    for (const sim::ImuSample& s : sim::simulateImu(*trajectory, limited)) {
        EXPECT_LE(s.gyroscope.cwiseAbs().maxCoeff(), 2.0);
        EXPECT_LE(s.accelerometer.cwiseAbs().maxCoeff(), 9.0);
        // Exact equality works because a clamped value is the limit itself. A sample counts once,
        // however many of its axes are clipped.
        clipped += s.gyroscope.cwiseAbs().maxCoeff() == 2.0;
    }
    EXPECT_GT(clipped, 10);
}

// The consumer-grade preset: datasheet densities, biases of a few 1e-3 rad/s
// and several 1e-2 m/s^2, ranges; seeded scale errors only when asked for.
TEST(ImuSimulator, ConsumerGradePreset) {
    const sim::ImuConfig plain = sim::consumerImuConfig(200.0, 3);
    EXPECT_EQ(plain.rate, 200.0);
    EXPECT_NEAR(plain.noiseModel.gyroscopeNoiseDensity, 1.4e-4, 0.1e-4);
    EXPECT_NEAR(plain.noiseModel.accelerometerNoiseDensity, 1.57e-3, 0.01e-3);
    EXPECT_EQ(plain.gyroscopeMatrix, Eigen::Matrix3d::Identity());
    EXPECT_NEAR(plain.gyroscopeRange, 17.45, 0.01);
    EXPECT_NEAR(plain.accelerometerRange, 78.45, 0.01);
    const sim::ImuConfig scaled = sim::consumerImuConfig(200.0, 3, true);
    const sim::ImuConfig again = sim::consumerImuConfig(200.0, 3, true);
    EXPECT_EQ(scaled.gyroscopeMatrix, again.gyroscopeMatrix);
    const Eigen::Matrix3d error = scaled.gyroscopeMatrix - Eigen::Matrix3d::Identity();
    // The errors must exist but stay small: each matrix entry, on or off the diagonal, may differ
    // from the identity by less than 2 %.
    EXPECT_GT(error.norm(), 1e-4);
    EXPECT_LT(error.cwiseAbs().maxCoeff(), 0.02);
    EXPECT_NE(scaled.accelerometerMatrix, Eigen::Matrix3d::Identity());

    // Over many seeds the drawn turn-on biases have the preset's spread.
    double gyroSquares = 0.0, accSquares = 0.0;
    const auto trajectory = sim::createTrajectory(levelAtRest());
    constexpr int seeds = 200;
    for (int seed = 0; seed < seeds; ++seed) {
        // A duration of zero still yields the sample at time 0, which holds the turn-on bias. The
        // sample is copied, since front() refers into a vector that is gone after this statement.
        const sim::ImuSample first =
            sim::simulateImu(*trajectory, sim::consumerImuConfig(200.0, seed), 0.0).front();
        gyroSquares += first.gyroscopeBias.squaredNorm();
        accSquares += first.accelerometerBias.squaredNorm();
    }
    // The root mean square is taken about zero, over 3 axes x 200 seeds = 600 draws. For Gaussian
    // draws that estimate scatters by about 3 %, so the 13 % allowed here leaves ample room.
    EXPECT_NEAR(std::sqrt(gyroSquares / (3 * seeds)), 3e-3, 0.4e-3);
    EXPECT_NEAR(std::sqrt(accSquares / (3 * seeds)), 4e-2, 0.5e-2);
}

}  // namespace
