// Conversion of a marginalisation prior from information form to Jacobian
// form, and its refusals.

#include "aft/marginalization_prior.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A random positive definite H = AᵀA + εI and b, seeded.
slam::MarginalizationPrior randomInformationPrior(int n, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    // Two more rows than columns, so AᵀA does not lack rank merely by its shape.
    Eigen::MatrixXd a(n + 2, n);
    for (int i = 0; i < a.rows(); ++i) {
        for (int j = 0; j < n; ++j)
            a(i, j) = u(engine);
    }
    slam::MarginalizationPrior prior;
    // The 1e-3 on the diagonal keeps H positive definite whatever was drawn. Entries of A lie
    // within ±1, so a diagonal entry of H is at most 50·(n + 2) + 1e-3, about 1900 for n = 36, far
    // below the 1e20 used in the refusal cases.
    prior.matrix = a.transpose() * a * 50 + 1e-3 * Eigen::MatrixXd::Identity(n, n);
    prior.vector.resize(n);
    for (int i = 0; i < n; ++i)
        prior.vector[i] = 10 * u(engine);
    // One value longer than the tangent size n, so the point must be carried through on its own
    // length.
    prior.linearizationPoint = Eigen::VectorXd::Constant(n + 1, 0.5);
    return prior;
}

// ½‖J·δ + r‖² − (½δᵀHδ − bᵀδ) is the same constant (½‖r‖²) at every δ.
TEST(MarginalizationPriorTest, JacobianFormKeepsTheCostUpToAConstant) {
    for (const int n : {1, 6, 15, 36}) {
        for (unsigned seed : {1u, 2u}) {
            const slam::MarginalizationPrior information = randomInformationPrior(n, seed);
            slam::MarginalizationPrior jacobian = information;
            ASSERT_TRUE(jacobian.toJacobianForm()) << n;
            EXPECT_EQ(jacobian.form, slam::MarginalizationPrior::kJacobianForm);
            ASSERT_EQ(jacobian.matrix.rows(), n);
            ASSERT_EQ(jacobian.matrix.cols(), n);
            EXPECT_EQ(jacobian.linearizationPoint, information.linearizationPoint);
            // Upper triangular, the part below the diagonal zero.
            EXPECT_EQ(jacobian.matrix.triangularView<Eigen::StrictlyLower>().toDenseMatrix().norm(),
                      0.0);
            // The identity needs JᵀJ = H and Jᵀr = -b. With n = 1, H = 4, b = 2: J = 2 and r = -1,
            // and at δ = 3 the costs are 12.5 and 12, which differ by ½r² = 0.5.
            const double constant = 0.5 * jacobian.vector.squaredNorm();
            std::mt19937 engine(seed + 100);
            std::normal_distribution<double> g(0, 1);
            for (int trial = 0; trial < 5; ++trial) {
                Eigen::VectorXd d(n);
                for (int i = 0; i < n; ++i)
                    d[i] = g(engine);
                const double jacobianCost =
                    0.5 * (jacobian.matrix * d + jacobian.vector).squaredNorm();
                const double informationCost =
                    0.5 * d.dot(information.matrix * d) - information.vector.dot(d);
                // Both costs grow with H and δ, and their rounding errors with them, so the
                // tolerance is relative; the 1 keeps it from vanishing when both costs are small.
                const double scale = std::abs(jacobianCost) + std::abs(informationCost) + 1;
                EXPECT_NEAR(jacobianCost - informationCost, constant, 1e-11 * scale)
                    << "n " << n << " seed " << seed;
            }
        }
    }
}

// Refused inputs leave the whole record as it was, in information form.
TEST(MarginalizationPriorTest, RefusalsLeaveThePriorUnchanged) {
    // Each entry spoils one property of a valid prior of size 6. The NaN is written to both
    // mirrored entries and the zeros to both row and column, so H stays symmetric. Raising a
    // diagonal entry to 2e20 keeps H positive definite, which leaves its size as the only ground
    // for refusal.
    const struct {
        const char* name;
        void (*spoil)(slam::MarginalizationPrior&);
    } cases[] = {
        {"NaN in H", [](slam::MarginalizationPrior& p) { p.matrix(1, 2) = p.matrix(2, 1) = nan; }},
        {"NaN in b", [](slam::MarginalizationPrior& p) { p.vector[3] = nan; }},
        {"H above 1e20", [](slam::MarginalizationPrior& p) { p.matrix(0, 0) = 2e20; }},
        {"b above 1e20", [](slam::MarginalizationPrior& p) { p.vector[0] = -2e20; }},
        {"infinite H", [](slam::MarginalizationPrior& p) { p.matrix(4, 4) = inf; }},
        {"H not positive definite",
         [](slam::MarginalizationPrior& p) { p.matrix(2, 2) = -p.matrix(2, 2); }},
        {"H singular",
         [](slam::MarginalizationPrior& p) {
             p.matrix.row(5).setZero();
             p.matrix.col(5).setZero();
         }},
        {"sizes disagree", [](slam::MarginalizationPrior& p) { p.vector.conservativeResize(5); }},
        {"already Jacobian form",
         [](slam::MarginalizationPrior& p) { p.form = slam::MarginalizationPrior::kJacobianForm; }},
    };
    for (const auto& c : cases) {
        slam::MarginalizationPrior prior = randomInformationPrior(6, 3);
        c.spoil(prior);
        // Copied after the spoiling, so the comparison is with the input that the conversion
        // received.
        const slam::MarginalizationPrior before = prior;
        EXPECT_FALSE(prior.toJacobianForm()) << c.name;
        // Compared with the copy, not with a constant, because one case starts in Jacobian form.
        EXPECT_EQ(prior.form, before.form) << c.name;
        // NaN entries compare unequal, so compare bit patterns through isnan.
        ASSERT_EQ(prior.matrix.size(), before.matrix.size());
        // The size assertion has to come first: the loop indexes both buffers by the size of one.
        // The infinite entry passes through x == y, since infinity equals itself.
        for (Eigen::Index i = 0; i < prior.matrix.size(); ++i) {
            const double x = prior.matrix.data()[i], y = before.matrix.data()[i];
            EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << c.name;
        }
        ASSERT_EQ(prior.vector.size(), before.vector.size());
        for (Eigen::Index i = 0; i < prior.vector.size(); ++i) {
            const double x = prior.vector[i], y = before.vector[i];
            EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << c.name;
        }
    }
    // The same size and seed as in the cases, left unspoiled, do convert, so each refusal above is
    // due to its own change.
    slam::MarginalizationPrior fresh = randomInformationPrior(6, 3);
    EXPECT_EQ(fresh.form, slam::MarginalizationPrior::kInformationForm);
    EXPECT_TRUE(fresh.toJacobianForm());
}

}  // namespace
