// The calibration code's rigid-transform layer and its diagnostics.

#include "rigcal/se3.hpp"

#include <cmath>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "rigcal/assert.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using rigcal::SE3;
using rigcal::SO3;

Eigen::Vector3d axis(std::mt19937& random) {
    std::normal_distribution<double> normal;
    return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

// Angles on both sides of each series switch, near 0 and up to π.
const double kAngles[] = {0.0,
                          1e-12,
                          1e-8,
                          rigcal::kSo3SeriesAngle * 0.999,
                          rigcal::kSo3SeriesAngle * 1.001,
                          1e-3,
                          rigcal::kSe3SeriesAngle * 0.999,
                          rigcal::kSe3SeriesAngle * 1.001,
                          0.5,
                          2.0,
                          M_PI - 1e-3,
                          M_PI - 1e-6,
                          M_PI - 1e-9};

TEST(RigidTransformLayer, So3ExpLogRoundTripsOverTheWholeRange) {
    std::mt19937 random(3);
    double worstOmega = 0.0, worstRotation = 0.0;
    for (double angle : kAngles) {
        for (int trial = 0; trial < 20; ++trial) {
            const Eigen::Vector3d omega = angle * axis(random);
            const SO3 rotation = SO3::exp(omega);
            const Eigen::Vector3d back = rotation.log();
            const double omegaError = (back - omega).norm() / std::max(1.0, angle);
            worstOmega = std::max(worstOmega, omegaError);
            EXPECT_LT(omegaError, 1e-15 * 8) << "angle " << angle;
            // Against Eigen's own angle-axis matrix.
            const Eigen::Matrix3d reference =
                angle > 0 ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix()
                          : Eigen::Matrix3d::Identity();
            const double rotationError = (rotation.matrix() - reference).norm();
            worstRotation = std::max(worstRotation, rotationError);
            EXPECT_LT(rotationError, 1e-15 * 8) << "angle " << angle;
        }
    }
    std::printf(
        "SO3 exp/log: worst log(exp(w)) - w %.3g (relative), worst exp against angle-axis %.3g\n",
        worstOmega, worstRotation);
}

TEST(RigidTransformLayer, Se3ExpLogRoundTripsOverTheWholeRange) {
    std::mt19937 random(5);
    double worst = 0.0;
    for (double angle : kAngles) {
        for (int trial = 0; trial < 20; ++trial) {
            SE3::Tangent xi;
            xi.head<3>() = 2.0 * axis(random);
            xi.tail<3>() = angle * axis(random);
            const SE3 pose = SE3::exp(xi);
            const double error = (pose.log() - xi).norm() / (1.0 + angle);
            worst = std::max(worst, error);
            EXPECT_LT(error, 2e-14) << "angle " << angle;
            // exp is the matrix exponential of the twist.
            Eigen::Matrix4d twist = Eigen::Matrix4d::Zero();
            twist.topLeftCorner<3, 3>() = SO3::hat(xi.tail<3>());
            twist.topRightCorner<3, 1>() = xi.head<3>();
            Eigen::Matrix4d series = Eigen::Matrix4d::Identity(),
                            term = Eigen::Matrix4d::Identity();
            for (int k = 1; k < 60; ++k) {
                term = term * twist / k;
                series += term;
            }
            EXPECT_LT((pose.matrix() - series).norm(), 1e-13) << "angle " << angle;
        }
    }
    std::printf("SE3 exp/log: worst |log(exp(xi)) - xi| / (1 + angle) %.3g\n", worst);
}

TEST(RigidTransformLayer, ProductInverseActionAndMatrices) {
    std::mt19937 random(7);
    SE3::Tangent a, b;
    a << 0.3, -1.0, 2.0, 0.4, -0.2, 1.1;
    b << -0.5, 0.1, 0.7, -2.0, 0.3, 0.2;
    const SE3 x = SE3::exp(a), y = SE3::exp(b);
    const Eigen::Vector3d p(0.2, -3.0, 1.5);
    EXPECT_LT(((x * y) * p - x * (y * p)).norm(), 1e-14);
    EXPECT_LT(((x * y).matrix() - x.matrix() * y.matrix()).norm(), 1e-14);
    EXPECT_LT(((x * x.inverse()).matrix() - Eigen::Matrix4d::Identity()).norm(), 1e-15);
    EXPECT_LT((x.inverse().matrix() - x.matrix().inverse()).norm(), 1e-14);
    const util::SE3 u = x.toUtil();
    EXPECT_LT((util::SE3::matrix(u) - x.matrix()).norm(), 1e-15);
    EXPECT_LT((SE3::fromUtil(u).matrix() - x.matrix()).norm(), 1e-15);

    // fromMatrix removes drift from the rotation block.
    Eigen::Matrix4d drifted = x.matrix();
    drifted.topLeftCorner<3, 3>() *= 1.001;
    drifted(0, 1) += 1e-4;
    const SE3 repaired = SE3::fromMatrix(drifted);
    const Eigen::Matrix3d r = repaired.so3().matrix();
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    EXPECT_LT((r - x.so3().matrix()).norm(), 1e-3);
    EXPECT_EQ(repaired.translation(), x.translation());
    Eigen::Matrix4d reflection = Eigen::Matrix4d::Identity();
    reflection(2, 2) = -1;
    EXPECT_EQ(test_support::messageOf([&] { SE3::fromMatrix(reflection); }),
              "Tavirel Matrix is not a rotation (determinant -1).");
    (void)random;
}

TEST(RigidTransformLayer, RefusesQuaternionsThatGiveNoRotation) {
    const struct {
        Eigen::Quaterniond q;
        bool accepted;
    } cases[] = {
        {Eigen::Quaterniond(0, 0, 0, 0), false},     {Eigen::Quaterniond(5e-11, 0, 0, 0), false},
        {Eigen::Quaterniond(0, 0, 9e-11, 0), false}, {Eigen::Quaterniond(NAN, 0, 0, 0), false},
        {Eigen::Quaterniond(2e-10, 0, 0, 0), true},  {Eigen::Quaterniond(2, 0, 0, 0), true},
    };
    for (const auto& c : cases) {
        const std::string error = test_support::messageOf([&] { SO3 rotation(c.q); });
        if (c.accepted) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_NEAR(SO3(c.q).unitQuaternion().norm(), 1.0, 1e-15);
        } else {
            EXPECT_NE(error.find("below 1e-10"), std::string::npos) << error;
        }
    }
}

TEST(RigidTransformLayer, AssertionFailureThrowsAndTheProcessGoesOn) {
    testing::internal::CaptureStderr();
    std::string message;
    try {
        const int corners = 3;
        RIGCAL_ASSERT(corners > 4);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Tavirel Assertion (corners > 4) failed in ", 0), 0u) << message;
    EXPECT_NE(message.find("TestBody"), std::string::npos) << message;
    EXPECT_NE(message.find("se3_test.cpp:"), std::string::npos) << message;
    EXPECT_EQ(printed.rfind("***** Assertion (corners > 4) failed in ", 0), 0u) << printed;
    EXPECT_NE(printed.find(":\n"), std::string::npos);
    EXPECT_NE(printed.find("se3_test.cpp:" + message.substr(message.rfind(':') + 1) + ":\n"),
              std::string::npos)
        << printed;
    // Still here: the check did not end the process.
    EXPECT_EQ(tavirel::calibration::format("Iteration %zu/%zu. ", std::size_t(3), std::size_t(10)),
              "Iteration 3/10. ");
    EXPECT_EQ(tavirel::calibration::format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

}  // namespace
