// After warm-up the solver's per-iteration work allocates nothing: rebuilding
// the Schur system block by block, solving it at several dampings and
// marginalising, and whole Levenberg–Marquardt runs of a bundle adjustment.

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aft/solver/optimizer.hpp"
#include "aft/solver/schur_matrix.hpp"
#include "tests/aft/random_schur_system.hpp"
#include "tests/aft/toy_problems.hpp"
#include "tests/support/allocation_counter.hpp"

namespace {

using test_support::AllocationCounter;

template <class T>
class SolverAllocationTest : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(SolverAllocationTest, Precisions);

// The first pass lets the buffers grow to their final size, and the second repeats the same work
// under a counter that must stay at 0.
TYPED_TEST(SolverAllocationTest, SchurSystemRebuildsSolvesAndMarginalizesWithoutAllocating) {
#if !TAVIREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the address sanitizer owns the allocator";
#endif
    {
        // Shows that the counter registers an ordinary vector allocation. Without this, a counter
        // that is not hooked in would let the zero checks below pass for nothing.
        const AllocationCounter probe;
        const std::vector<int> allocated(10);
        ASSERT_GT(probe.count(), 0u) << "the counter sees nothing";
    }
    using T = TypeParam;
    struct Layout {
        const char* name;
        bool coupled, withPoses;
    };
    for (const Layout layout : {Layout{"coupled", true, false}, Layout{"separate", false, false},
                                Layout{"with the poses", true, true}}) {
        SCOPED_TRACE(layout.name);
        aft_test::RandomSchurSpec spec;
        spec.poses = 6;
        spec.points = 40;
        spec.velocityBiasStates = 3;
        spec.coupled = layout.coupled;
        spec.velocityBiasWithPoses = layout.withPoses;
        const auto system = aft_test::makeRandomSchurSystem(spec, 12);
        // The products are copied out of their views beforehand, so the counted pass reads
        // existing memory and does not include the cost of forming them.
        std::vector<std::tuple<int, int, aft::MatrixX<T>>> products;
        system.template forEachProduct<T>(
            [&](int row, int col, const aft::ConstBlockView<T>& block) {
                products.emplace_back(row, col, block);
            });
        const aft::VectorX<T> g = system.rightHandSide().template cast<T>();
        // The outputs live outside the pass. H and h get their size in the first pass and keep it
        // in the second, as the kept range is the same.
        aft::VectorX<T> x(system.numScalars);
        aft::MatrixX<double> H;
        aft::VectorX<double> h;
        auto schur = aft::createSchurMatrix(std::is_same<T, float>::value);
        auto pass = [&] {
            schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
            schur->reset();
            for (const auto& [row, col, block] : products)
                schur->addBlock(row, col,
                                aft::ConstBlockView<T>(block.data(), block.rows(), block.cols()));
            bool ok = true;
            for (const double damping : {1e-2, 1e-1, 1.0}) {
                schur->setDamping(damping);
                // The solve stands before ok so that short-circuit evaluation cannot skip it after
                // an earlier failure; the marginalization below is ordered the same way.
                ok = schur->solve(x, g) && ok;
            }
            return schur->marginalize(g, 0, 12, H, h) && ok;
        };
        ASSERT_TRUE(pass());
        // Created after the warm-up, so what the first pass allocated is not counted.
        const AllocationCounter counter;
        ASSERT_TRUE(pass());
        EXPECT_EQ(counter.count(), 0u);
    }
}

TYPED_TEST(SolverAllocationTest, RepeatedRunsDoNotAllocate) {
#if !TAVIREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the address sanitizer owns the allocator";
#endif
    using T = TypeParam;
    const aft_test::ToyScene truth = aft_test::makeToyScene(5, 2, 30, false, 4);
    const aft_test::ToyScene start = aft_test::perturbed(truth, 0.05, 5);
    aft_test::BundleAdjustmentProblem<T> problem(start.cameras, start.points, start.observations);
    auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 1);
    ASSERT_TRUE(optimizer->setup(problem, T(-1)));
    ASSERT_EQ(optimizer->run(50).status, 1);
    // Puts the starting values back, so the second run repeats the work of the first. The copies
    // are made before the counter exists.
    problem.cameras = start.cameras;
    problem.points = start.points;
    std::size_t allocations = 0;
    aft::Optimizer::RunResult result{};
    {
        const AllocationCounter counter;
        optimizer->setup(problem, T(-1));
        result = optimizer->run(50);
        // Read inside the scope, so that the checks after it cannot add to the count. The result
        // is declared outside for the same reason: it is examined once counting is over.
        allocations = counter.count();
    }
    EXPECT_EQ(result.status, 1);
    // A run that stopped at once would allocate nothing and prove little, so more than two
    // iterations are required.
    EXPECT_GT(result.iterations, 2);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
