/*
 * Exercises the filter as a whole: creation from parameters, the text dump, initialization, bias
 * locking, quaternion and covariance upkeep, and copying the inertial part between filters. Most
 * tests read the state or covariance, change a few entries through the setters, run one operation,
 * and compare the result with an expectation built by hand. Expected variances include the squared
 * noise scale, because the filter stores its covariance in scaled form. Operations that depend on
 * time need the clock set first, through setTime or predict.
 */
#include "odometry/filter/ekf.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::EKF;

// A stored variance is the configured one times this factor: a velocity variance of 0.01 is stored
// as 2500, which is a deviation of 50.
constexpr double kScale = 250000.0;  // default noiseScale²

TEST(EKF, FreshDefaultFilter) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ASSERT_EQ(ekf->getStateSize(), 157);
    const auto& layout = ekf->getStateLayout();
    EXPECT_EQ(layout.sft, 16);
    EXPECT_EQ(layout.cam, 17);

    // Expected diagonal, block by block, in units of the noise scale.
    struct Block {
        const char* name;
        int offset, size;
        double variance;
    };
    // Blocks are given as offset, length and unscaled variance. Together with the trail blocks
    // added below they cover all 157 diagonal entries.
    std::vector<Block> blocks = {{"POS", 0, 3, 1e-10}, {"VEL", 3, 3, 0.01},  {"ORI", 6, 4, 1.0},
                                 {"BGA", 10, 3, 1e-8}, {"BAA", 13, 3, 1e-8}, {"SFT", 16, 1, 1e-10}};
    for (int i = 0; i < 20; ++i) {
        // Each trail pose takes seven entries, position first, so pose 1 has its position at 24
        // and its orientation at 27.
        blocks.push_back({"trail position", 17 + 7 * i, 3, 1e4});
        blocks.push_back({"trail orientation", 20 + 7 * i, 4, 3.16227766 * 3.16227766});
    }
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(157, 157);
    for (const Block& b : blocks) {
        expected.diagonal().segment(b.offset, b.size).setConstant(b.variance * kScale);
    }
    EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), expected), 1e-15);
    EXPECT_EQ(ekf->copyCovariance(), ekf->getCovariance());

    // Quaternions are stored with the scalar part first, so this is the identity rotation. Unused
    // trail slots hold it too, not zeros.
    const Eigen::Vector4d identity(1, 0, 0, 0);
    EXPECT_EQ(ekf->getOrientation(), identity);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ekf->getCamPoseOrientation(i), identity);
        EXPECT_EQ(ekf->getCamPosePosition(i), Eigen::Vector3d::Zero());
    }
    EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->getVelocity(), Eigen::Vector3d::Zero());
    // The default layout has no transform block, so the getters fall back to a unit transform with
    // zero variance.
    EXPECT_EQ(ekf->getAccelerometerTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(ekf->getAccelerometerTransformVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->getTimeShift(), 0.0);
    EXPECT_DOUBLE_EQ(ekf->getGyroscopeBiasVariance()(0), 1e-8 * kScale);
    EXPECT_DOUBLE_EQ(ekf->getAccelerometerBiasVariance()(2), 1e-8 * kScale);
    // The position block is compared on its own because the difference is relative to the largest
    // entry. In the whole matrix that is a trail variance of 2.5e9, which hides errors near the
    // position variance of 2.5e-5.
    EXPECT_LT(
        ekf_test::relativeDifference(ekf->getPositionCovariance(), expected.block(0, 0, 3, 3)),
        1e-15);
    EXPECT_LT(
        ekf_test::relativeDifference(ekf->getVelocityCovariance(), expected.block(3, 3, 3, 3)),
        1e-15);
    // This is the capacity of the trail, whereas getPoseCount() counts the current pose plus the
    // trail poses really recorded, hence 1 at the start.
    EXPECT_EQ(ekf->getCamPoseCount(), 20);
    EXPECT_EQ(ekf->getPoseCount(), 1);
    EXPECT_FALSE(ekf->isStationary());
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());

    double time = 0.0;
    // Before the clock is set, getTime returns false and still overwrites its argument, here from
    // 0 to -1.
    EXPECT_FALSE(ekf->getTime(time));
    EXPECT_EQ(time, -1.0);
}

