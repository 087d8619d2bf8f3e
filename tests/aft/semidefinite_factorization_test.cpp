#include "aft/solver/semidefinite_factorization.hpp"

#include <random>

#include <gtest/gtest.h>
#include <Eigen/Dense>

namespace {

// A random symmetric positive definite matrix of side n whose row i is non-zero
// from column i - bandwidth on (all of it for a bandwidth of n), with a few
// entries far left of the band, as loop closures give.
Eigen::MatrixXd randomBanded(int n, int bandwidth, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2 * n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = std::max(0, i - bandwidth); j <= i; ++j) {
            J(2 * i, j) = normal(rng);
            J(2 * i + 1, j) = normal(rng);
        }
        J(2 * i, i) += 3;
    }
    J(2 * (n - 1), 0) = 1;
    return J.transpose() * J;
}

TEST(SemidefiniteFactorization, SolvesLikeThePivotedLdlt) {
    struct Case {
        const char* name;
        int n, bandwidth;
    };
    for (const Case c : {Case{"small dense", 30, 30}, Case{"dense", 100, 100},
                         Case{"trajectory band", 200, 8}, Case{"wide band", 120, 40}}) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd A = randomBanded(c.n, c.bandwidth, 3);
        Eigen::MatrixXd B = Eigen::MatrixXd::Random(c.n, 3);
        const Eigen::MatrixXd expected = A.ldlt().solve(B);
        aft::SemidefiniteFactorization<double> factorization;
        ASSERT_TRUE(factorization.compute(A));
        factorization.solveInPlace(B);
        EXPECT_LT((B - expected).norm() / expected.norm(), 1e-10);
        Eigen::VectorXd b = A.col(0);
        factorization.solveInPlace(b);
        EXPECT_LT((b - Eigen::VectorXd::Unit(c.n, 0)).norm(), 1e-10);
    }
}

TEST(SemidefiniteFactorization, SemidefiniteAndIndefiniteMatrices) {
    for (const int bandwidth : {3, 100}) {
        SCOPED_TRACE(bandwidth);
        Eigen::MatrixXd A = randomBanded(100, bandwidth, 5);
        // Scalar 10 untouched: a zero row and column, solved to 0.
        A.row(10).setZero();
        A.col(10).setZero();
        aft::SemidefiniteFactorization<double> factorization;
        ASSERT_TRUE(factorization.compute(A));
        Eigen::VectorXd b = A * Eigen::VectorXd::Ones(100);
        factorization.solveInPlace(b);
        Eigen::VectorXd expected = Eigen::VectorXd::Ones(100);
        expected[10] = 0;
        EXPECT_LT((b - expected).norm(), 1e-9);
        // A negative pivot fails.
        A(10, 10) = -1;
        EXPECT_FALSE(factorization.compute(A));
        // So does one that only the elimination makes negative: scalars 10 and
        // 11 coupled more strongly than their diagonal elements allow.
        A(10, 10) = A(11, 11);
        A(10, 11) = A(11, 10) = 2 * A(11, 11);
        ASSERT_LT(A.ldlt().vectorD().minCoeff(), 0);
        EXPECT_FALSE(factorization.compute(A));
    }
}

}  // namespace
