/*
 * Runs GnssState with and without a real EKF to check which fixes enter its queue, how they are
 * taken out by time, and how fixes first settle the odometry-to-ENU alignment and then correct the
 * filter as position measurements. The tests with a filter set its position by hand and pass a fix
 * for the same place to addSample, so the odometry side is exact and a later move can be put down
 * to the fix. The gate and queue tests pass a null filter and look at the queue alone.
 */
#include "odometry/pipeline/gnss_state.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::GnssEnuSample;
using odometry::GnssState;

// The axes are uncorrelated here; the gate test overwrites the whole covariance where it needs
// off-diagonal terms. The default variances are also the noise level that the refinement test
// draws its fixes with.
GnssEnuSample fix(double time, const Eigen::Vector3d& position,
                  const Eigen::Vector3d& variances = Eigen::Vector3d(1, 1, 1)) {
    GnssEnuSample s;
    s.time = time;
    s.position = position;
    s.covariance = variances.asDiagonal();
    return s;
}

// The filter's position is uncertain (10 m), so that fixes move it.
std::unique_ptr<odometry::EKF> filterAt(odometry::Parameters& p,
                                        const Eigen::Vector3d& velocity = Eigen::Vector3d::Zero()) {
    // Set before create(p) so that the new filter starts with it. The change stays in the caller's
    // parameters, which the tests then hand to GnssState::create as well.
    p.odometry.initialPositionStd = 10.0;
    auto ekf = odometry::EKF::create(p);
    // The identity quaternion (w first) keeps the device axes parallel to the odometry axes, so
    // the tests can write velocities and lever arms without rotating them.
    ekf->initializeWithVelocity(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), velocity,
                                true);
    return ekf;
}

struct GateCase {
    const char* name;
    double limit;
    Eigen::Matrix3d covariance;
    bool kept;
};

// The gated value is the Frobenius norm of the upper left 2 x 2 block of the covariance: diag(5,
// 5) gives √50 ≈ 7.07. A limit of 0 turns the gate off. The NaN case matters because every ordered
// comparison with NaN is false, so a plain "norm > limit" would let it through.
TEST(GnssState, GateOnTheHorizontalCovarianceNorm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The diagonal alone gives √32 ≈ 5.66 and would pass the limit of 6; the two terms of 2 add 8
    // under the root and push it over.
    Eigen::Matrix3d offDiagonal = Eigen::Vector3d(4, 4, 1).asDiagonal();
    offDiagonal(0, 1) = offDiagonal(1, 0) = 2.0;  // norm √40 ≈ 6.32
    const std::vector<GateCase> cases = {
        {"diag(5, 5, 1): 7.07 > 6", 6.0, Eigen::Vector3d(5, 5, 1).asDiagonal(), false},
        {"diag(4, 4, 100): 5.66, vertical plays no part", 6.0,
         Eigen::Vector3d(4, 4, 100).asDiagonal(), true},
        {"off-diagonal terms count", 6.0, offDiagonal, false},
        {"limit 0 keeps everything", 0.0, Eigen::Vector3d(500, 500, 1).asDiagonal(), true},
        {"not a number is refused", 6.0, Eigen::Vector3d(nan, 1, 1).asDiagonal(), false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.gnssAccuracyLimit = c.limit;
        // A new state for each case, so that the queue size is 0 or 1 and tells the verdict on
        // this one fix.
        auto state = GnssState::create(p);
        GnssEnuSample s = fix(1.0, Eigen::Vector3d(1, 2, 3));
        s.covariance = c.covariance;
        state->addSample(s, nullptr);
        EXPECT_EQ(state->queueSize(), c.kept ? 1u : 0u);
    }
}

// takeSampleAt hands out the newest fix that is not later than the time asked for, equal times
// included, and drops the older ones along with it.
TEST(GnssState, QueueKeepsTheLastTenAndHandsOutByTime) {
    odometry::Parameters p;
    auto state = GnssState::create(p);
    for (int i = 0; i < 12; ++i)
        state->addSample(fix(i, Eigen::Vector3d(i, 0, 0)), nullptr);
    EXPECT_EQ(state->queueSize(), 10u);
    const auto oldest = state->takeSampleAt(2.0);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->time, 2.0);  // fixes 0 and 1 were pushed out

    auto timed = GnssState::create(p);
    for (double t : {9.0, 9.5, 10.5})
        timed->addSample(fix(t, Eigen::Vector3d::Zero()), nullptr);
    // The oldest fix is from 9.0, so nothing fits 8.0, and a failed request must leave the queue
    // as it was.
    EXPECT_FALSE(timed->takeSampleAt(8.0));
    EXPECT_EQ(timed->queueSize(), 3u);
    // 9.5 is the newest fix up to 10.0. Taking it also discards 9.0, which leaves 10.5; that one
    // is still in the future when 10.0 is asked for again.
    const auto taken = timed->takeSampleAt(10.0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->time, 9.5);
    EXPECT_EQ(timed->queueSize(), 1u);
    EXPECT_FALSE(timed->takeSampleAt(10.0));
}