TEST(EKF, InitialValuesFromParameters) {
    struct Case {
        std::vector<double> values;
        bool used;
    };
    // An initial value is taken only when it has exactly three elements. Other lengths are ignored
    // without an error, and the default stays in force.
    const Case cases[] = {{{1.0, -2.0, 3.0}, true},
                          {{0.0}, false},
                          {{1.0, 2.0}, false},
                          {{1.0, 2.0, 3.0, 4.0}, false}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        auto& o = parameters.odometry;
        // A positive deviation creates the transform block, so its initial value and variance can
        // be observed.
        o.accelerometerTransformStd = 0.02;
        o.initialPosition = o.initialVelocity = o.initialGyroscopeBias =
            o.initialAccelerometerBias = o.initialAccelerometerTransform = c.values;
        const auto ekf = EKF::create(parameters);
        const Eigen::Vector3d expected =
            c.used ? Eigen::Vector3d(1.0, -2.0, 3.0) : Eigen::Vector3d::Zero();
        EXPECT_EQ(ekf->getPosition(), expected) << c.values.size();
        EXPECT_EQ(ekf->getVelocity(), expected);
        EXPECT_EQ(ekf->getGyroscopeBias(), expected);
        EXPECT_EQ(ekf->getAccelerometerBias(), expected);
        // The transform falls back to ones, not zeros like the other vectors.
        EXPECT_EQ(ekf->getAccelerometerTransform(), c.used ? expected : Eigen::Vector3d::Ones());
        // 0.02 squared is 0.0004, and times 250000 this gives a stored variance of 100.
        EXPECT_DOUBLE_EQ(ekf->getAccelerometerTransformVariance()(1), 0.02 * 0.02 * kScale);
    }
}

TEST(EKF, RefusesConfigurationsItCannotRun) {
    struct Case {
        const char* name;
        std::function<void(odometry::ParametersOdometry&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"accumulation without the stationary skip",
         [](auto& o) { o.skipPropagationWhenStationary = false; },
         "Tavirel error: accumulateStationarySamples requires skipPropagationWhenStationary to be "
         "set."},
        {"negative trail", [](auto& o) { o.cameraTrailLength = -1; },
         "Tavirel error: odometry.cameraTrailLength must not be negative, got -1."},
        {"negative points", [](auto& o) { o.statePointCount = -2; },
         "Tavirel error: statePointCount must not be negative, got -2."},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        // Each case alters one setting of otherwise default parameters, so the message can be
        // traced to that setting alone. The first case relies on sample accumulation being on by
        // default.
        c.change(parameters.odometry);
        EXPECT_EQ(test_support::messageOf([&] { EKF::create(parameters); }), c.message) << c.name;
    }
    // Without accumulation the stationary skip may be off.
    odometry::Parameters parameters;
    parameters.odometry.skipPropagationWhenStationary = false;
    parameters.odometry.accumulateStationarySamples = false;
    EXPECT_NE(EKF::create(parameters), nullptr);
}

