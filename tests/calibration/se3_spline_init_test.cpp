// The trajectory's first knots from pose measurements.

#include "rigcal/se3_spline_init.hpp"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"

namespace {

using rigcal::SE3;
using rigcal::SO3;
using Spline = rigcal::Se3Spline<5, double>;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kEpoch = 1700000000123456789;

// Once initialised, the trajectory starts at the first measurement and covers
// at least one knot spacing beyond the last, for the optimiser's 10 ms and for
// spacings of 0.1 s and more, whose last knots lie past the 0.5 s spline that
// smooths the poses.
TEST(Se3SplineInit, KnotsReachOneSpacingBeyondTheLastMeasurement) {
    struct Case {
        std::int64_t dt_ns, span_ns;
    };
    const Case cases[] = {{10000000, 7 * kSecond + 3},    {10000000, 0},
                          {37000000, kSecond / 3},        {100000000, 4 * kSecond},
                          {200000000, 9 * kSecond + 123}, {700000000, 2 * kSecond}};
    for (const Case& c : cases) {
        std::deque<rigcal::PoseData> poses;
        for (std::int64_t t = 0; t <= c.span_ns; t += kSecond / 4)
            poses.push_back({kEpoch + t, SE3(SO3::exp(Eigen::Vector3d(0, 0, 1e-9 * t)),
                                             Eigen::Vector3d(1e-9 * t, 0, 0))});
        Spline spline(c.dt_ns, 0);
        rigcal::initSplineKnots<5>(spline, kEpoch, kEpoch + c.span_ns, poses);
        EXPECT_EQ(spline.minTimeNs(), kEpoch) << c.dt_ns;
        EXPECT_EQ(spline.numKnots(), std::size_t(c.span_ns / c.dt_ns + 6)) << c.dt_ns;
        EXPECT_GE(spline.maxTimeNs(), kEpoch + c.span_ns + c.dt_ns) << c.dt_ns;
        EXPECT_NO_THROW(spline.pose(spline.maxTimeNs())) << c.dt_ns;
    }
}

// Coarse knot k holds the latest pose at or before k·0.5 s, and a fine knot at
// time t samples coarse knots ⌊t/0.5 s⌋ … +4: a pose that holds over those
// is what the fine knot gets.
TEST(Se3SplineInit, KnotsHoldThePosesTheyFollow) {
    const SE3 before(SO3(), Eigen::Vector3d(1, 2, 3));
    const SE3 after(SO3::exp(Eigen::Vector3d(0.2, -0.1, 0.4)), Eigen::Vector3d(-1, 0, 2));
    // `before` from 0 up to 5 s (coarse knots 0 … 9), `after` from 5 s on.
    std::deque<rigcal::PoseData> poses = {{kEpoch, before},
                                          {kEpoch + 2 * kSecond, before},
                                          {kEpoch + 5 * kSecond, after},
                                          {kEpoch + 9 * kSecond, after}};
    const std::int64_t dt = 10000000;
    Spline spline(dt, 0);
    rigcal::initSplineKnots<5>(spline, kEpoch, kEpoch + 9 * kSecond, poses);
    for (std::size_t j = 0; j < spline.numKnots(); ++j) {
        const std::int64_t t = std::int64_t(j) * dt;
        const SE3* expected = t < 3 * kSecond ? &before : t >= 5 * kSecond ? &after : nullptr;
        if (!expected)
            continue;
        const SE3 knot = spline.getKnot(j);
        EXPECT_LT((knot.translation() - expected->translation()).norm(), 1e-13) << j;
        EXPECT_LT((knot.so3().inverse() * expected->so3()).log().norm(), 1e-13) << j;
    }
}

TEST(Se3SplineInit, KnotsAreSetOnceAndNeedAPose) {
    const SE3 pose(SO3(), Eigen::Vector3d(1, 1, 1));
    Spline spline(10000000, 0);
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { rigcal::initSplineKnots<5>(spline, 0, kSecond, {}); }),
              "Tavirel Cannot initialise the trajectory: there is no pose measurement.");
    EXPECT_EQ(spline.numKnots(), 0u);

    rigcal::initSplineKnots<5>(spline, 0, kSecond, {{0, pose}});
    const std::size_t count = spline.numKnots();
    spline.getKnotPos(0) = Eigen::Vector3d(2, 1, 1);
    rigcal::initSplineKnots<5>(spline, 0, 3 * kSecond, {{0, SE3()}});
    EXPECT_EQ(spline.numKnots(), count);
    EXPECT_EQ(spline.getKnotPos(0), Eigen::Vector3d(2, 1, 1));
    EXPECT_LT((spline.getKnotPos(1) - pose.translation()).norm(), 1e-15);
}

}  // namespace
