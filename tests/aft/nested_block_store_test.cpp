/*
 * Checks how a store sums square blocks by key into a small table, a large table and one dense
 * coupled block, and in what order it hands them back. The tests configure a store, add blocks,
 * then read the result through a walk or from the tables directly. A reset starts the next
 * accumulation on the same store. The last test runs the per-block solver alone against a dense
 * LDLT reference.
 */
#include "aft/solver/nested_block_store.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using Store = aft::NestedBlockStore<double>;
using aft::ConstBlockView;

// A square block of side n holding `value` everywhere.
Eigen::MatrixXd filled(int n, double value) {
    return Eigen::MatrixXd::Constant(n, n, value);
}

void add(Store& store, int row, int col, const Eigen::MatrixXd& block) {
    store.add(row, col, ConstBlockView<double>(block.data(), block.rows(), block.cols()));
}

// The walk as (key, rows, first element) triples.
struct Visit {
    int key;
    Eigen::Index rows;
    double first;
    bool operator==(const Visit& other) const {
        return key == other.key && rows == other.rows && first == other.first;
    }
};

// The visitor returns true so that the walk runs to its end. An empty block has no element (0, 0)
// to read, so it is recorded with first = 0.
std::vector<Visit> walk(Store& store) {
    std::vector<Visit> visits;
    store.forEachBlock([&](int key, const Store::BlockRef& block, Store::Solver&) {
        visits.push_back({key, block.rows(), block.size() ? block(0, 0) : 0.0});
        return true;
    });
    return visits;
}

// Sides 1 to 3 land in the small table and sides 4 and 9 in the large one. The walk gives the
// small table, then the large one, then the coupled block, each table by first insertion: 20, 0,
// 5, then 30, 40, then 10. Key 20 was added twice, hence 2 + 7 = 9. The block at (13, 10) sits at
// (3, 0) of the coupled block, so the corner that the walk reads stays 0.
TEST(NestedBlockStore, RoutesBySizeAndCoupledRangeAndWalksInInsertionOrder) {
    Store store;
    store.configure(10, 6);  // coupled range [10, 16)
    add(store, 30, 30, filled(4, 1));
    add(store, 20, 20, filled(3, 2));
    add(store, 0, 0, filled(1, 3));
    add(store, 5, 5, filled(2, 4));
    add(store, 40, 40, filled(9, 5));
    add(store, 13, 10, filled(3, 6));  // inside the coupled range, whatever its size
    add(store, 20, 20, filled(3, 7));  // the same key again sums
    EXPECT_EQ(store.smallBlocks.count(), 3u);
    EXPECT_EQ(store.largeBlocks.count(), 2u);
    const std::vector<Visit> expected = {{20, 3, 9}, {0, 1, 3},  {5, 2, 4},
                                         {30, 4, 1}, {40, 9, 5}, {10, 6, 0}};
    EXPECT_EQ(walk(store), expected);
    EXPECT_EQ(store.coupledBlock(3, 0), 6);
    EXPECT_EQ(store.coupledBlock.block(3, 0, 3, 3), filled(3, 6));
    // Nine entries of 6 and nothing else: the block is stored where it was added, with no mirrored
    // copy at (0, 3).
    EXPECT_EQ(store.coupledBlock.sum(), 6 * 9);
}

// Key 7 equals the start of the coupled range, but [7, 7) is empty, so the block goes to a table
// and the walk has no coupled visit at the end.
TEST(NestedBlockStore, WithoutCoupledBlockEveryBlockGoesToATable) {
    Store store;
    store.configure(7, 0);
    add(store, 0, 0, filled(3, 1));
    add(store, 7, 7, filled(3, 2));
    const std::vector<Visit> expected = {{0, 3, 1}, {7, 3, 2}};
    EXPECT_EQ(walk(store), expected);
    EXPECT_EQ(store.coupledBlock.rows(), 0);
}

// After a reset the table entries are gone from the walk and from find, while the coupled block is
// still visited, at its full size and zeroed.
TEST(NestedBlockStore, ResetKeepsStorageAndStartsBlocksFromZero) {
    Store store;
    store.configure(3, 3);
    add(store, 6, 6, filled(3, 5));
    add(store, 3, 3, filled(3, 1));
    store.reset();
    const std::vector<Visit> onlyCoupled = {{3, 3, 0}};
    EXPECT_EQ(walk(store), onlyCoupled);
    EXPECT_TRUE(store.coupledBlock.isZero());
    // The reused slot held a 3 x 3 block; the new key gets a zeroed 2 x 2 one.
    add(store, 9, 9, filled(2, 1.5));
    const std::vector<Visit> afterReset = {{9, 2, 1.5}, {3, 3, 0}};
    EXPECT_EQ(walk(store), afterReset);
    EXPECT_EQ(*store.smallBlocks.find(9), filled(2, 1.5));
    EXPECT_EQ(store.smallBlocks.find(6), nullptr);
}