// The odometry drives along its own x axis; the fixes show the same drive
// heading north (90° off) from an ENU offset.
TEST(GnssState, AlignsAfterTheDistanceThenMatchesTheFixes) {
    odometry::Parameters p;
    auto ekf = filterAt(p, Eigen::Vector3d(1, 0, 0));
    auto state = GnssState::create(p);
    // Takes odometry vectors to ENU: (1, 0, 0) becomes (0, 1, 0), so enu(x) is (10, x − 20, 3).
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).matrix();
    const Eigen::Vector3d offset(10, -20, 3);
    const auto enu = [&](double x) {
        // The explicit Vector3d forces evaluation; a returned Eigen expression would refer to
        // temporaries that are gone by then.
        return Eigen::Vector3d(turn * Eigen::Vector3d(x, 0, 0) + offset);
    };
    odometry::Output::GlobalPose global;
    double x = 0;
    // The time of a fix equals x, which agrees with the filter's 1 m/s. The last x is 29, just
    // short of the 30 m, so there must be no global output yet.
    for (; x <= 29.0; x += 1.0) {
        ekf->setPosition(Eigen::Vector3d(x, 0, 0));
        state->addSample(fix(x, enu(x)), ekf.get());
        EXPECT_NE(state->alignmentState(), GnssState::kAligned) << x;
        EXPECT_FALSE(state->getGlobalOutput(*ekf, Eigen::Vector3d::Zero(), global));
    }
    // The first fix beyond 30 m aligns and is not a measurement.
    x = 31.0;
    ekf->setPosition(Eigen::Vector3d(x, 0, 0));
    state->addSample(fix(x, enu(x)), ekf.get());
    EXPECT_EQ(state->alignmentState(), GnssState::kAligned);
    EXPECT_TRUE(ekf->getPosition().isApprox(Eigen::Vector3d(x, 0, 0)));
    // A rate about z is unchanged by a turn about z, so it can be compared without rotating it.
    const Eigen::Vector3d rate(0, 0, 0.5);
    ASSERT_TRUE(state->getGlobalOutput(*ekf, rate, global));
    EXPECT_LT((global.position - enu(x)).norm(), 1e-9);
    EXPECT_LT((global.velocity - Eigen::Vector3d(0, 1, 0)).norm(), 1e-9);
    EXPECT_LT((global.angularVelocity - rate).norm(), 1e-12);
    // World-to-device, like the filter's: the device's x axis points north.
    const Eigen::Quaterniond q(global.orientation(0), global.orientation(1), global.orientation(2),
                               global.orientation(3));
    // The conjugate takes device vectors to the world, hence the device's x axis must come out as
    // north, (0, 1, 0).
    EXPECT_LT((q.conjugate() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(), 1e-9);
    EXPECT_TRUE(
        global.positionCovariance.isApprox(turn * ekf->getPositionCovariance() * turn.transpose()));

    // The next fix, 2 m east of where the odometry puts the device, is a
    // measurement: in odometry axes that is 2 m towards −y.
    x = 32.0;
    ekf->setPosition(Eigen::Vector3d(x, 0, 0));
    state->addSample(fix(x, enu(x) + Eigen::Vector3d(2, 0, 0)), ekf.get());
    // The update ends between the prediction (y = 0) and the measurement (y = −2). The error has
    // no part along odometry x, so x must stay.
    EXPECT_LT(ekf->getPosition().y(), -0.1);
    EXPECT_GT(ekf->getPosition().y(), -2.0);
    EXPECT_NEAR(ekf->getPosition().x(), x, 1e-6);
}

struct UpdateCase {
    const char* name;
    bool horizontalOnly;
    bool filterUpdate;
    Eigen::Vector3d lever;
    Eigen::Vector3d error;      // of the last fix, ENU
    Eigen::Vector3d direction;  // sign of the expected move per axis (0: none)
};

