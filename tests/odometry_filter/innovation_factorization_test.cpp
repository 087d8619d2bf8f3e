// The factorisation of innovation covariances, in the inline and the dynamic
// storage: it tells positive-definite matrices from the others, solves every
// kind (a semi-definite one on its range) and whitens the positive-definite
// ones, with one object reused across kinds and sizes.

#include <gtest/gtest.h>

#include <algorithm>

#include <Eigen/Dense>

#include "odometry/filter/ekf_work_storage.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"

namespace {

using odometry::ekf_detail::InnovationFactorization;
using odometry::ekf_detail::kInlineRows;

enum class Kind { PositiveDefinite, Indefinite, Semidefinite };

Eigen::MatrixXd makeMatrix(Kind kind, int n, unsigned seed) {
    const Eigen::MatrixXd s = ekf_test::randomCovariance(n, seed);
    switch (kind) {
        case Kind::PositiveDefinite:
            return s;
        case Kind::Indefinite: {
            // One negative eigenvalue, the matrix stays invertible.
            const Eigen::VectorXd v = ekf_test::randomVector(n, seed + 1).normalized();
            const double top =
                Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(s).eigenvalues()(n - 1);
            return s - 2.0 * top * v * v.transpose();
        }
        case Kind::Semidefinite: {
            // Rank n − 1: an innovation covariance with a noise-free row.
            Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
            a.topLeftCorner(n - 1, n - 1) = s.topLeftCorner(n - 1, n - 1);
            return a;
        }
    }
    return s;
}

TEST(InnovationFactorization, SolvesAndWhitensEveryKindInBothStorages) {
    struct Case {
        const char* name;
        Kind kind;
        int rows;
        bool positiveDefinite;
    };
    const Case cases[] = {
        {"positive definite, inline", Kind::PositiveDefinite, 40, true},
        {"positive definite, one row", Kind::PositiveDefinite, 1, true},
        {"positive definite, dynamic", Kind::PositiveDefinite, kInlineRows + 12, true},
        {"indefinite, inline", Kind::Indefinite, 30, false},
        {"indefinite, dynamic", Kind::Indefinite, kInlineRows + 5, false},
        {"semidefinite, inline", Kind::Semidefinite, 20, false},
    };
    // One factorisation object reused across kinds and sizes, as the filter does.
    InnovationFactorization factorization;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd s = makeMatrix(c.kind, c.rows, 7u + static_cast<unsigned>(c.rows));
        factorization.compute(s);
        EXPECT_EQ(factorization.isPositiveDefinite(), c.positiveDefinite);
        if (c.kind == Kind::Semidefinite) {
            // A right-hand side in the range of S is solved exactly.
            Eigen::VectorXd b = Eigen::VectorXd::Zero(c.rows);
            b.head(c.rows - 1) = ekf_test::randomVector(c.rows - 1, 3);
            Eigen::VectorXd x(c.rows);
            factorization.solve(b, x);
            EXPECT_LT((s * x - b).norm(), 1e-9 * b.norm());
            continue;
        }
        // Three right-hand sides, also for the one-row cases.
        const Eigen::MatrixXd b =
            ekf_test::randomCovariance(std::max(c.rows, 3), 11).topLeftCorner(c.rows, 3);
        Eigen::MatrixXd x(c.rows, 3);
        factorization.solve(b, x);
        EXPECT_LT(ekf_test::relativeDifference(s * x, b), 1e-9);
        if (!c.positiveDefinite)
            continue;
        // S⁻¹ = Wᵀ W: whitening the columns of S gives W S, and (W S)ᵀ (W S) = S.
        Eigen::MatrixXd w = s;
        factorization.whiten(w);
        EXPECT_LT(ekf_test::relativeDifference(w.transpose() * w, s), 1e-9);
    }
}

}  // namespace
