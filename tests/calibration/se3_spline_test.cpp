// The trajectory splines: exact motions, their Jacobians over left knot
// increments, and the refusal of times outside the covered range.

#include "rigcal/se3_spline.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/calibration/spline_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calibration_test::kOrder;
using calibration_test::Spline;
using rigcal::SE3;
using rigcal::SO3;

// Checks the trajectory splines in two ways: against motions whose values are known in closed
// form, and against central differences of the splines' own values. The tests build evenly spaced
// knots from kStart, evaluate across the covered range or at chosen times, and bound the norm of
// the error. For the Jacobians, jacobianCases pairs an analytic function with a value function;
// the analytic one also reports the segment's first knot, which decides which knots the numeric
// side moves. The refusal test compares assertion texts, so it is tied to how the conditions are
// spelled in the spline code.
constexpr std::int64_t kDt = 50000000;  // 50 ms
// Near 1.7e18 neighbouring doubles lie 256 ns apart, so times stay in int64 and only differences
// from this start are converted to seconds.
constexpr std::int64_t kStart = 1700000000000000000;

// Times inside the range of a spline of `knots` knots: segment starts, their
// middles, and the last nanosecond.
std::vector<std::int64_t> timesOf(const Spline& spline) {
    // The 70 ms stride is no multiple of the 50 ms spacing, so successive samples fall 0, 20, 40,
    // 10 and 30 ms into their segments before the pattern repeats.
    std::vector<std::int64_t> times;
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += kDt * 7 / 5)
        times.push_back(t);
    // Exactly on a segment boundary, 100 ms after the start. This is in range only if the spline
    // has at least three segments, which takes seven knots at order five.
    times.push_back(spline.minTimeNs() + 2 * kDt);
    // The stride can step over the last covered nanosecond, the largest offset into the last
    // segment, so it is added explicitly.
    times.push_back(spline.maxTimeNs());
    return times;
}

// A uniform B-spline reproduces linear data, so knots k·dt·v must give a straight line with
// velocity v and no acceleration. At the start the quartic weights 1/24, 11/24, 11/24, 1/24 and 0
// average knot indices 0 to 4 to 1.5, which puts the position at 0.075 s · v.
TEST(Se3Spline, KnotsOnALineMoveAtTheirConstantVelocity) {
    const Eigen::Vector3d v(0.7, -1.3, 2.1);
    rigcal::RdSpline<3, kOrder> spline(kDt, kStart);
    for (int k = 0; k < 12; ++k)
        spline.knotsPushBack(k * kDt * 1e-9 * v);
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += kDt / 3) {
        // Subtract as integers first; converting t on its own would lose up to 128 ns.
        const double elapsed = double(t - kStart) * 1e-9;
        // The position trails the knots by 1.5 spacings (the quartic's centre).
        EXPECT_LT((spline.evaluate<0>(t) - (elapsed + 1.5 * kDt * 1e-9) * v).norm(), 1e-13);
        // Each derivative divides by the 0.05 s spacing once more, a factor of 20 for velocity and
        // 400 for acceleration, so round-off grows and the bounds loosen.
        EXPECT_LT((spline.evaluate<1>(t) - v).norm(), 1e-12) << "t " << t;
        EXPECT_LT(spline.evaluate<2>(t).norm(), 1e-9) << "t " << t;
    }
}