TEST(EKF, StateAsString) {
    struct Case {
        const char* name;
        ekf_test::InertialLayoutCase layout;
        std::function<void(EKF&)> change;
        std::string expected;
    };
    const auto& layouts = ekf_test::inertialLayouts();
    const auto setBgaVariances = [](EKF& ekf, double a, double b, double c) {
        // The covariance is copied, edited and set back as a whole. Only the three gyroscope bias
        // variances change.
        Eigen::MatrixXd p = ekf.getCovariance();
        p(10, 10) = a;
        p(11, 11) = b;
        p(12, 12) = c;
        ekf.setCovariance(p);
    };
    // The bracket after each block is a deviation in stored units, so 0.01 * 250000 = 2500 prints
    // as 50 for the velocity. A negative variance adds a marker, and the bracket then comes from
    // the remaining entries: 0.04 gives 0.2. When all three are negative no real root exists and
    // nan is printed.
    const Case cases[] = {
        {"default", layouts[1], [](EKF&) {},
         "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], SFT 0  [0.005], t 0.000"},
        {"values, stationary", layouts[1],
         [](EKF& ekf) {
             Eigen::VectorXd x = ekf.getState();
             // The values show the rounding to three significant digits, including the switch to
             // exponent form for 12345.
             x.head<3>() << 1.23456, -0.001, 12345.0;
             x(16) = 0.0025;
             ekf.setState(x);
             ekf.setStationary(true);
         },
         "POS 1.23 -0.001 1.23e+04  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], SFT 0.0025  [0.005], t 0.000 [stat.]"},
        {"one negative variance", layouts[1],
         [&](EKF& ekf) { setBgaVariances(ekf, -1.0, 0.04, 0.01); },
         "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [NEGATIVE VARIANCE]  [0.2], BAA 0 0 0  [0.05], SFT 0  [0.005], t 0.000"},
        {"all negative", layouts[1], [&](EKF& ekf) { setBgaVariances(ekf, -1.0, -2.0, -3.0); },
         "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [NEGATIVE VARIANCE]  [nan], BAA 0 0 0  [0.05], SFT 0  [0.005], t 0.000"},
        {"no optional blocks", layouts[0], [](EKF&) {},
         "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], t 0.000"},
        {"all blocks", layouts[3], [](EKF&) {},
         "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
         " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], BAT 1 1 1  [5], SFT 0  [0.005], t 0.000"},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters = ekf_test::layoutParameters(c.layout);
        if (c.layout.withTransform)
            parameters.odometry.accelerometerTransformStd = 0.01;
        const auto ekf = EKF::create(parameters);
        c.change(*ekf);
        EXPECT_EQ(ekf->stateAsString(), c.expected) << c.name;
    }
}

TEST(EKF, StateAsStringShowsElapsedTime) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    // A resting accelerometer measures the reaction to gravity, so this sample stands for a device
    // that does not move.
    const Eigen::Vector3d rest(0.0, 0.0, parameters.odometry.gravityMagnitude);
    ekf->predict(10.0, Eigen::Vector3d::Zero(), rest);
    // The printed time counts from the first sample, so it is 12.5 - 10.0 = 2.5 and not 12.5.
    ekf->predict(12.5, Eigen::Vector3d::Zero(), rest);
    const std::string text = ekf->stateAsString();
    // The expected ending is seven characters long, which is why the last seven are cut out.
    EXPECT_EQ(text.substr(text.size() - 7), "t 2.500");
}

