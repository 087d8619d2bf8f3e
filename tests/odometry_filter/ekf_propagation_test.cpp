/*
 * Checks how the EKF's predict step turns timed gyroscope and accelerometer samples into a new
 * mean, covariance and clock. Each filter first gets a sample or a set time that only starts its
 * clock, and later samples are integrated over the interval since the last accepted one. The tests
 * go from rejected samples, through motion with a known closed form or simulated truth, to the
 * covariance: bias noise, trail cross terms and the inertial transition. The last part sets the
 * stationary flag before predict and checks the updates that predict itself applies when a rest
 * period starts and ends, partly against a second filter driven by hand.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/finite_difference.hpp"
#include "tools/sim/imu_simulator.hpp"
#include "tools/sim/trajectory.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::EKF;

// Must equal the gravity magnitude the filter uses by default, because tests with default
// parameters expect it to cancel. A mismatch of 1e-6 over the 10 s rest test would already give
// 1e-5 m/s of velocity against a limit of 1e-12.
constexpr double kGravity = 9.819;
// Reading of a level accelerometer at rest: specific force points up, opposite to the gravity
// vector (0, 0, -g) used further down.
const Eigen::Vector3d kRest(0.0, 0.0, kGravity);

// With a level device and a forward specific force of 1 m/s² the x velocity
// is the time integrated so far, which shows which samples were propagated.
TEST(EKFPredict, ClockAndDroppedSamples) {
    // The field integrated is the expected x velocity in m/s, numerically equal to the accepted
    // seconds because the forward force is 1 m/s². The field clock is the expected filter time
    // after the last sample.
    struct Case {
        const char* name;
        std::vector<double> times;
        double integrated;
        double clock;
    };
    // In the third case 1.0 to 2.0 adds 1 s, 1.5 is dropped and 2.0 to 2.5 adds 0.5 s, giving 1.5.
    // Had 1.5 moved the clock back, the last step would be 1 s and the result 2.0.
    const Case cases[] = {
        {"first sample only starts the clock", {2.0}, 0.0, 2.0},
        {"repeated time dropped", {1.0, 1.0, 1.005}, 0.005, 1.005},
        // A sample before the last accepted one does not move the clock: the
        // next sample integrates from 2.0.
        {"older time dropped", {1.0, 2.0, 1.5, 2.5}, 1.5, 2.5},
        {"repeat then continue", {1.0, 2.0, 2.0, 3.0}, 2.0, 3.0},
    };
    for (const Case& c : cases) {
        const odometry::Parameters parameters;
        const auto ekf = EKF::create(parameters);
        const Eigen::Vector3d accelerometer(1.0, 0.0, kGravity);
        Eigen::VectorXd stateAfterFirst;
        Eigen::MatrixXd covarianceAfterFirst;
        for (std::size_t k = 0; k < c.times.size(); ++k) {
            // Copies taken before the call, since predict changes the filter in place.
            const Eigen::VectorXd before = ekf->getState();
            const Eigen::MatrixXd covarianceBefore = ekf->getCovariance();
            ekf->predict(c.times[k], Eigen::Vector3d::Zero(), accelerometer);
            // The first sample has no earlier time to form an interval with, so nothing may be
            // computed and the comparison can be exact.
            if (k == 0) {
                EXPECT_EQ(ekf->getState(), before) << c.name;
                EXPECT_EQ(ekf->getCovariance(), covarianceBefore) << c.name;
            }
        }
        EXPECT_NEAR(ekf->getVelocity()(0), c.integrated, 1e-12) << c.name;
        double clock = 0.0;
        EXPECT_TRUE(ekf->getTime(clock));
        // Exact equality works because the clock takes the sample's own time. Summing the steps
        // instead could leave rounding in the last digits.
        EXPECT_EQ(clock, c.clock) << c.name;
    }
}

// A time set from outside counts as the start, so the very first predict already integrates: 2
// m/s² over 0.01 s gives 0.02 m/s. If that sample only started the clock, the velocity would stay
// 0.
TEST(EKFPredict, SetTimeStartsTheClock) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ekf->setTime(5.0);
    ekf->predict(5.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(2.0, 0.0, kGravity));
    EXPECT_NEAR(ekf->getVelocity()(0), 0.02, 1e-12);
}

// One filter runs through all the bad samples, so its count of dropped samples carries over from
// case to case and the three drops produce a single warning.
TEST(EKFPredict, NonFiniteSamplesAreDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double time;
        Eigen::Vector3d gyroscope, accelerometer;
    };
    const Case cases[] = {
        {"time", nan, Eigen::Vector3d::Zero(), kRest},
        {"gyroscope", 1.01, Eigen::Vector3d(0.0, nan, 0.0), kRest},
        {"accelerometer", 1.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(inf, 0.0, 0.0)},
    };
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const Eigen::Vector3d forward(1.0, 0.0, kGravity);
    // Two good samples give the filter a velocity of 0.01 m/s and a clock of 1.01 before the bad
    // ones arrive, so an unwanted reset would show.
    ekf->predict(1.0, Eigen::Vector3d::Zero(), forward);
    ekf->predict(1.01, Eigen::Vector3d::Zero(), forward);
    // Capture has to start before the first bad sample and ends with GetCapturedStderr below. The
    // whole text is compared, so any other output to stderr in between fails the test.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        const Eigen::VectorXd state = ekf->getState();
        const Eigen::MatrixXd covariance = ekf->getCovariance();
        ekf->predict(c.time, c.gyroscope, c.accelerometer);
        EXPECT_EQ(ekf->getState(), state) << c.name;
        EXPECT_EQ(ekf->getCovariance(), covariance) << c.name;
        double clock = 0.0;
        ekf->getTime(clock);
        EXPECT_EQ(clock, 1.01) << c.name;
    }
    // Warned once (then at the 10th and 100th...).
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: EKF: dropped a non-finite IMU sample (1 so far).\n");
    // The step runs from 1.01, the last good time, and adds 0.02 to the 0.01 m/s already there. A
    // NaN that had reached the clock or the state would spoil this result.
    ekf->predict(1.03, Eigen::Vector3d::Zero(), forward);
    EXPECT_NEAR(ekf->getVelocity()(0), 0.03, 1e-12);
}

// Gravity must cancel the reading in each state layout. The 1001 samples make 1000 steps, or 10 s,
// long enough for a small residual acceleration to show in velocity and even more in position.
TEST(EKFPredict, LevelAtRestStaysPut) {
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        const odometry::Parameters parameters = ekf_test::layoutParameters(layoutCase);
        const auto ekf = EKF::create(parameters);
        const Eigen::Vector3d p(1.0, -2.0, 0.5);
        ekf->initializeAtRest(p, Eigen::Vector4d(1, 0, 0, 0), false);
        for (int k = 0; k <= 1000; ++k)
            ekf->predict(0.01 * k, Eigen::Vector3d::Zero(), kRest);
        EXPECT_LT(ekf->getVelocity().norm(), 1e-12) << layoutCase.name;
        EXPECT_LT((ekf->getPosition() - p).norm(), 1e-12) << layoutCase.name;
        // Compared without tolerance: a zero rate must leave the quaternion exactly as it was set.
        EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    }
}

// Quaternions are stored scalar first and rotate world vectors into the device frame, so a
// positive rate gives a negative vector part: 1 rad about z ends at (cos 0.5, 0, 0, -sin 0.5).
TEST(EKFPredict, ConstantRateRotation) {
    struct Case {
        Eigen::Vector3d rate;
        Eigen::Vector4d expected;  // after 1 s
    };
    // A quaternion holds half the rotation angle, hence 0.5 for 1 rad.
    const double c = std::cos(0.5), s = std::sin(0.5);
    const Case cases[] = {
        {{0.0, 0.0, 1.0}, {c, 0.0, 0.0, -s}},
        {{1.0, 0.0, 0.0}, {c, -s, 0.0, 0.0}},
        {{0.0, -1.0, 0.0}, {c, 0.0, s, 0.0}},
    };
    for (const Case& testCase : cases) {
        const odometry::Parameters parameters;
        const auto ekf = EKF::create(parameters);
        for (int k = 0; k <= 100; ++k)
            ekf->predict(0.01 * k, testCase.rate, kRest);
        // The tight limit demands an exact rotation for each 0.01 rad step. A normalised first
        // order step would fall short by about 4e-8 rad of half angle, or 4e-6 after 100 steps.
        EXPECT_LT((ekf->getOrientation() - testCase.expected).norm(), 1e-13)
            << testCase.rate.transpose();
        EXPECT_NEAR(ekf->getOrientation().norm(), 1.0, 1e-14);
    }
}

// Exact IMU samples of realistic motion: dead reckoning from the true initial
// state follows the true trajectory. The integration is first order (position
// from the velocity before the step, each sample held over the interval that
// ends at it), so doubling the rate halves the errors.
struct DeadReckoningErrors {
    // Each error is the largest seen over the run, with rotation in radians.
    double rotation = 0.0, velocity = 0.0, position = 0.0;
};

// Builds a new filter on each call, so runs at different rates share nothing but the trajectory.
// The filter starts from the truth, takes one sample at a time and is compared with the truth at
// that sample's time.
DeadReckoningErrors deadReckon(const sim::Trajectory& trajectory, double rate) {
    sim::ImuConfig imuConfig;
    // Without sensor noise the remaining error comes from the integration, which is what the rate
    // comparison needs.
    imuConfig.noise = false;
    imuConfig.rate = rate;
    const std::vector<sim::ImuSample> samples = sim::simulateImu(trajectory, imuConfig, 2.0);
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    // The true state is taken at the first sample's time, not at zero, because the first predict
    // only starts the clock and leaves the state as initialised.
    const sim::TrajectorySample start = trajectory.evaluate(samples.front().time);
    ekf->initializeWithVelocity(start.position, sim::engineQuaternion(start), start.velocity,
                                false);
    DeadReckoningErrors errors;
    for (const sim::ImuSample& sample : samples) {
        ekf->predict(sample.time, sample.gyroscope, sample.accelerometer);
        ekf->normalizeQuaternions(true);
        const sim::TrajectorySample truth = trajectory.evaluate(sample.time);
        // If both orientations agree, this product is the identity and its vector part is zero.
        // Otherwise the vector part has length sin(angle / 2), so twice that is the angle for
        // small errors: 0.01 rad gives 0.0099999. Taking the norm also makes the sign of the
        // quaternion irrelevant.
        const Eigen::Vector4d difference = util::quaternionMultiply(
            util::quaternionConjugate(sim::engineQuaternion(truth)), ekf->getOrientation());
        errors.rotation = std::max(errors.rotation, 2.0 * difference.tail<3>().norm());
        errors.position = std::max(errors.position, (ekf->getPosition() - truth.position).norm());
        errors.velocity = std::max(errors.velocity, (ekf->getVelocity() - truth.velocity).norm());
    }
    return errors;
}

// Absolute limits alone could hide a wrong integration order or a constant offset, so the same
// path is run at two rates and the errors are compared as well.
TEST(EKFPredict, FollowsSimulatedTrajectory) {
    sim::TrajectoryConfig config;
    config.kind = sim::TrajectoryKind::FigureEight;
    config.duration = 4.0;
    config.stationaryPeriods = {};
    const auto trajectory = sim::createTrajectory(config);
    const DeadReckoningErrors coarse = deadReckon(*trajectory, 500.0);
    const DeadReckoningErrors fine = deadReckon(*trajectory, 1000.0);
    EXPECT_LT(fine.rotation, 1e-3);
    EXPECT_LT(fine.velocity, 1e-2);
    EXPECT_LT(fine.position, 1e-2);
    // First order errors give a ratio near 2. A second order scheme would give about 4, and an
    // error independent of the rate, such as a wrong gravity, about 1.
    const double ratios[] = {coarse.rotation / fine.rotation, coarse.velocity / fine.velocity,
                             coarse.position / fine.position};
    for (const double ratio : ratios) {
        EXPECT_GT(ratio, 1.7);
        EXPECT_LT(ratio, 2.3);
    }
}

// Bias random walks: σ² (1 - e^(-2λdt)) / 2λ per step, σ² dt without decay,
// whatever the sample rate.
TEST(EKFPredict, BiasRandomWalkVarianceGrowth) {
    struct Case {
        double decayRate;
        double dt;
    };
    // A negative rate counts as no decay, like zero. The rate 1e-5 tests the limit where the decay
    // formula nears dt: with dt 0.01 the factor is 0.01 (1 - 1e-7). The last case gives 1 -
    // e^(-0.02) = 0.0198.
    const Case cases[] = {{0.0, 0.01}, {0.0, 0.002}, {-1.0, 0.005}, {1e-5, 0.01}, {0.5, 0.02}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.accelerometerBiasDecayRate = c.decayRate;
        parameters.odometry.gyroscopeBiasDecayRate = c.decayRate;
        const auto ekf = EKF::create(parameters);
        // Starts the clock, so that the variances read next are the baseline for exactly one step
        // of length dt.
        ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
        const Eigen::Vector3d gyroBefore = ekf->getGyroscopeBiasVariance();
        const Eigen::Vector3d accBefore = ekf->getAccelerometerBiasVariance();
        ekf->predict(c.dt, Eigen::Vector3d::Zero(), kRest);
        const double factor = c.decayRate > 0.0
                                  ? (1.0 - std::exp(-2.0 * c.decayRate * c.dt)) / (2 * c.decayRate)
                                  : c.dt;
        // Takes the place that noiseScale squared has in the stationary sequence test below, so it
        // corresponds to a scale of 500.
        const double s = 250000.0;
        const Eigen::Vector3d gyroGrowth = ekf->getGyroscopeBiasVariance() - gyroBefore;
        const Eigen::Vector3d accGrowth = ekf->getAccelerometerBiasVariance() - accBefore;
        for (int k = 0; k < 3; ++k) {
            // The tolerance is relative, as the values are tiny: without decay and with dt 0.01
            // the gyroscope growth is 250000 · 2.5e-13 · 0.01 = 6.25e-10.
            EXPECT_NEAR(gyroGrowth(k), s * 5e-7 * 5e-7 * factor, 1e-9 * s * 5e-7 * 5e-7 * factor)
                << c.decayRate << " " << c.dt;
            EXPECT_NEAR(accGrowth(k), s * 1e-6 * 1e-6 * factor, 1e-9 * s * 1e-6 * 1e-6 * factor)
                << c.decayRate << " " << c.dt;
        }
    }
}

// With the stationary flag (after the start-of-period updates) propagation
// keeps the mean, uses the identity transition and only grows the bias
// variances.
TEST(EKFPredict, StationarySkipsPropagation) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    Eigen::VectorXd x = ekf->getState();
    // A nonzero velocity gives the zero-velocity update at the start of the period something to
    // correct.
    x.segment<3>(3) << 0.2, 0.1, 0.0;
    ekf->setState(x);
    ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
    ekf->setStationary(true);
    ekf->predict(0.01, Eigen::Vector3d(0.01, 0.0, 0.0), kRest);
    // Snapshots come after the first stationary sample, because that sample still changes the
    // state through its updates. Only the next one shows pure stationary propagation.
    const Eigen::VectorXd state = ekf->getState();
    const Eigen::MatrixXd covariance = ekf->getCovariance();
    // Large readings on purpose: if they were integrated at all, the exact comparisons below would
    // fail.
    ekf->predict(0.02, Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(ekf->getState(), state);
    EXPECT_EQ(ekf->getInertialTransition(), Eigen::MatrixXd::Identity(157, 157));
    Eigen::MatrixXd growth = ekf->getCovariance() - covariance;
    // Entries 10 to 15 are the gyroscope and accelerometer bias variances. They are cleared once
    // found to grow, so the final check requires every other entry, off-diagonal ones included, to
    // be exactly unchanged.
    for (int k = 10; k < 16; ++k) {
        EXPECT_GT(growth(k, k), 0.0);
        growth(k, k) = 0.0;
    }
    EXPECT_EQ(growth.cwiseAbs().maxCoeff(), 0.0);
}

TEST(EKFPredict, TimeShiftAndTrailUnchangedByPropagation) {
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        SCOPED_TRACE(layoutCase.name);
        const odometry::Parameters parameters = ekf_test::layoutParameters(layoutCase);
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        // The trail starts at index cam, so this is also the number of states in front of it, the
        // block that propagation acts on.
        const int N = ekf->getStateLayout().cam;
        // A full random covariance makes the cross blocks nonzero. With zeros there, the check
        // that they go through F would prove nothing.
        Eigen::MatrixXd p = ekf_test::randomCovariance(n, 11);
        ekf->setCovariance(p);
        Eigen::VectorXd x = ekf->getState();
        if (layoutCase.withTimeShift)
            x(ekf->getStateLayout().sft) = 0.004;
        ekf->setState(x);
        ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
        ekf->predict(0.01, Eigen::Vector3d(0.5, -0.2, 0.3), Eigen::Vector3d(0.5, 0.3, 9.0));
        const Eigen::MatrixXd f = ekf->getInertialTransition();
        const Eigen::MatrixXd& after = ekf->getCovariance();
        // The trail block is untouched, the cross block goes through F.
        EXPECT_EQ(after.bottomRightCorner(n - N, n - N), p.bottomRightCorner(n - N, n - N));
        // F is the identity on the trail and the process noise has no trail part, so F P Fᵀ + Q
        // reduces to F times the old block here.
        const Eigen::MatrixXd expectedCross = f.topLeftCorner(N, N) * p.topRightCorner(N, n - N);
        EXPECT_LT(ekf_test::relativeDifference(after.topRightCorner(N, n - N), expectedCross),
                  1e-13);
        // The lower block is checked separately, so updating only one triangle of the covariance
        // would fail.
        EXPECT_LT(ekf_test::relativeDifference(after.bottomLeftCorner(n - N, N),
                                               expectedCross.transpose()),
                  1e-13);
        if (layoutCase.withTimeShift) {
            const int sft = ekf->getStateLayout().sft;
            EXPECT_EQ(ekf->getTimeShift(), 0.004);
            // F leaves the SFT row alone and Q has no SFT entry.
            EXPECT_NEAR(after(sft, sft), p(sft, sft), 1e-15 * p(sft, sft));
        }
    }
}

TEST(EKFPredict, AccelerometerTransformScalesTheReading) {
    // The layout is picked by its position in the list, so reordering inertialLayouts() changes
    // what this test runs on.
    odometry::Parameters parameters = ekf_test::layoutParameters(ekf_test::inertialLayouts()[3]);
    // Only x is scaled, so gravity on z still cancels. The reading 2.0 becomes 2.2 m/s², which
    // over 0.1 s gives 0.22 m/s.
    parameters.odometry.initialAccelerometerTransform = {1.1, 1.0, 1.0};
    const auto ekf = EKF::create(parameters);
    ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
    ekf->predict(0.1, Eigen::Vector3d::Zero(), Eigen::Vector3d(2.0, 0.0, kGravity));
    EXPECT_NEAR(ekf->getVelocity()(0), 0.1 * 2.2, 1e-12);
}

// The sequence moving, stationary ×3, moving applies at the first stationary
// sample a zero-velocity and a gyroscope-bias update, and at the next moving
// sample a tilt, a gyroscope-bias (decayed mean) and a zero-velocity update,
// each group followed by renormalisation. A second filter that is never
// stationary replays these updates by hand.
TEST(EKFPredict, StationarySequenceAppliesTheListedUpdates) {
    struct Case {
        const char* name;
        // Zero switches the stationary gyroscope update off, so the replay must then skip it at
        // both ends of the period.
        double gyroVariance;
        bool withTransform;
    };
    const Case cases[] = {
        {"default", 1e-6, false},
        {"no gyroscope update", 0.0, false},
        {"with accelerometer transform", 1e-6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        auto& o = parameters.odometry;
        o.stationaryGyroVariance = c.gyroVariance;
        o.gyroscopeBiasDecayRate = 0.5;  // visible decay of the sums
        if (c.withTransform) {
            o.accelerometerTransformStd = 0.01;
            o.initialAccelerometerTransform = {1.01, 0.99, 1.02};
        }
        const auto ekf = EKF::create(parameters);
        // Never gets the stationary flag, so its predict applies none of the updates and the loop
        // has to supply them itself.
        const auto reference = EKF::create(parameters);
        const auto& layout = ekf->getStateLayout();
        Eigen::VectorXd x = ekf->getState();
        x.segment<3>(layout.vel) << 0.05, -0.02, 0.01;
        x.segment<4>(layout.ori) = Eigen::Vector4d(0.99, 0.05, -0.08, 0.1).normalized();
        x.segment<3>(layout.bga) << 0.001, -0.002, 0.0005;
        x.segment<3>(layout.baa) << 0.01, 0.02, -0.01;
        ekf->setState(x);
        reference->setState(x);

        struct Sample {
            double time;
            bool stationary;
            Eigen::Vector3d gyroscope, accelerometer;
        };
        const std::vector<Sample> samples = {
            {0.00, false, {0.01, 0.02, -0.01}, {0.1, 0.2, 9.8}},
            {0.01, false, {0.02, 0.01, 0.00}, {0.2, 0.1, 9.7}},
            {0.02, true, {0.003, -0.001, 0.002}, {0.3, -0.4, 9.6}},
            {0.03, true, {0.002, -0.002, 0.001}, {0.25, -0.35, 9.65}},
            {0.05, true, {0.004, 0.000, 0.003}, {0.35, -0.45, 9.55}},
            {0.06, false, {0.05, -0.03, 0.02}, {0.5, 0.1, 9.9}},
            {0.07, false, {0.04, -0.02, 0.01}, {0.4, 0.2, 9.8}},
        };
        const double s = o.noiseScale * o.noiseScale;
        // Running sums for the means over the rest period: each reading is weighted by its time
        // step, and older ones fade with the gyroscope bias decay rate.
        double weight = 0.0;
        Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero(), accSum = Eigen::Vector3d::Zero();
        bool wasStationary = false;
        double previous = 0.0;
        for (const Sample& sample : samples) {
            ekf->setStationary(sample.stationary);
            ekf->predict(sample.time, sample.gyroscope, sample.accelerometer);

            const double dt = sample.time - previous;
            previous = sample.time;
            // Both filters use the first sample to start their clocks. Skipping the rest of the
            // loop is fine for wasStationary, since this sample is a moving one.
            if (sample.time == 0.0) {
                reference->predict(sample.time, sample.gyroscope, sample.accelerometer);
                continue;
            }
            if (sample.stationary) {
                // The start updates use the state before this sample's time step, and the sums
                // restart so that an earlier period cannot leak in. The sample itself is added
                // afterwards.
                if (!wasStationary) {
                    reference->updateZeroVelocity(o.zeroVelocityVariance);
                    if (c.gyroVariance > 0) {
                        reference->updateStationaryGyro(sample.gyroscope, c.gyroVariance);
                    }
                    reference->normalizeQuaternions(false);
                    weight = 0.0;
                    gyroSum.setZero();
                    accSum.setZero();
                }
                // The new sample is added before the decay, and all three sums share one factor,
                // so a constant reading averages to itself. With steps 0.01, 0.01 and 0.02 the
                // weight goes 0.00995, 0.01985, 0.03945, and the last sample makes up about half
                // of the mean.
                const double decay = std::exp(-dt * o.gyroscopeBiasDecayRate);
                weight = (weight + dt) * decay;
                gyroSum = (gyroSum + sample.gyroscope * dt) * decay;
                accSum = (accSum + sample.accelerometer * dt) * decay;
                // Stationary propagation: the clock moves, the biases walk.
                reference->setTime(sample.time);
                Eigen::MatrixXd p = reference->getCovariance();
                // Only the gyroscope bias is given a decay rate in this test, so its growth uses
                // the exponential form while the accelerometer's below uses plain dt. The mean is
                // not touched, not even to decay the bias.
                const double gyroWalk = s * 5e-7 * 5e-7 *
                                        (1.0 - std::exp(-2.0 * o.gyroscopeBiasDecayRate * dt)) /
                                        (2.0 * o.gyroscopeBiasDecayRate);
                const double accWalk = s * 1e-6 * 1e-6 * dt;
                for (int k = 0; k < 3; ++k) {
                    p(layout.bga + k, layout.bga + k) += gyroWalk;
                    p(layout.baa + k, layout.baa + k) += accWalk;
                }
                reference->setCovariance(p);
            } else {
                // Order matters, since each update works on the state and covariance left by the
                // one before: tilt, gyroscope bias, zero velocity, then renormalisation.
                if (wasStationary) {
                    // Tilt: innovation m - (b_a - R g) with its Jacobian by
                    // finite differences.
                    const Eigen::Vector3d mean = accSum / weight;
                    const Eigen::VectorXd state = reference->getState();
                    // The Jacobian covers only the leading states up to the last one used. A
                    // layout without the transform has a negative bat, so the maximum then falls
                    // back to the accelerometer bias.
                    const int columns = std::max(layout.baa, layout.bat) + 3;
                    // Returns predicted minus measured, with the measured side inside because the
                    // transform that scales it is itself a state and needs its derivative. For a
                    // level device without bias, -R g is (0, 0, g), matching a rest reading.
                    const auto predictedReading = [&](const Eigen::VectorXd& z) {
                        const Eigen::Matrix3d r =
                            util::quaternionToRotationMatrix<double>(z.segment<4>(layout.ori));
                        Eigen::Vector3d measured = mean;
                        if (layout.bat >= 0) {
                            measured = measured.cwiseProduct(z.segment<3>(layout.bat));
                        }
                        const Eigen::Vector3d gravity(0.0, 0.0, -o.gravityMagnitude);
                        // The explicit VectorXd forces evaluation here. A returned Eigen
                        // expression would refer to local variables that no longer exist.
                        return Eigen::VectorXd(z.segment<3>(layout.baa) - r * gravity - measured);
                    };
                    // Central differences are exact for this quadratic
                    // function; a long step keeps rounding small.
                    const Eigen::MatrixXd h =
                        test_support::numericJacobian(predictedReading, state.head(columns), 1e-3);
                    // The sign flips because an innovation is measured minus predicted, while h is
                    // the derivative of the prediction side.
                    const Eigen::Vector3d innovation = -predictedReading(state.head(columns));
                    const Eigen::Matrix3d noise =
                        o.zeroVelocityVariance * s * Eigen::Matrix3d::Identity();
                    reference->update(innovation, h, noise);
                    if (c.gyroVariance > 0) {
                        reference->updateStationaryGyro(gyroSum / weight, c.gyroVariance);
                    }
                    reference->updateZeroVelocity(o.zeroVelocityVariance);
                    reference->normalizeQuaternions(false);
                }
                // Runs after the updates, so the step starts from the corrected state. Its length
                // is right only because setTime kept the clock moving during rest: from 0.05 to
                // 0.06, not from 0.01.
                reference->predict(sample.time, sample.gyroscope, sample.accelerometer);
            }
            wasStationary = sample.stationary;
            // The tilt leaves the heading unobserved, so its innovation
            // covariance is ill-conditioned and the two Jacobians' rounding
            // differences reach 1e-8; a missing or extra update moves the
            // state by far more.
            EXPECT_LT(ekf_test::relativeDifference(ekf->getState(), reference->getState()), 1e-7)
                << "t " << sample.time;
            EXPECT_LT(
                ekf_test::relativeDifference(ekf->getCovariance(), reference->getCovariance()),
                1e-8)
                << "t " << sample.time;
        }
    }
}

// A level rest period at the true gravity ends with a tilt update of zero
// residual: the state is unchanged and the covariance shrinks.
TEST(EKFPredict, LevelRestPeriodEndLeavesStateUnchanged) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
    ekf->setStationary(true);
    for (int k = 1; k <= 10; ++k)
        ekf->predict(0.01 * k, Eigen::Vector3d::Zero(), kRest);
    // Taken after ten stationary samples, so the updates from the start of the period are already
    // included and the later drop in variance comes from its end.
    const Eigen::VectorXd state = ekf->getState();
    const Eigen::MatrixXd covariance = ekf->getCovariance();
    ekf->setStationary(false);
    // Clearing the flag is followed by this sample, and it is here that the closing updates run.
    // The mean reading equals the predicted one, and the moving step that follows adds no velocity
    // either.
    ekf->predict(0.11, Eigen::Vector3d::Zero(), kRest);
    EXPECT_LT((ekf->getState() - state).cwiseAbs().maxCoeff(), 1e-15);
    // The tilt is better known.
    EXPECT_LT(ekf->getCovariance()(7, 7), 0.01 * covariance(7, 7));
    // Entries 7 and 8 are the x and y quaternion components, which carry roll and pitch near
    // level. Entry 9 is left out because gravity says nothing about heading.
    EXPECT_LT(ekf->getCovariance()(8, 8), 0.01 * covariance(8, 8));
}

}  // namespace
