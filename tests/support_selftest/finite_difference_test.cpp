/*
 * Checks jacobianMatches against a function whose derivatives are known in closed form.
 */
#include "tests/support/finite_difference.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FiniteDifference, MatchesAKnownJacobianAndCatchesAWrongOne) {
    auto f = [](const Eigen::VectorXd& x) {
        Eigen::VectorXd y(2);
        y << x[0] * x[1], std::sin(x[0]) + x[1] * x[1] * x[1];
        return y;
    };
    Eigen::VectorXd x(2);
    x << 0.3, -1.2;
    Eigen::MatrixXd jacobian(2, 2);
    jacobian << x[1], x[0], std::cos(x[0]), 3 * x[1] * x[1];
    EXPECT_TRUE(test_support::jacobianMatches(jacobian, f, x));
    // cos(0.3) is about 0.955, so this puts one entry off by roughly 0.1 percent.
    jacobian(1, 0) += 1e-3;
    EXPECT_FALSE(test_support::jacobianMatches(jacobian, f, x));
}

}  // namespace