TEST(EKF, InitializeAtRestAndWithVelocity) {
    for (const bool uniform : {false, true}) {
        const odometry::Parameters parameters;
        const auto ekf = EKF::create(parameters);
        Eigen::VectorXd x = ekf->getState();
        // A nonzero velocity makes it visible that initializing at rest clears it.
        x.segment<3>(3) << 1.0, 2.0, 3.0;
        x.segment<3>(0) << 0.5, 0.5, 0.5;
        // Distinct trail positions reveal whether each pose is shifted by the same amount or
        // simply overwritten.
        for (int i = 0; i < 20; ++i)
            x.segment<3>(17 + 7 * i) << i, -i, 0.1 * i;
        ekf->setState(x);
        const Eigen::MatrixXd before = ekf->getCovariance();

        const Eigen::Vector3d p(10.0, -4.0, 2.0);
        const Eigen::Vector4d q = Eigen::Vector4d(0.8, 0.1, -0.2, 0.5).normalized();
        ekf->initializeAtRest(p, q, uniform);
        EXPECT_LT((ekf->getPosition() - p).norm(), 1e-12);
        EXPECT_EQ(ekf->getVelocity(), Eigen::Vector3d::Zero());
        // The trail moves along with the current position, by (9.5, -4.5, 1.5) here, so pose 1
        // goes from (1, -1, 0.1) to (10.5, -5.5, 1.6). The orientations are not turned but
        // replaced by q.
        const Eigen::Vector3d offset = p - Eigen::Vector3d(0.5, 0.5, 0.5);
        for (int i = 0; i < 20; ++i) {
            EXPECT_LT(
                (ekf->getCamPosePosition(i) - (Eigen::Vector3d(i, -i, 0.1 * i) + offset)).norm(),
                1e-12);
            EXPECT_LT((ekf->getCamPoseOrientation(i) - q).norm(), 1e-15);
        }
        EXPECT_LT((ekf->getOrientation() - q).norm(), 1e-15);

        // Without the uniform flag the last quaternion component gets a variance a thousand times
        // smaller: 0.001 * 0.001 * 250000 = 0.25 against 250 for the others.
        const double d = uniform ? 1.0 : 0.001;
        // Only the orientation block may differ from the covariance before the call.
        Eigen::MatrixXd expected = before;
        expected.block<4, 4>(6, 6) = Eigen::Vector4d(1, 1, 1, d).asDiagonal() * 0.001 * kScale;
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), expected), 1e-12);

        const Eigen::Vector3d v(0.3, 0.0, -0.1);
        // The second call runs on the same filter and must leave the given velocity in place
        // instead of clearing it.
        ekf->initializeWithVelocity(p, q, v, uniform);
        EXPECT_EQ(ekf->getVelocity(), v);
    }
}

TEST(EKF, LockBiases) {
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        const odometry::Parameters parameters = ekf_test::layoutParameters(layoutCase);
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        // A full random covariance has nonzero cross terms, so a version that cleared only the
        // diagonal would fail.
        const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 3);
        ekf->setCovariance(p);
        const Eigen::VectorXd x = ekf->getState();
        ekf->lockBiases();
        const auto& layout = ekf->getStateLayout();
        std::vector<int> locked;
        // An absent transform block has offset -1 and must be skipped, or the loop would mark
        // unrelated entries.
        for (const int offset : {layout.bga, layout.baa, layout.bat}) {
            if (offset < 0)
                continue;
            for (int k = 0; k < 3; ++k)
                locked.push_back(offset + k);
        }
        // Two bias blocks of three entries are present in every layout, and the transform adds
        // three more.
        EXPECT_EQ(locked.size(), layoutCase.withTransform ? 9u : 6u);
        Eigen::MatrixXd expected = p;
        // With its row and column at zero, a bias has no variance and no correlation left, so a
        // Kalman update gives it zero gain and it keeps its value.
        for (const int k : locked) {
            expected.row(k).setZero();
            expected.col(k).setZero();
        }
        // Equality is exact because locking sets entries to zero and computes nothing.
        EXPECT_EQ(ekf->getCovariance(), expected) << layoutCase.name;
        EXPECT_EQ(ekf->getState(), x);
    }
}