// Rotations about a shared axis commute and their angles add, so the rotation spline must behave
// like the straight line above, with the same lag of 1.5 spacings. The largest knot angle is 11 ·
// 0.05 · |omega|, about 0.72 rad, well short of π.
TEST(Se3Spline, KnotsAboutOneAxisTurnAtTheirConstantRate) {
    const Eigen::Vector3d omega(0.4, 1.1, -0.6);
    rigcal::So3Spline<kOrder> spline(kDt, kStart);
    for (int k = 0; k < 12; ++k)
        spline.knotsPushBack(SO3::exp(k * kDt * 1e-9 * omega));
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += kDt / 3) {
        const double elapsed = double(t - kStart) * 1e-9;
        const SO3 expected = SO3::exp((elapsed + 1.5 * kDt * 1e-9) * omega);
        EXPECT_LT((spline.evaluate(t).inverse() * expected).log().norm(), 1e-13) << "t " << t;
        rigcal::So3Spline<kOrder>::JacobianStruct J;
        // The body rate is asked for with and without a Jacobian, because requesting one must not
        // change the returned value. The contents of J are compared with differences in a later
        // test.
        EXPECT_LT((spline.velocityBody(t) - omega).norm(), 1e-12) << "t " << t;
        EXPECT_LT((spline.velocityBody(t, &J) - omega).norm(), 1e-12) << "t " << t;
    }
}

TEST(Se3Spline, EqualKnotsStandStill) {
    const SE3 pose(SO3::exp(Eigen::Vector3d(0.3, 0.2, -1.0)), Eigen::Vector3d(1, 2, 3));
    Spline spline(kDt, kStart);
    // Eight equal knots make four segments, 200 ms in all, and neighbouring knots differ by the
    // identity, so every rate must vanish.
    spline.setKnots(pose, 8);
    for (std::int64_t t : timesOf(spline)) {
        const SE3 at = spline.pose(t);
        EXPECT_LT((at.translation() - pose.translation()).norm(), 1e-14);
        EXPECT_LT((at.so3().inverse() * pose.so3()).log().norm(), 1e-15);
        EXPECT_LT(spline.poseTimeDerivative(t).norm(), 1e-12);
        EXPECT_LT(spline.getPosSpline().evaluate<2>(t).norm(), 1e-9);
    }
}

// The last covered nanosecond uses the last five knots; one later there is no
// segment, and that throws (the calibration's host keeps running) instead of
// ending the process. So does a time before the start, and every evaluation
// of a spline with fewer knots than its order.
TEST(Se3Spline, TimesOutsideTheKnotsThrow) {
    // Nine knots at order five leave five segments of 50 ms. The last covered time is therefore
    // 249,999,999 ns after the start, as the assertion on maxTimeNs states.
    const Spline spline = calibration_test::wanderingSpline(1, 9, kDt, kStart);
    ASSERT_EQ(spline.minTimeNs(), kStart);
    ASSERT_EQ(spline.maxTimeNs(), kStart + (9 - 4) * kDt - 1);
    // Four knots are one short of a single segment, so even the start time has to be refused.
    Spline shortSpline(kDt, kStart);
    shortSpline.setKnots(SE3(), 4);

    const rigcal::CalibAccelBias<double> bias = rigcal::CalibAccelBias<double>::Zero();
    const Eigen::Vector3d g(0, 0, 9.81);
    struct Case {
        const char* name;
        // Results are discarded; only whether the call throws, and with which text, matters here.
        std::function<void(const Spline&, std::int64_t)> evaluate;
    };
    const Case cases[] = {
        {"position", [](const Spline& s, std::int64_t t) { s.getPosSpline().evaluate<0>(t); }},
        {"velocity", [](const Spline& s, std::int64_t t) { s.getPosSpline().evaluate<1>(t); }},
        {"acceleration", [](const Spline& s, std::int64_t t) { s.getPosSpline().evaluate<2>(t); }},
        {"rotation", [](const Spline& s, std::int64_t t) { s.getSo3Spline().evaluate(t); }},
        {"rotation with Jacobian",
         [](const Spline& s, std::int64_t t) {
             rigcal::So3Spline<kOrder>::JacobianStruct J;
             s.getSo3Spline().evaluate(t, &J);
         }},
        {"body rate", [](const Spline& s, std::int64_t t) { s.getSo3Spline().velocityBody(t); }},
        {"body rate with Jacobian",
         [](const Spline& s, std::int64_t t) {
             rigcal::So3Spline<kOrder>::JacobianStruct J;
             s.getSo3Spline().velocityBody(t, &J);
         }},
        {"pose", [](const Spline& s, std::int64_t t) { s.pose(t); }},
        {"pose with Jacobian",
         [](const Spline& s, std::int64_t t) {
             Spline::PosePosSO3JacobianStruct J;
             s.pose(t, &J);
         }},
        {"accelerometer residual",
         [&](const Spline& s, std::int64_t t) {
             Spline::AccelPosSO3JacobianStruct J;
             // The numbers passed are arbitrary, since only the time decides the outcome. g and
             // bias are captured by reference and outlive the table.
             s.accelResidual(t, g, bias, g, &J);
         }},
    };
    // These are the literal source texts of the asserted conditions, so renaming a variable inside
    // one of them makes this test fail. One nanosecond past the end would open a sixth segment,
    // which needs 5 + 5 = 10 knots where there are 9.
    const std::string pastTheEnd = "size_t(s + N) <= knots_.size()";
    const std::string beforeTheStart = "st_ns >= 0";
    for (const Case& c : cases) {
        // Both ends of the range must be accepted first; otherwise an evaluation that threw for
        // every time could pass the refusals below.
        EXPECT_NO_THROW(c.evaluate(spline, spline.maxTimeNs())) << c.name;
        EXPECT_NO_THROW(c.evaluate(spline, spline.minTimeNs())) << c.name;
        struct Refusal {
            const Spline& spline;
            std::int64_t t;
            const std::string& condition;
        };
        // The short spline is refused at its own start: the time offset is 0, so the first
        // condition holds and the knot count is what fails.
        const Refusal refusals[] = {{spline, spline.maxTimeNs() + 1, pastTheEnd},
                                    {spline, spline.minTimeNs() - 1, beforeTheStart},
                                    {shortSpline, kStart, pastTheEnd}};
        for (const Refusal& r : refusals) {
            const std::string message =
                test_support::errorOf<std::runtime_error>([&] { c.evaluate(r.spline, r.t); });
            EXPECT_NE(message.find("Assertion (" + r.condition + ")"), std::string::npos)
                << c.name << " at " << r.t << ": " << message;
        }
    }
}