TEST(NestedBlockStore, AccumulationsThatRepeatOrChangeTheirSequence) {
    Store store;
    store.configure(100, 0);
    // One accumulation after a reset and the walk it must give. Keys appear in the order of their
    // first add in that pass, so a repeated key sums without moving: in the first pass key 3 gives
    // 2 + 4 = 6 and stays second.
    struct Pass {
        std::vector<std::pair<int, double>> adds;  // key, value of a 3 x 3 block
        std::vector<Visit> walk;
    };
    const Pass passes[] = {
        {{{0, 1}, {3, 2}, {6, 3}, {3, 4}}, {{0, 3, 1}, {3, 3, 6}, {6, 3, 3}}},
        {{{0, 1}, {3, 2}, {6, 3}, {3, 4}}, {{0, 3, 1}, {3, 3, 6}, {6, 3, 3}}},  // the same again
        {{{0, 1}, {9, 5}, {3, 2}, {6, 3}, {0, 1}}, {{0, 3, 2}, {9, 3, 5}, {3, 3, 2}, {6, 3, 3}}},
        {{{0, 1}, {9, 5}, {3, 2}, {6, 3}, {0, 1}}, {{0, 3, 2}, {9, 3, 5}, {3, 3, 2}, {6, 3, 3}}},
        {{{6, 7}}, {{6, 3, 7}}},
    };
    for (const Pass& pass : passes) {
        store.reset();
        for (const auto& [key, value] : pass.adds)
            add(store, key, key, filled(3, value));
        EXPECT_EQ(walk(store), pass.walk);
        for (const Visit& visit : pass.walk)
            EXPECT_EQ((*store.smallBlocks.find(visit.key))(0, 0), visit.first);
    }
    // The last pass added key 6 alone, so a key from earlier passes must no longer be found.
    EXPECT_EQ(store.smallBlocks.find(0), nullptr);
}

// Three blocks are waiting, one of them coupled, yet the visitor runs once and the walk passes its
// false on to the caller.
TEST(NestedBlockStore, AFalseVisitEndsTheWalk) {
    Store store;
    store.configure(100, 3);
    add(store, 0, 0, filled(3, 1));
    add(store, 3, 3, filled(3, 1));
    add(store, 6, 6, filled(5, 1));
    int visits = 0;
    EXPECT_FALSE(store.forEachBlock([&](int, const Store::BlockRef&, Store::Solver&) {
        ++visits;
        return false;
    }));
    EXPECT_EQ(visits, 1);
}

TEST(NestedBlockStore, ABlockAddedAgainWithAnotherShapeIsRefused) {
    Store store;
    store.configure(0, 0);
    add(store, 4, 4, filled(3, 1));
    EXPECT_EQ(test_support::messageOf([&] { add(store, 4, 4, filled(2, 1)); }),
              "Tavirel error: x:" + std::to_string(util::kCheckStoreBlockShape));
}

// Damping scales the diagonal by 1 + damping and leaves the off-diagonal entries alone: with
// damping 1 a diagonal 2 becomes 4 and the 0.5 beside it stays. Sides 1 to 3 must take the
// fixed-size path, larger ones the other.
TEST(NestedBlockStore, SolverDampsTheDiagonalMultiplicatively) {
    struct Case {
        int n;
        double damping;
        bool fixedPath;
    };
    for (const Case c : {Case{1, 0, true}, Case{2, 1, true}, Case{3, 1, true}, Case{3, 0.5, true},
                         Case{4, 1, false}, Case{9, 0, false}}) {
        SCOPED_TRACE(c.n);
        Eigen::MatrixXd block = Eigen::MatrixXd::Constant(c.n, c.n, 0.5);
        // Taking 0.5 from every entry leaves a positive diagonal, so the block is positive
        // definite and has a solution even at damping 0.
        block.diagonal().setLinSpaced(c.n, 2, 3);
        Store::Solver solver;
        ASSERT_TRUE(solver.compute(block, c.damping));
        EXPECT_EQ(solver.useFixed, c.fixedPath);
        Eigen::MatrixXd damped = block;
        damped.diagonal() *= 1 + c.damping;
        const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(c.n, -1, 1);
        const Eigen::VectorXd expected = damped.ldlt().solve(rhs);
        EXPECT_LT((solver.solve(rhs) - expected).norm(), 1e-14);
        // Matrix right-hand sides, in place.
        Eigen::MatrixXd two(c.n, 2);
        two << rhs, 2 * rhs;
        solver.solveInPlace(two);
        EXPECT_LT((two.col(1) - 2 * expected).norm(), 1e-14);
    }
}

}  // namespace
