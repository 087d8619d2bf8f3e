#ifndef TAVIREL_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP
#define TAVIREL_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP

// The one finite-difference checker of the test suite: central differences of
// a vector function, compared with an analytic Jacobian.

#include <functional>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>

namespace test_support {

// Central-difference Jacobian of f at x: column j is (f(x + h e_j) - f(x - h e_j)) / 2h.
inline Eigen::MatrixXd numericJacobian(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                                       const Eigen::VectorXd& x, double step = 1e-6) {
    const Eigen::VectorXd f0 = f(x);
    Eigen::MatrixXd jacobian(f0.size(), x.size());
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        Eigen::VectorXd plus = x, minus = x;
        plus[j] += step;
        minus[j] -= step;
        jacobian.col(j) = (f(plus) - f(minus)) / (2 * step);
    }
    return jacobian;
}

// Checks an analytic Jacobian against central differences, entry by entry, with
// a tolerance of absTol + relTol * |numeric entry|.
inline ::testing::AssertionResult jacobianMatches(
    const Eigen::MatrixXd& analytic,
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x,
    double absTol = 1e-6, double relTol = 1e-5, double step = 1e-6) {
    const Eigen::MatrixXd numeric = numericJacobian(f, x, step);
    if (numeric.rows() != analytic.rows() || numeric.cols() != analytic.cols()) {
        return ::testing::AssertionFailure()
               << "size " << analytic.rows() << "x" << analytic.cols() << ", expected "
               << numeric.rows() << "x" << numeric.cols();
    }
    for (Eigen::Index i = 0; i < numeric.rows(); ++i) {
        for (Eigen::Index j = 0; j < numeric.cols(); ++j) {
            const double tolerance = absTol + relTol * std::abs(numeric(i, j));
            if (!(std::abs(analytic(i, j) - numeric(i, j)) <= tolerance)) {
                return ::testing::AssertionFailure()
                       << "entry (" << i << ", " << j << "): analytic " << analytic(i, j)
                       << ", numeric " << numeric(i, j) << "\nanalytic:\n"
                       << analytic << "\nnumeric:\n"
                       << numeric;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace test_support

#endif