TEST(EKF, NormalizeQuaternions) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 3;
    const auto ekf = EKF::create(parameters);
    Eigen::VectorXd x = ekf->getState();
    // The four quaternions have norms 2, 0, 5 and 2. The trail ones start three entries into their
    // poses, at 20, 27 and 34.
    x.segment<4>(6) << 2.0, 0.0, 0.0, 0.0;
    x.segment<4>(17 + 3) << 0.0, 0.0, 0.0, 0.0;
    x.segment<4>(17 + 7 + 3) << 0.0, 3.0, 0.0, 4.0;
    x.segment<4>(17 + 14 + 3) << 1.0, 1.0, 1.0, 1.0;
    ekf->setState(x);
    // With true only the current orientation is normalized, so trail pose 1 must still read (0, 3,
    // 0, 4).
    ekf->normalizeQuaternions(true);
    EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->getCamPoseOrientation(1), Eigen::Vector4d(0, 3, 0, 4));
    ekf->normalizeQuaternions(false);
    // A zero quaternion has no direction to keep. It has to stay zero, because dividing by its
    // norm would fill the state with NaN.
    EXPECT_EQ(ekf->getCamPoseOrientation(0), Eigen::Vector4d::Zero());
    EXPECT_LT((ekf->getCamPoseOrientation(1) - Eigen::Vector4d(0, 0.6, 0, 0.8)).norm(), 1e-15);
    EXPECT_LT((ekf->getCamPoseOrientation(2) - Eigen::Vector4d::Constant(0.5)).norm(), 1e-15);
}

TEST(EKF, PositiveSemiDefiniteAndSymmetrize) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    Eigen::MatrixXd p = ekf->getCovariance();
    // A positive semidefinite matrix cannot have a negative diagonal entry, so one such value is
    // enough to fail the check.
    p(20, 20) = -1e-3;
    ekf->setCovariance(p);
    EXPECT_FALSE(ekf->isPositiveSemiDefinite());

    Eigen::MatrixXd asymmetric = ekf_test::randomCovariance(157, 5);
    // Only one of the two mirrored entries is raised. Averaging the pair spreads the 0.25 evenly,
    // so both end up 0.125 above the original value.
    asymmetric(3, 40) += 0.25;
    ekf->setCovariance(asymmetric);
    ekf->symmetrizeCovariance();
    const Eigen::MatrixXd& s = ekf->getCovariance();
    EXPECT_EQ(s, s.transpose());
    EXPECT_DOUBLE_EQ(s(40, 3), asymmetric(40, 3) + 0.125);
}

TEST(EKF, TimeAndInertialState) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    // The clock must be running before the augmentation below, since a new trail pose records the
    // current time.
    ekf->setTime(3.5);
    double time = 0.0;
    EXPECT_TRUE(ekf->getTime(time));
    EXPECT_EQ(time, 3.5);
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(ekf->getPoseCount(), 2);

    Eigen::VectorXd inertialState;
    Eigen::MatrixXd inertialCovariance;
    ekf->getInertialState(inertialState, inertialCovariance);
    // The inertial part is the first 17 entries: everything before the trail in the default
    // layout.
    EXPECT_EQ(inertialState, ekf->getState().head(17));
    EXPECT_EQ(inertialCovariance, ekf->getCovariance().topLeftCorner(17, 17));

    // Copy into a filter with a one-pose trail, as the output transform does.
    odometry::Parameters oneTrail;
    oneTrail.odometry.cameraTrailLength = 1;
    const auto output = EKF::create(oneTrail);
    // The inputs have 20 entries but the target's inertial part has only 17, so the last three
    // must be ignored and not spill into the trail.
    Eigen::VectorXd v = ekf_test::randomVector(20, 1);
    Eigen::MatrixXd m = ekf_test::randomCovariance(20, 2);
    output->setTime(0.0);
    output->augmentPoseTrail(-1);
    // The target has 17 + 7 = 24 entries, so its last seven are the single trail pose.
    const Eigen::VectorXd trailBefore = output->getState().tail(7);
    output->setInertialState(v, m);
    EXPECT_EQ(output->getState().head(17), v.head(17));
    EXPECT_EQ(output->getCovariance().topLeftCorner(17, 17), m.topLeftCorner(17, 17));
    EXPECT_EQ(output->getState().tail(7), trailBefore);
    // The augmentation had raised the count to 2. Setting the inertial state forgets the recorded
    // trail pose, although its values remain in the state vector.
    EXPECT_EQ(output->getPoseCount(), 1);
}

}  // namespace
