// The Jacobians of the SO(3) exponential and their inverses, on both sides of
// the small-angle switch and up to π.

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "rigcal/se3.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using rigcal::SO3;

const Eigen::Vector3d kAxis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();

// Angles as θ²: at the switch itself and one part in 10⁶ on either side, a
// small and a large angle, then towards π and just past it.
const double kSwitch = rigcal::kSo3JacobianSeriesSquaredAngle;
const double kSquaredAngles[] = {0.0,
                                 kSwitch*(1 - 1e-6),
                                 kSwitch,
                                 kSwitch*(1 + 1e-6),
                                 1e-6,
                                 0.25,
                                 4.0,
                                 (M_PI - 1e-2) * (M_PI - 1e-2),
                                 (M_PI - 1e-5) * (M_PI - 1e-5),
                                 (M_PI - 1e-9) * (M_PI - 1e-9),
                                 M_PI* M_PI,
                                 (M_PI + 5e-11) * (M_PI + 5e-11)};

Eigen::Vector3d vectorOf(double squaredAngle) {
    return std::sqrt(squaredAngle) * kAxis;
}

TEST(So3Jacobians, InversesInvertTheJacobiansUpToPi) {
    for (double theta2 : kSquaredAngles) {
        const Eigen::Vector3d phi = vectorOf(theta2);
        const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
        const double left =
            (rigcal::leftJacobianSO3(phi) * rigcal::leftJacobianInvSO3(phi) - identity).norm();
        const double right =
            (rigcal::rightJacobianSO3(phi) * rigcal::rightJacobianInvSO3(phi) - identity).norm();
        EXPECT_LT(left, 1e-13) << "theta² " << theta2;
        EXPECT_LT(right, 1e-13) << "theta² " << theta2;
    }
}

// The defining first-order relations, by central differences in δ:
//   J_l:   exp(φ + δ) = exp(J_l·δ)·exp(φ)
//   J_r:   exp(φ + δ) = exp(φ)·exp(J_r·δ)
//   J_l⁻¹: log(exp(δ)·exp(φ)) = φ + J_l⁻¹·δ
//   J_r⁻¹: log(exp(φ)·exp(δ)) = φ + J_r⁻¹·δ
// Past π − 1e-2 the logarithm wraps within a difference step; the inverse
// relation there is checked above.
TEST(So3Jacobians, MatchCentralDifferences) {
    for (double theta2 : kSquaredAngles) {
        if (theta2 > (M_PI - 1e-2) * (M_PI - 1e-2) * 1.000001)
            continue;
        const Eigen::Vector3d phi = vectorOf(theta2);
        const SO3 R = SO3::exp(phi);
        struct Case {
            const char* name;
            Eigen::Matrix3d analytic;
            std::function<Eigen::VectorXd(const Eigen::VectorXd&)> f;
        };
        const Case cases[] = {
            {"left", rigcal::leftJacobianSO3(phi),
             [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
                 return (SO3::exp(phi + d) * R.inverse()).log();
             }},
            {"right", rigcal::rightJacobianSO3(phi),
             [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
                 return (R.inverse() * SO3::exp(phi + d)).log();
             }},
            {"left inverse", rigcal::leftJacobianInvSO3(phi),
             [&](const Eigen::VectorXd& d) -> Eigen::VectorXd { return (SO3::exp(d) * R).log(); }},
            {"right inverse", rigcal::rightJacobianInvSO3(phi),
             [&](const Eigen::VectorXd& d) -> Eigen::VectorXd { return (R * SO3::exp(d)).log(); }},
        };
        for (const Case& c : cases)
            EXPECT_TRUE(
                test_support::jacobianMatches(c.analytic, c.f, Eigen::Vector3d::Zero(), 1e-8, 1e-6))
                << c.name << " at theta² " << theta2;
    }
}

// Both inverses take angles up to π + 1e-10 (what rounding may leave on a
// logarithm) and throw beyond, so that the calibration's host keeps running.
TEST(So3Jacobians, InversesRefuseAnglesBeyondPi) {
    const Eigen::Vector3d phi = (M_PI + 1e-9) * kAxis;
    for (auto inverse : {&rigcal::leftJacobianInvSO3, &rigcal::rightJacobianInvSO3}) {
        const std::string message =
            test_support::errorOf<std::runtime_error>([&] { inverse(phi); });
        EXPECT_NE(message.find("phi_norm <= M_PI"), std::string::npos) << message;
        EXPECT_NO_THROW(inverse((M_PI + 9e-11) * kAxis));
    }
}

}  // namespace