// The analytic Jacobians over the increments [δp; δθ] of the five knots of the
// segment (p + δp, exp(δθ)·R), against central differences of the value with
// those increments applied.
struct JacobianCase {
    const char* name;
    // The analytic Jacobian at t (rows × 30) and the segment's first knot.
    std::function<Eigen::MatrixXd(const Spline&, std::int64_t, std::size_t&)> analytic;
    // The value at t of the spline with increments applied, measured from the
    // value of the unchanged spline.
    std::function<Eigen::VectorXd(const Spline&, const Spline&, std::int64_t)> value;
};

// Every entry is non-zero and so are those of the gravity and the reading, so a term multiplied by
// one of them cannot drop out of the comparison unnoticed.
const rigcal::CalibAccelBias<double> kAccelBias =
    (rigcal::CalibAccelBias<double>() << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02)
        .finished();
const Eigen::Vector3d kGravity(0.3, -0.4, 9.7);
const Eigen::Vector3d kMeasuredAccel(0.5, 1.5, 9.0);

// Builds one entry per quantity. Plain vectors are returned as they are, while rotations and poses
// have no plain difference and are returned as a logarithm relative to the unchanged spline, which
// is zero when no increment is applied.
std::vector<JacobianCase> jacobianCases() {
    using Mat3x6 = Eigen::Matrix<double, 3, 6>;
    std::vector<JacobianCase> cases;
    // The derivative order arrives as a type, an integral_constant, because evaluate<D> needs it
    // at compile time and a function argument is not a constant.
    auto position = [](auto order) {
        constexpr int D = decltype(order)::value;
        return JacobianCase{
            D == 0   ? "position"
            : D == 1 ? "velocity"
                     : "acceleration",
            [](const Spline& s, std::int64_t t, std::size_t& first) -> Eigen::MatrixXd {
                rigcal::RdSpline<3, kOrder>::JacobianStruct J;
                s.getPosSpline().evaluate<D>(t, &J);
                first = J.start_idx;
                std::array<Mat3x6, kOrder> blocks;
                for (int i = 0; i < kOrder; ++i) {
                    blocks[i].setZero();
                    // The position is a weighted sum of knot positions, so each knot contributes
                    // one scalar times the identity. The three rotation columns stay zero, which
                    // also checks that rotation increments leave the position alone.
                    blocks[i].leftCols<3>() = J.d_val_d_knot[i] * Eigen::Matrix3d::Identity();
                }
                return calibration_test::sideBySide<3, 6>(blocks);
            },
            [](const Spline& s, const Spline&, std::int64_t t) -> Eigen::VectorXd {
                return s.getPosSpline().evaluate<D>(t);
            }};
    };
    cases.push_back(position(std::integral_constant<int, 0>()));
    cases.push_back(position(std::integral_constant<int, 1>()));
    cases.push_back(position(std::integral_constant<int, 2>()));
    auto rotationBlocks = [](const rigcal::So3Spline<kOrder>::JacobianStruct& J) {
        std::array<Mat3x6, kOrder> blocks;
        for (int i = 0; i < kOrder; ++i) {
            blocks[i].setZero();
            // The mirror image of the position blocks: columns 0 to 2 belong to the translation
            // increment and stay zero, columns 3 to 5 hold the rotation part.
            blocks[i].rightCols<3>() = J.d_val_d_knot[i];
        }
        return calibration_test::sideBySide<3, 6>(blocks);
    };
    cases.push_back({"rotation",
                     [=](const Spline& s, std::int64_t t, std::size_t& first) -> Eigen::MatrixXd {
                         rigcal::So3Spline<kOrder>::JacobianStruct J;
                         s.getSo3Spline().evaluate(t, &J);
                         first = J.start_idx;
                         return rotationBlocks(J);
                     },
                     [](const Spline& s, const Spline& base, std::int64_t t) -> Eigen::VectorXd {
                         // As a left increment of the value.
                         return (s.getSo3Spline().evaluate(t) *
                                 base.getSo3Spline().evaluate(t).inverse())
                             .log();
                     }});
    cases.push_back({"body rate",
                     [=](const Spline& s, std::int64_t t, std::size_t& first) -> Eigen::MatrixXd {
                         rigcal::So3Spline<kOrder>::JacobianStruct J;
                         s.getSo3Spline().velocityBody(t, &J);
                         first = J.start_idx;
                         return rotationBlocks(J);
                     },
                     [](const Spline& s, const Spline&, std::int64_t t) -> Eigen::VectorXd {
                         return s.getSo3Spline().velocityBody(t);
                     }});
    cases.push_back({"pose",
                     [](const Spline& s, std::int64_t t, std::size_t& first) -> Eigen::MatrixXd {
                         Spline::PosePosSO3JacobianStruct J;
                         s.pose(t, &J);
                         first = J.start_idx;
                         // These blocks already span all six increments of a knot, so they are
                         // joined without padding.
                         return calibration_test::sideBySide<6, 6>(J.d_val_d_knot);
                     },
                     [](const Spline& s, const Spline& base, std::int64_t t) -> Eigen::VectorXd {
                         // The body-frame increment (v, ω): T = (R0·exp(ω), p0 + R0·v).
                         const SE3 T0 = base.pose(t), T = s.pose(t);
                         Eigen::Matrix<double, 6, 1> change;
                         // The displacement is turned into the body frame of the unchanged pose,
                         // matching the frame in which the rotation change is taken.
                         change.head<3>() =
                             T0.so3().inverse() * (T.translation() - T0.translation());
                         change.tail<3>() = (T0.so3().inverse() * T.so3()).log();
                         return change;
                     }});
    cases.push_back({"accelerometer residual",
                     [](const Spline& s, std::int64_t t, std::size_t& first) -> Eigen::MatrixXd {
                         Spline::AccelPosSO3JacobianStruct J;
                         s.accelResidual(t, kMeasuredAccel, kAccelBias, kGravity, &J);
                         first = J.start_idx;
                         return calibration_test::sideBySide<3, 6>(J.d_val_d_knot);
                     },
                     [](const Spline& s, const Spline&, std::int64_t t) -> Eigen::VectorXd {
                         Spline::AccelPosSO3JacobianStruct J;
                         // J is filled and thrown away; the numeric side uses only the residual.
                         return s.accelResidual(t, kMeasuredAccel, kAccelBias, kGravity, &J);
                     }});
    return cases;
}