// Two error-free fixes 40 m apart align the state with zero heading, so ENU and odometry axes
// coincide and the errors and moves of a case can be compared axis by axis. A third fix then
// carries the error.
TEST(GnssState, AlignedFixesUpdateTheImuPosition) {
    const std::vector<UpdateCase> cases = {
        {"consistent fix with a lever arm moves nothing", false, true,
         Eigen::Vector3d(0.3, 0.2, 1.0), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()},
        {"vertical error moves z", false, true, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 5),
         Eigen::Vector3d(0, 0, 1)},
        {"horizontal only leaves z", true, true, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 3, 5),
         Eigen::Vector3d(0, 1, 0)},
        {"update switched off", false, false, Eigen::Vector3d::Zero(), Eigen::Vector3d(3, 3, 3),
         Eigen::Vector3d::Zero()},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.gnssHorizontalOnly = c.horizontalOnly;
        p.odometry.gnssFilterUpdate = c.filterUpdate;
        p.imuToGnss = c.lever;
        auto ekf = filterAt(p);
        auto state = GnssState::create(p);
        for (double x : {0.0, 40.0}) {
            ekf->setPosition(Eigen::Vector3d(x, 0, 0));
            // The fix lies at the antenna, which with identity orientation is the IMU position
            // plus the lever arm.
            state->addSample(fix(x, Eigen::Vector3d(x, 0, 0) + c.lever), ekf.get());
        }
        ASSERT_EQ(state->alignmentState(), GnssState::kAligned);
        // Read after the alignment, so that the difference shows the effect of the third fix
        // alone.
        const Eigen::Vector3d before = ekf->getPosition();
        state->addSample(fix(41.0, Eigen::Vector3d(40, 0, 0) + c.lever + c.error), ekf.get());
        const Eigen::Vector3d move = ekf->getPosition() - before;
        for (int i = 0; i < 3; ++i) {
            // An axis with direction 0 must not move; otherwise the product with the sign must be
            // positive. For "horizontal only" the error (0, 3, 5) has to move y up by more than
            // 0.1 m and leave z alone.
            if (c.direction(i) == 0)
                EXPECT_NEAR(move(i), 0.0, 1e-6) << i;
            else
                EXPECT_GT(move(i) * c.direction(i), 0.1) << i;
        }
    }
}

// Noisy fixes: the heading from the first two fixes 30 m apart is off; once
// the fixes spread round a loop the alignment is fitted to all of them.
TEST(GnssState, AlignmentIsRefinedOverAWideSpread) {
    odometry::Parameters p;
    auto ekf = filterAt(p);
    auto state = GnssState::create(p);
    const double truth = 0.5;  // rad, odometry to ENU
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(truth, Eigen::Vector3d::UnitZ()).matrix();
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    // Yaw of the odometry-to-ENU rotation, read from its first column (cos, sin), so it compares
    // directly with truth.
    const auto headingOf = [&] {
        const Eigen::Matrix4d a = state->alignment();
        return std::atan2(a(1, 0), a(0, 0));
    };
    double atAlignment = 0;
    for (int i = 0; i < 400; ++i) {
        // A straight 40 m, then round a circle of 40 m radius.
        const double s = 0.5 * i;
        // Both branches give (40, 0) at s = 40, so the path has no jump. The run ends at s =
        // 199.5, about 4 rad round the circle centred on (40, 40).
        const Eigen::Vector3d o = s <= 40 ? Eigen::Vector3d(s, 0, 0)
                                          : Eigen::Vector3d(40 + 40 * std::sin((s - 40) / 40),
                                                            40 - 40 * std::cos((s - 40) / 40), 0);
        // Overwrites any correction from the previous fix, which keeps the odometry positions
        // exact and leaves the noise to the fixes.
        ekf->setPosition(o);
        const Eigen::Vector3d g = turn * o + Eigen::Vector3d(noise(random), noise(random), 0);
        const int before = state->alignmentState();
        state->addSample(fix(0.2 * i, g), ekf.get());
        // Catches the step at which the state becomes aligned and keeps the heading of that moment
        // for the comparison at the end.
        if (before != GnssState::kAligned && state->alignmentState() == GnssState::kAligned)
            atAlignment = headingOf();
    }
    ASSERT_EQ(state->alignmentState(), GnssState::kAligned);
    // 1 m of noise on each end of a 30 m baseline gives a heading error of the order of √2 / 30 ≈
    // 0.05 rad, so 0.01 is out of reach without the later refinement in all but lucky draws.
    EXPECT_LT(std::abs(headingOf() - truth), 0.01);
    EXPECT_LT(std::abs(headingOf() - truth), std::abs(atAlignment - truth));
}

}  // namespace
