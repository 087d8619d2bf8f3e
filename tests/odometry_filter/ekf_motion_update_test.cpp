/*
 * Checks the updates that tell the filter about its motion: speed, velocity, standstill and gyro
 * bias, along with the startup zero-velocity schedule and the projection of quaternion covariance.
 * Most tests build two equal filters from the same seed, update one, and compute the expected
 * result from the other by the Kalman formulas. The formulas address velocity at state index 3 and
 * the current quaternion at index 6 directly, so they depend on that layout. Where an update must
 * not apply, state or covariance is compared exactly; elsewhere small relative tolerances allow
 * for rounding. The schedule tests call predict first, since the startup update takes no time
 * argument.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"

namespace {

using odometry::EKF;

// Covariance units per physical variance; each closed form below must multiply its measurement
// noise by it before adding it to P.
constexpr double kScale = 250000.0;
// What the accelerometer reads at rest: the reaction to gravity, along +z. Together with a zero
// angular rate it stands for a still device.
const Eigen::Vector3d kRest(0.0, 0.0, 9.819);

// Same arguments, same filter: the seed fixes the covariance, so a second call yields the prior of
// an updated filter. The random covariance correlates velocity with all other states, so an update
// moves those too.
std::unique_ptr<EKF> filterWithVelocity(const odometry::Parameters& parameters,
                                        const Eigen::Vector3d& velocity, unsigned seed = 1) {
    auto ekf = EKF::create(parameters);
    Eigen::VectorXd x = ekf->getState();
    x.segment<3>(3) = velocity;
    ekf->setState(x);
    ekf->setCovariance(ekf_test::randomCovariance(ekf->getStateSize(), seed, 1e-2 * kScale));
    return ekf;
}

// Scalar update of the norm of the first `components` velocity entries.
void expectNormUpdate(const EKF& before, const EKF& after, int components, double speed,
                      double variance) {
    // The norm must not be zero, as the Jacobian divides by it. Callers use this check just for
    // cases where the update applies.
    const Eigen::VectorXd x = before.getState();
    const Eigen::MatrixXd& p = before.getCovariance();
    const int n = before.getStateSize();
    Eigen::RowVectorXd h = Eigen::RowVectorXd::Zero(n);
    const double norm = x.segment(3, components).norm();
    // The derivative of |v| is v / |v|: for (1, -0.5, 0.3) the norm is 1.158 and the row holds
    // 0.864, -0.432, 0.259.
    h.segment(3, components) = x.segment(3, components).transpose() / norm;
    // One measured number makes the innovation variance a scalar, so a division replaces the
    // matrix inverse.
    const Eigen::VectorXd gain = p * h.transpose() / (h * p * h.transpose() + variance * kScale);
    Eigen::VectorXd expectedX = x + gain * (speed - norm);
    // The correction reaches the quaternion through its correlation with velocity and changes its
    // length, hence the renormalisation.
    expectedX.segment<4>(6).normalize();
    const Eigen::MatrixXd expectedP = p - gain * (h * p);
    EXPECT_LT(ekf_test::relativeDifference(after.getState(), expectedX), 1e-13);
    EXPECT_LT(ekf_test::relativeDifference(after.getCovariance(), expectedP), 1e-12);
}

// The speed updates need a direction to correct along, so they are skipped when the measured part
// of the velocity is nearly zero.
TEST(EKFMotionUpdates, SpeedUpdates) {
    struct Case {
        const char* name;
        bool horizontal;
        Eigen::Vector3d velocity;
        bool applied;
    };
    // The pair at 1e-7 and 2e-7 brackets the threshold: the first is still too slow, the second is
    // applied. In the last case the vertical 5 m/s does not count, so the horizontal speed is zero
    // and nothing is applied.
    const Case cases[] = {
        {"speed", false, {1.0, -0.5, 0.3}, true},
        {"speed at 1e-7", false, {1e-7, 0.0, 0.0}, false},
        {"speed at 2e-7", false, {2e-7, 0.0, 0.0}, true},
        {"horizontal", true, {1.0, -0.5, 0.3}, true},
        {"horizontal ignores vertical", true, {0.0, 0.0, 5.0}, false},
    };
    const odometry::Parameters parameters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ekf = filterWithVelocity(parameters, c.velocity);
        const auto before = filterWithVelocity(parameters, c.velocity);
        if (c.horizontal) {
            ekf->updateHorizontalSpeed(1.5, 0.01);
        } else {
            ekf->updateSpeed(1.5, 0.01);
        }
        if (!c.applied) {
            EXPECT_EQ(ekf->getState(), before->getState());
            EXPECT_EQ(ekf->getCovariance(), before->getCovariance());
            continue;
        }
        expectNormUpdate(*before, *ekf, c.horizontal ? 2 : 3, 1.5, 0.01);
    }
}

// Three checks: the shorthand equals the general form bit for bit, the general form equals the
// Kalman update, and the covariance getter returns scaled units.
TEST(EKFMotionUpdates, VelocityUpdates) {
    const odometry::Parameters parameters;
    const Eigen::Vector3d velocity(0.4, -0.2, 0.1);
    // updateZeroVelocity is updateVelocity with zero and variance · I.
    const auto a = filterWithVelocity(parameters, velocity);
    const auto b = filterWithVelocity(parameters, velocity);
    a->updateZeroVelocity(1e-4);
    b->updateVelocity(Eigen::Vector3d::Zero(), 1e-4 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(a->getState(), b->getState());
    EXPECT_EQ(a->getCovariance(), b->getCovariance());
    // The speed starts at 0.458 and must fall below a fifth of that, about 0.092.
    EXPECT_LT(a->getVelocity().norm(), 0.2 * velocity.norm());

    // The velocity update against the closed form with a full covariance.
    const auto c = filterWithVelocity(parameters, velocity);
    // A copy, taken before the update changes the filter's own matrix.
    const Eigen::MatrixXd p = c->getCovariance();
    Eigen::Matrix3d r;
    // Symmetric with non-zero off-diagonals, so an update that used just the diagonal would fail.
    r << 2e-4, 1e-5, 0.0, 1e-5, 3e-4, -2e-5, 0.0, -2e-5, 1e-4;
    const Eigen::Vector3d measured(0.5, -0.1, 0.0);
    c->updateVelocity(measured, r);
    // H picks entries 3 to 5, so P times H transposed is simply those three columns of P.
    const Eigen::MatrixXd pht = p.middleCols<3>(3);
    const Eigen::MatrixXd gain = pht * (p.block<3, 3>(3, 3) + kScale * r).inverse();
    // The prior state comes from a newly built equal filter, because c has been updated by now.
    Eigen::VectorXd expectedX =
        filterWithVelocity(parameters, velocity)->getState() + gain * (measured - velocity);
    expectedX.segment<4>(6).normalize();
    EXPECT_LT(ekf_test::relativeDifference(c->getState(), expectedX), 1e-12);
    EXPECT_LT(ekf_test::relativeDifference(c->getCovariance(), p - gain * pht.transpose()), 1e-12);
    // Scaled units: the covariance getter is noiseScale² times the physical one.
    const auto fresh = EKF::create(parameters);
    // A new filter has a velocity deviation of 0.1: 0.01 times 250000 reads as 2500.
    EXPECT_NEAR(fresh->getVelocityCovariance()(0, 0), 0.1 * 0.1 * kScale, 1e-9);
}

// At rest the gyro reading is all bias, so repeated readings with a tiny variance must drive the
// estimate to the reading itself.
TEST(EKFMotionUpdates, StationaryGyroMeasuresTheBias) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const Eigen::Vector3d reading(0.01, -0.02, 0.005);
    for (int k = 0; k < 50; ++k)
        ekf->updateStationaryGyro(reading, 1e-12);
    EXPECT_LT((ekf->getGyroscopeBias() - reading).norm(), 1e-6);
}

// Compares how two updates treat a covariance that is slightly asymmetric: the vertical one
// returns it exactly symmetric, the full velocity update leaves the asymmetry in.
TEST(EKFMotionUpdates, VerticalVelocitySymmetrises) {
    const odometry::Parameters parameters;
    const auto ekf = filterWithVelocity(parameters, Eigen::Vector3d(0.0, 0.0, 0.5));
    Eigen::MatrixXd p = ekf->getCovariance();
    // Changes one entry and not its mirror image. The fixed column needs a state of more than 50
    // entries.
    p(3, 50) += 1e-9;
    ekf->setCovariance(p);
    ekf->updateVerticalVelocity(0.0f, 0.01);
    EXPECT_EQ(ekf->getCovariance(), ekf->getCovariance().transpose());
    EXPECT_LT(std::abs(ekf->getVelocity()(2)), 0.5);

    // Starts from the same asymmetric matrix, so the two results differ because of the update
    // alone.
    const auto other = filterWithVelocity(parameters, Eigen::Vector3d(0.0, 0.0, 0.5));
    other->setCovariance(p);
    other->updateVelocity(Eigen::Vector3d::Zero(), 1e-4 * Eigen::Matrix3d::Identity());
    EXPECT_NE(other->getCovariance(), other->getCovariance().transpose());
}

// With the defaults, called on every sample at 16 Hz: applied at t = 0 and
// every 0.125 s (the first sample at least 0.1 s after the previous one) up
// to and including t = 2.0, with variance 1e-4 e^(t/2).
TEST(EKFMotionUpdates, StartupZeroVelocitySchedule) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    std::vector<double> appliedAt;
    // Runs to t = 3, one second past the last expected application, to show that the schedule
    // ends.
    for (int k = 0; k <= 48; ++k) {
        const double t = k / 16.0;
        ekf->predict(t, Eigen::Vector3d::Zero(), kRest);
        // An application is recognised by its effect: the velocity variance drops, whereas a
        // skipped call leaves it as it was.
        const double before = ekf->getVelocityCovariance()(0, 0);
        // Comparing doubles exactly works because sixteenths are exact in binary. Here t / 2 is
        // 0.5, so the variance has grown to about 1.65e-4.
        if (t == 1.0) {
            // Same as a velocity update with the grown variance.
            const auto copy = EKF::create(parameters);
            copy->setState(ekf->getState());
            copy->setCovariance(ekf->getCovariance());
            copy->updateVelocity(Eigen::Vector3d::Zero(),
                                 1e-4 * std::exp(0.5) * Eigen::Matrix3d::Identity());
            ekf->applyStartupZeroVelocity();
            EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), copy->getCovariance()),
                      1e-14);
            appliedAt.push_back(t);
            continue;
        }
        ekf->applyStartupZeroVelocity();
        if (ekf->getVelocityCovariance()(0, 0) < before)
            appliedAt.push_back(t);
    }
    // 17 times from 0 to 2. At 16 Hz the sample 0.0625 s after an application comes too early and
    // the next, at 0.125 s, is late enough.
    std::vector<double> expected;
    for (int k = 0; k <= 16; ++k)
        expected.push_back(k * 0.125);
    EXPECT_EQ(appliedAt, expected);
}

// At 0.5 s a startup update would otherwise be due, being within the first two seconds and well
// spaced. The explicit zero-velocity update before it is what switches it off.
TEST(EKFMotionUpdates, StartupZeroVelocityStopsAfterZeroVelocity) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ekf->predict(0.0, Eigen::Vector3d::Zero(), kRest);
    ekf->updateZeroVelocity(1e-7);
    ekf->predict(0.5, Eigen::Vector3d::Zero(), kRest);
    const Eigen::MatrixXd p = ekf->getCovariance();
    ekf->applyStartupZeroVelocity();
    EXPECT_EQ(ekf->getCovariance(), p);
}

TEST(EKFMotionUpdates, StartupZeroVelocityInterval) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ekf->predict(1.0, Eigen::Vector3d::Zero(), kRest);
    ekf->predict(1.5, Eigen::Vector3d::Zero(), kRest);
    ekf->applyStartupZeroVelocity();
    // 0.05 s after the previous application, below the 0.1 s spacing, so the call below must leave
    // the covariance alone.
    ekf->predict(1.55, Eigen::Vector3d::Zero(), kRest);
    const Eigen::MatrixXd p = ekf->getCovariance();
    ekf->applyStartupZeroVelocity();
    EXPECT_EQ(ekf->getCovariance(), p);
}

}  // namespace

namespace {

// The covariance of a quaternion's own direction, through P's rows of it.
double scaleLeak(const EKF& ekf, int index) {
    // Normalised here because the projection test gives its quaternions a length of 1.1. The
    // product is one row of covariances against every state entry, and the largest magnitude is
    // returned.
    const Eigen::Vector4d u = ekf.getState().segment<4>(index).normalized();
    return (u.transpose() * ekf.getCovariance().middleRows(index, 4)).cwiseAbs().maxCoeff();
}

}  // namespace

// The projection maps a quaternion's rows and columns through the Jacobian of
// q / |q| (nothing is left along its own direction), for the current
// quaternion alone or every trail one too, in every inertial layout; other
// entries and the state stay as they were.
TEST(EKFMotionUpdates, QuaternionCovarianceProjection) {
    for (const ekf_test::InertialLayoutCase& layoutCase : ekf_test::inertialLayouts()) {
        for (const bool currentOnly : {true, false}) {
            SCOPED_TRACE(std::string(layoutCase.name) + (currentOnly ? ", current" : ", all"));
            const odometry::Parameters parameters = ekf_test::layoutParameters(layoutCase);
            auto ekf = EKF::create(parameters);
            ekf->setTime(0.0);
            ekf->augmentPoseTrail(-1);
            ekf->augmentPoseTrail(-1);
            const odometry::EkfStateLayout& layout = ekf->getStateLayout();
            const int n = ekf->getStateSize();
            Eigen::VectorXd x = ekf_test::randomVector(n, 3);
            std::vector<int> quaternions = {layout.ori};
            for (int i = 0; i < ekf->getCamPoseCount(); ++i)
                quaternions.push_back(layout.camOrientationIndex(i));
            // Entry 0 is the current quaternion; the check on an untouched trail quaternion below
            // reads entry 1.
            ASSERT_GE(quaternions.size(), 3u);
            // A length other than one makes the Jacobian's division by |q| visible; with unit
            // quaternions, leaving it out would go unnoticed.
            for (int q : quaternions)
                x.segment<4>(q) *= 1.1 / x.segment<4>(q).norm();
            ekf->setState(x);
            const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 4, kScale);
            ekf->setCovariance(p);

            ekf->projectQuaternionCovariance(currentOnly);

            Eigen::MatrixXd j = Eigen::MatrixXd::Identity(n, n);
            for (std::size_t k = 0; k < (currentOnly ? 1 : quaternions.size()); ++k) {
                const Eigen::Vector4d u = x.segment<4>(quaternions[k]).normalized();
                // The Jacobian of q / |q| is (I - u uᵀ) / |q|: it removes the part along u and
                // shrinks the rest by 1.1.
                j.block<4, 4>(quaternions[k], quaternions[k]) =
                    (Eigen::Matrix4d::Identity() - u * u.transpose()) / 1.1;
                EXPECT_LT(scaleLeak(*ekf, quaternions[k]), 1e-9 * kScale);
            }
            if (currentOnly) {
                // The trail quaternion must keep its variance along its own direction, which shows
                // that the flag limits the projection.
                EXPECT_GT(scaleLeak(*ekf, quaternions[1]), 1e-3 * kScale);
            }
            EXPECT_EQ(ekf->getState(), x);
            EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), j * p * j.transpose()),
                      1e-12);
        }
    }
}

// At rest, zero-velocity updates learn a vertical accelerometer bias when
// the quaternion's scale carries no variance (the back end's order of calls).
TEST(EKFMotionUpdates, ZeroVelocityLearnsVerticalBiasAtRest) {
    constexpr double kBias = 0.1;  // m/s^2 along the vertical
    constexpr double kImuRate = 200.0, kFrameRate = 30.0;
    odometry::Parameters parameters;
    // The true bias of 0.1 lies 2.5 of these deviations from zero, so the filter has to learn it
    // against its prior.
    parameters.odometry.initialAccelerometerBiasStd = 0.04;
    auto ekf = EKF::create(parameters);
    const int baa = ekf->getStateLayout().baa;
    double nextFrame = 0;
    for (int i = 0; i <= 2 * static_cast<int>(kImuRate); ++i) {
        const double t = i / kImuRate;
        ekf->predict(t, Eigen::Vector3d::Zero(), kRest + Eigen::Vector3d(0, 0, kBias));
        // On every sample the quaternion is normalised and its covariance projected after the
        // prediction and before any zero-velocity update, so the update cannot explain the
        // velocity error by the quaternion's length.
        ekf->normalizeQuaternions(true);
        ekf->projectQuaternionCovariance(true);
        // Zero-velocity updates come at 30 Hz on a 200 Hz sample grid: the frame due at 0.0333 s
        // is handled at the sample at 0.035 s.
        if (t >= nextFrame) {
            ekf->updateZeroVelocity(1e-6);
            ekf->normalizeQuaternions(false);
            nextFrame += 1.0 / kFrameRate;
        }
    }
    // Within 10 % of the true bias after 2 s.
    EXPECT_NEAR(ekf->getState()(baa + 2), kBias, 0.1 * kBias);
}
