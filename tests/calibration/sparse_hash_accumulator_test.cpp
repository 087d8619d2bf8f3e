// The normal-equation accumulator of the calibration optimisers: how blocks
// and gradient segments collect, what the assembled matrix holds, and the
// damped sparse solve.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "rigcal/optimization/sparse_hash_accumulator.hpp"

namespace {

using Accumulator = rigcal::SparseHashAccumulator<double>;
using rigcal::BlockKey;

// Exercises the accumulator in the order its use requires: resetSystem sets the size, block and
// gradient calls collect, assembleSparseMatrix builds hessian, and then it is read or solved. Two
// tests are tables of cases, each run on a fresh accumulator. The assembled diagonal carries
// kTiny, so a parameter that no block touches still has a stored entry there. Solves read only the
// lower triangle, take their damping per call and leave the assembled matrix unchanged.
constexpr double kTiny = 2.2250738585072014e-308;  // the smallest positive normal double

// A fixed sine pattern makes runs repeat exactly. The different factors on i and j keep square
// results asymmetric, which exposes a transposed block.
Eigen::MatrixXd seeded(int rows, int cols, int seed) {
    Eigen::MatrixXd m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m(i, j) = std::sin(1.0 + seed + 3.7 * i + 1.3 * j);
    return m;
}

// Symmetric positive definite, with an upper triangle that differs from the
// lower one (the solve must not read it).
Eigen::MatrixXd lopsided(int n, int seed, double upperShift) {
    const Eigen::MatrixXd a = seeded(n, n, seed);
    Eigen::MatrixXd m = a * a.transpose() + n * Eigen::MatrixXd::Identity(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            m(i, j) += upperShift;
    return m;
}

// Each case gives the calls, the keys they must leave in the map, and the assembled matrix with
// its count of stored entries. The count is checked because the sparsity pattern has to follow
// from the calls made, not from the values.
TEST(SparseHashAccumulator, BlocksCollectByPositionAndShape) {
    const Eigen::Matrix<double, 6, 6> big = seeded(6, 6, 1);
    const Eigen::Matrix<double, 3, 3> small = seeded(3, 3, 2);
    const Eigen::Matrix<double, 2, 3> wide = seeded(2, 3, 3);
    struct Case {
        std::string name;
        int n;
        std::function<void(Accumulator&)> adds;
        std::vector<BlockKey> keys;
        // The assembled matrix, every entry as stored (diagonal blocks whole).
        std::function<Eigen::MatrixXd()> expected;
        int nonZeros;  // entries stored by the assembly, explicit zeros included
    };
    // On a zero diagonal entry kTiny is all that remains; on entries of ordinary size it vanishes
    // in rounding.
    const auto withTiny = [](Eigen::MatrixXd m) {
        m.diagonal().array() += kTiny;
        return m;
    };
    const std::vector<Case> cases = {
        {"same key sums",
         6,
         [&](Accumulator& a) {
             a.addHessianBlock<6, 6>(0, 0, big);
             a.addHessianBlock<6, 6>(0, 0, 2.0 * big);
         },
         {{0, 0, 6, 6}},
         [&] { return withTiny(3.0 * big); },
         36},
        {"add then subtract keeps a block of zeros",
         6,
         [&](Accumulator& a) {
             a.addHessianBlock<6, 6>(0, 0, big);
             // The values cancel exactly, yet the key stays and all 36 entries are still stored.
             a.subtractHessianBlock<6, 6>(0, 0, big);
         },
         {{0, 0, 6, 6}},
         [&] { return withTiny(Eigen::MatrixXd::Zero(6, 6)); },
         36},
        {"a 3x3 block inside a 6x6 one",
         6,
         [&](Accumulator& a) {
             a.addHessianBlock<6, 6>(0, 0, big);
             // Start and shape both belong to the key, so the overlapping blocks stay separate in
             // the map and are summed at assembly. Shared positions merge, hence 36 entries and
             // not 45.
             a.addHessianBlock<3, 3>(3, 3, small);
         },
         {{0, 0, 6, 6}, {3, 3, 3, 3}},
         [&] {
             Eigen::MatrixXd m = big;
             m.bottomRightCorner(3, 3) += small;
             return withTiny(m);
         },
         36},
        {"a subtract at an absent key inserts the negation",
         5,
         [&](Accumulator& a) { a.subtractHessianBlock<2, 3>(3, 0, wide); },
         {{3, 0, 2, 3}},
         [&] {
             // The 2 × 3 block lies off the diagonal: its 6 entries and the 5 diagonal ones make
             // 11.
             Eigen::MatrixXd m = Eigen::MatrixXd::Zero(5, 5);
             m.block(3, 0, 2, 3) = -wide;
             return withTiny(m);
         },
         11},
        {"zero blocks are kept as explicit entries",
         5,
         [&](Accumulator& a) {
             a.addHessianBlock<2, 3>(3, 0, Eigen::Matrix<double, 2, 3>::Zero());
         },
         {{3, 0, 2, 3}},
         [&] { return withTiny(Eigen::MatrixXd::Zero(5, 5)); },
         11},
        {"a product is the plain A·B",
         12,
         [&](Accumulator& a) { a.addHessianProduct<6, 6>(6, 0, big, 2.0 * big); },
         {{6, 0, 6, 6}},
         [&] {
             // Neither factor is transposed. The block's 36 entries lie off the diagonal, and the
             // 12 diagonal ones bring the count to 48.
             Eigen::MatrixXd m = Eigen::MatrixXd::Zero(12, 12);
             m.block(6, 0, 6, 6) = big * (2.0 * big);
             return withTiny(m);
         },
         48},
        {"untouched parameters get only their diagonal",
         9,
         [&](Accumulator& a) { a.addHessianBlock<3, 3>(3, 3, small); },
         {{3, 3, 3, 3}},
         [&] {
             // The block brings 9 entries, 3 of them on the diagonal; parameters 0 to 2 and 6 to 8
             // add 6 more, 15 in all.
             Eigen::MatrixXd m = Eigen::MatrixXd::Zero(9, 9);
             m.block(3, 3, 3, 3) = small;
             return withTiny(m);
         },
         15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator accumulator;
        accumulator.resetSystem(c.n);
        c.adds(accumulator);
        // Together with the lookups below, the equal size rules out extra keys.
        EXPECT_EQ(accumulator.hessian_blocks.size(), c.keys.size());
        for (const BlockKey& key : c.keys) {
            const auto found = accumulator.hessian_blocks.find(key);
            ASSERT_NE(found, accumulator.hessian_blocks.end())
                << key.row_start << "," << key.col_start;
            EXPECT_EQ(found->second.rows(), key.rows);
            EXPECT_EQ(found->second.cols(), key.cols);
        }
        accumulator.assembleSparseMatrix();
        EXPECT_EQ(accumulator.hessian.rows(), c.n);
        EXPECT_EQ(accumulator.hessian.nonZeros(), c.nonZeros);
        const Eigen::MatrixXd dense(accumulator.hessian);
        EXPECT_TRUE(dense.isApprox(c.expected(), 1e-15)) << dense << "\n\n" << c.expected();
        EXPECT_EQ(accumulator.hessianDiagonal(), Eigen::VectorXd(dense.diagonal()));
        EXPECT_EQ(accumulator.gradient, Eigen::VectorXd::Zero(c.n));
    }
}

TEST(SparseHashAccumulator, GradientSegmentsAndResetStartAfresh) {
    Accumulator accumulator;
    accumulator.resetSystem(8);
    // The first two segments overlap at indices 3 and 4: 2 − 0.5 = 1.5 and 3 − 4 = −1.
    accumulator.addGradientSegment<3>(2, Eigen::Vector3d(1, 2, 3));
    accumulator.subtractGradientSegment<2>(3, Eigen::Vector2d(0.5, 4));
    accumulator.addGradientSegment<1>(7, Eigen::Matrix<double, 1, 1>(9));
    Eigen::VectorXd expected(8);
    expected << 0, 0, 1, 1.5, -1, 0, 0, 9;
    EXPECT_EQ(accumulator.gradient, expected);
    accumulator.addHessianBlock<2, 2>(0, 0, Eigen::Matrix2d::Identity());
    // A reset to a smaller size must drop the stored block and shrink the gradient as well as zero
    // it.
    accumulator.resetSystem(4);
    EXPECT_TRUE(accumulator.hessian_blocks.empty());
    EXPECT_EQ(accumulator.gradient, Eigen::VectorXd::Zero(4));
}

// The reference: the symmetric matrix of the stored lower triangle, damped,
// solved densely.
Eigen::VectorXd denseSolve(const Eigen::MatrixXd& stored, const Eigen::VectorXd& damping,
                           const Eigen::VectorXd& b) {
    // The diagonal comes from this line alone; transposing the full lower triangle below would
    // count it twice.
    Eigen::MatrixXd symmetric = stored.triangularView<Eigen::Lower>();
    symmetric += stored.triangularView<Eigen::StrictlyLower>().transpose();
    symmetric.diagonal() += damping;
    return symmetric.fullPivLu().solve(b);
}

// Each check receives the assembled accumulator as const, so one that needs another gradient or
// matrix works on a copy or builds its own.
TEST(SparseHashAccumulator, DampedSolves) {
    struct Case {
        std::string name;
        int n;
        std::function<void(Accumulator&)> adds;
        std::function<void(const Accumulator&)> check;
    };
    const Eigen::VectorXd b5 = seeded(5, 1, 7);
    // The zero leaves parameter 3 undamped, so with no blocks its pivot is kTiny alone.
    const Eigen::VectorXd d5 = (Eigen::VectorXd(5) << 0.5, 1e-12, 3.0, 0.0, 2.5).finished();
    const auto addLopsided = [](double upperShift) {
        return [upperShift](Accumulator& a) {
            // The diagonal blocks have eigenvalues of at least 3 and 2, and the coupling's norm is
            // at most 0.3 · √6 ≈ 0.73, so the system is positive definite even without damping.
            a.addHessianBlock<3, 3>(0, 0, lopsided(3, 4, upperShift));
            a.addHessianBlock<2, 2>(3, 3, lopsided(2, 5, upperShift));
            a.addHessianBlock<2, 3>(3, 0, 0.3 * seeded(2, 3, 6));
        };
    };
    const std::vector<Case> cases = {
        {"with no blocks x_i = b_i / (tiny + d_i)", 5, [](Accumulator&) {},
         [&](const Accumulator& a) {
             bool solved = false;
             const Eigen::VectorXd x = a.solveLinearSystem(&d5, &solved);
             EXPECT_TRUE(solved);
             for (int i = 0; i < 5; ++i)
                 EXPECT_EQ(x[i], b5[i] / (kTiny + d5[i])) << i;
             // Undamped, the same holds with d = 0 (small b, or the quotient overflows).
             const Eigen::VectorXd small = b5 * 1e-300;
             Accumulator copy = a;
             copy.gradient = small;
             const Eigen::VectorXd undamped = copy.solveLinearSystem(nullptr);
             for (int i = 0; i < 5; ++i)
                 EXPECT_EQ(undamped[i], small[i] / kTiny) << i;
         }},
        {"upper triangles do not enter", 5, addLopsided(0.0),
         [&](const Accumulator& a) {
             Accumulator shifted;
             shifted.resetSystem(5);
             // Only entries above the diagonal move by 17, so the two solutions must agree
             // exactly, not just closely.
             addLopsided(17.0)(shifted);
             shifted.gradient = a.gradient;
             shifted.assembleSparseMatrix();
             const Eigen::VectorXd x = a.solveLinearSystem(&d5);
             EXPECT_EQ(shifted.solveLinearSystem(&d5), x);
             EXPECT_TRUE(x.isApprox(denseSolve(Eigen::MatrixXd(a.hessian), d5, b5), 1e-12));
         }},
        {"negative pivots solve", 3,
         [](Accumulator& a) {
             // In natural order the pivots are 1, 1 − 4 = −3 and −2 + 0.25/3 ≈ −1.917. A plain
             // Cholesky factor would need square roots of the negative ones.
             Eigen::Matrix3d m;
             m << 1, 2, 0, 2, 1, 0.5, 0, 0.5, -2;  // eigenvalues of both signs
             a.addHessianBlock<3, 3>(0, 0, m);
         },
         [&](const Accumulator& a) {
             bool solved = false;
             const Eigen::VectorXd x = a.solveLinearSystem(nullptr, &solved);
             EXPECT_TRUE(solved);
             const Eigen::MatrixXd h(a.hessian);
             EXPECT_LT((h * x - a.gradient).norm(), 1e-14 * a.gradient.norm());
         }},
        {"an exactly zero pivot reports failure", 2,
         [](Accumulator& a) { a.addHessianBlock<2, 2>(0, 0, Eigen::Matrix2d::Ones()); },
         [&](const Accumulator& a) {
             // Starts as true so that the false must come from the call. Eliminating the all-ones
             // block leaves 1 − 1 = 0, as kTiny is lost when added to 1.
             bool solved = true;
             const Eigen::VectorXd x = a.solveLinearSystem(nullptr, &solved);
             EXPECT_FALSE(solved);
             ASSERT_EQ(x.size(), 2);
             EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[1]));
             // Damping lifts the pivot off zero.
             const Eigen::VectorXd d = Eigen::VectorXd::Constant(2, 1e-3);
             // The second pivot is now 1.001 − 1/1.001 ≈ 0.002.
             a.solveLinearSystem(&d, &solved);
             EXPECT_TRUE(solved);
         }},
        {"two damped solves on one assembly equal separate solves", 5, addLopsided(1.0),
         [&](const Accumulator& a) {
             const Eigen::VectorXd other = Eigen::VectorXd::Constant(5, 40.0);
             const Eigen::VectorXd first = a.solveLinearSystem(&d5);
             const Eigen::VectorXd second = a.solveLinearSystem(&other);
             // Each fresh accumulator sees one damping only, so exact equality shows that the
             // first solve left none of its damping behind for the second.
             for (const auto& [damping, x] : {std::pair{&d5, first}, std::pair{&other, second}}) {
                 Accumulator fresh;
                 fresh.resetSystem(5);
                 addLopsided(1.0)(fresh);
                 fresh.gradient = a.gradient;
                 fresh.assembleSparseMatrix();
                 EXPECT_EQ(fresh.solveLinearSystem(damping), x);
             }
             // Without this, solves that ignored the damping altogether would pass the loop above.
             EXPECT_FALSE(first.isApprox(second));
         }},
        {"n = 0", 0, [](Accumulator&) {},
         [](const Accumulator& a) {
             // Starts as false, so the call itself has to report the empty system as solved.
             bool solved = false;
             EXPECT_EQ(a.solveLinearSystem(nullptr, &solved).size(), 0);
             EXPECT_TRUE(solved);
             EXPECT_EQ(a.hessianDiagonal().size(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator accumulator;
        accumulator.resetSystem(c.n);
        c.adds(accumulator);
        // Has to follow resetSystem, which zeroes the gradient. Checks with five parameters refer
        // to b5; for n = 3 the values are 1, 1.5 and 2.
        if (c.n == 5)
            accumulator.gradient = b5;
        else
            accumulator.gradient.setLinSpaced(c.n, 1.0, 2.0);
        accumulator.assembleSparseMatrix();
        const Eigen::MatrixXd before(accumulator.hessian);
        c.check(accumulator);
        EXPECT_EQ(Eigen::MatrixXd(accumulator.hessian), before) << "the solve changed H";
    }
}

// Sums inc_i · (λ · inc_i − b_i), here 11.5; empty vectors have to give zero.
TEST(SparseHashAccumulator, PredictedDecreaseDot) {
    const Eigen::Vector3d inc(1, -2, 0.5), b(3, 1, -4);
    // 1·(2·1 − 3) + (−2)·(2·(−2) − 1) + 0.5·(2·0.5 + 4)
    EXPECT_DOUBLE_EQ(rigcal::predictedDecreaseDot(inc, 2.0, b), -1 + 10 + 2.5);
    EXPECT_EQ(rigcal::predictedDecreaseDot(Eigen::VectorXd(), 1.0, Eigen::VectorXd()), 0.0);
}

}  // namespace