TEST(Se3Spline, JacobiansMatchCentralDifferencesOverLeftKnotIncrements) {
    const Spline spline = calibration_test::wanderingSpline(7, 11, kDt, kStart);
    for (const JacobianCase& c : jacobianCases()) {
        for (std::int64_t t : timesOf(spline)) {
            std::size_t first = 0;
            // This call must come before f is used: it writes first, which f captures by
            // reference. At 140 ms, for example, the segment is the third, so the increments go to
            // knots 2 to 6.
            const Eigen::MatrixXd analytic = c.analytic(spline, t, first);
            const auto f = [&](const Eigen::VectorXd& x) {
                return c.value(calibration_test::incremented(spline, first, x), spline, t);
            };
            // Differences are taken about zero increments, 6 for each of 5 knots, giving 30
            // columns.
            EXPECT_TRUE(test_support::jacobianMatches(
                analytic, f, Eigen::VectorXd::Zero(6 * kOrder), 1e-6, 1e-6))
                << c.name << " at t - start " << t - kStart;
        }
    }
}

// The remaining two Jacobians, over the nine bias parameters and over gravity, are compared at the
// non-zero kAccelBias and kGravity. The trajectory is unchanged throughout, so J is only an output
// to be overwritten.
TEST(Se3Spline, AccelerometerResidualJacobiansOverBiasAndGravity) {
    const Spline spline = calibration_test::wanderingSpline(9, 10, kDt, kStart);
    for (std::int64_t t : timesOf(spline)) {
        Spline::AccelPosSO3JacobianStruct J;
        Eigen::Matrix<double, 3, 9> J_bias;
        Eigen::Matrix3d J_g;
        spline.accelResidual(t, kMeasuredAccel, kAccelBias, kGravity, &J, &J_bias, &J_g);
        const auto ofBias = [&](const Eigen::VectorXd& bias) -> Eigen::VectorXd {
            return spline.accelResidual(t, kMeasuredAccel, bias, kGravity, &J);
        };
        const auto ofGravity = [&](const Eigen::VectorXd& g) -> Eigen::VectorXd {
            return spline.accelResidual(t, kMeasuredAccel, kAccelBias, g, &J);
        };
        EXPECT_TRUE(test_support::jacobianMatches(J_bias, ofBias, kAccelBias, 1e-8, 1e-7));
        EXPECT_TRUE(test_support::jacobianMatches(J_g, ofGravity, kGravity, 1e-8, 1e-7));
    }
}

// At rest, level, with unscaled and unbiased sensors the accelerometer reads
// gravity: the residual is g − m.
TEST(Se3Spline, RestingAccelerometerResidualIsGravityLessTheReading) {
    // With equal knots the acceleration vanishes and the identity rotation makes body and world
    // axes agree. The residual is (0, 0, 9.81) − (0.1, −0.2, 9.5) = (−0.1, 0.2, 0.31), which also
    // fixes its sign.
    Spline spline(kDt, kStart);
    spline.setKnots(SE3(SO3(), Eigen::Vector3d(0.2, 0.1, 1.5)), 7);
    const Eigen::Vector3d g(0, 0, 9.81), m(0.1, -0.2, 9.5);
    Spline::AccelPosSO3JacobianStruct J;
    const Eigen::Vector3d r =
        spline.accelResidual(kStart + kDt / 2, m, rigcal::CalibAccelBias<double>::Zero(), g, &J);
    EXPECT_LT((r - (g - m)).norm(), 1e-9);
}

}  // namespace
