/*
 * Checks how the assembly turns residual blocks and Jacobians into the blocks and right-hand side
 * of the normal equations. A problem with hand-written blocks reports them through the evaluation
 * callback, and a Schur matrix that solves nothing records what the assembly passes on, so the
 * tests can compare blocks, their order and the announced structure. The recordings live outside
 * the matrix, because the assembly owns it. A separate typed test compares the specialised product
 * kernels with the generic one in both precisions.
 */
#include "aft/solver/optimizer_schur_rcs.hpp"

#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aft/solver/normal_equation_kernels.hpp"

namespace {

using aft::ConstBlockView;
using aft::MatrixX;
using aft::VectorX;

// Records what the assembly hands to its Schur matrix.
class RecordingSchurMatrix : public aft::SchurMatrix {
public:
    struct Added {
        int row, col;
        Eigen::MatrixXd block;
    };
    // Kept by the fixture and reached by reference, so the recordings stay readable after the
    // matrix has been moved into the assembly.
    struct Shared {
        std::vector<Added> blocks;
        std::vector<std::tuple<int, int, int>> structures;
    };
    explicit RecordingSchurMatrix(Shared& shared) : shared(shared) {}

    void setStructure(int numScalars, int numReduced, int numCoupled) override {
        shared.structures.emplace_back(numScalars, numReduced, numCoupled);
    }
    // Clears the blocks but keeps the structures, so a test can relinearise several times and
    // still see each structure that was announced.
    void reset() override { shared.blocks.clear(); }
    void addBlock(int row, int col, const ConstBlockView<float>& block) override {
        // Stored as a matrix of its own in double, so the comparisons don't depend on the
        // precision or on how long the view's memory lasts.
        shared.blocks.push_back({row, col, block.cast<double>()});
    }
    void addBlock(int row, int col, const ConstBlockView<double>& block) override {
        shared.blocks.push_back({row, col, block});
    }
    void setDamping(double) override {}
    // The solve and marginalize overrides report failure: these tests look at the assembled system
    // and need no solution from it.
    bool solve(VectorX<double>&, const VectorX<float>&) override { return false; }
    bool solve(VectorX<double>&, const VectorX<double>&) override { return false; }
    bool solve(VectorX<float>&, const VectorX<float>&) override { return false; }
    bool marginalize(const VectorX<float>&, int, int, MatrixX<double>&, VectorX<double>&) override {
        return false;
    }
    bool marginalize(const VectorX<double>&, int, int, MatrixX<double>&,
                     VectorX<double>&) override {
        return false;
    }
    bool marginalize(const VectorX<float>&, int, int, MatrixX<float>&, VectorX<float>&) override {
        return false;
    }
    void debugDump(bool, const VectorX<double>&, MatrixX<double>*, MatrixX<double>*,
                   VectorX<double>*) override {}

private:
    Shared& shared;
};

// A problem that reports fixed blocks: residual blocks with their Jacobians
// (row-major, at tangent offsets) and information blocks and segments.
class ReportingProblem : public aft::OptimizationProblem<double> {
public:
    struct Jacobian {
        Eigen::MatrixXd values;
        int offset;
    };
    struct Block {
        Eigen::VectorXd residuals;
        std::vector<Jacobian> jacobians;
    };
    struct Information {
        int i, j;
        Eigen::MatrixXd values;  // a segment when j < 0
    };

    std::int32_t numResiduals() override {
        int count = 0;
        for (const Block& block : blocks)
            count += static_cast<int>(block.residuals.size());
        return count;
    }
    std::int32_t numParameters() override { return 9; }
    std::int32_t numTangentParameters() override { return 9; }
    BlockStructure* blockStructure() override { return &structure; }
    bool plus(const VectorX<double>&, const VectorX<double>&) override { return true; }

    // Reports the residual blocks first and the information blocks after them. The cost is the sum
    // of squared residuals alone; information blocks and segments add nothing to it. Without a
    // callback the cost is still computed but nothing is reported.
    double evaluate(VectorX<double>& x, ResidualBlockCallback* callback) override {
        x.setZero(9);
        double cost = 0;
        // First row of the current block within the stacked residuals. It advances by the block's
        // size whether or not there is a callback.
        int row = 0;
        for (const Block& block : blocks) {
            cost += block.residuals.squaredNorm();
            if (callback) {
                callback->beginBlock({block.residuals.data(), block.residuals.size(), row});
                for (const Jacobian& jacobian : block.jacobians) {
                    // Eigen matrices are column-major by default, so the values are copied into
                    // row-major order before their pointer is handed over. The copy ends with the
                    // loop pass, so the pointer is good only during the call.
                    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>
                        rowMajor = jacobian.values;
                    callback->addJacobian(
                        {rowMajor.data(), rowMajor.rows(), rowMajor.cols(), jacobian.offset});
                }
                callback->endBlock();
            }
            row += static_cast<int>(block.residuals.size());
        }
        for (const Information& info : information) {
            if (!callback)
                continue;
            // A negative j marks a segment of the right-hand side at offset i. Otherwise the
            // values are a Hessian block at (i, j).
            if (info.j < 0) {
                callback->addGradientBlock(info.i, {info.values.data(), info.values.size()});
            } else {
                const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>
                    rowMajor = info.values;
                callback->addHessianBlock(info.i, info.j,
                                          {rowMajor.data(), rowMajor.rows(), rowMajor.cols()});
            }
        }
        return cost;
    }

    std::vector<Block> blocks;
    std::vector<Information> information;
    BlockStructure structure;
};

// The order of the members matters: recorded is declared before assembly, so it exists when the
// matrix takes its reference and is destroyed after the assembly that owns the matrix.
struct Fixture {
    RecordingSchurMatrix::Shared recorded;
    ReportingProblem problem;
    std::unique_ptr<aft::OptimizerBase<double>> assembly =
        aft::createOptimizerSchurRCS<double>(std::make_unique<RecordingSchurMatrix>(recorded));

    // Relinearises and returns the right-hand side.
    Eigen::VectorXd relinearize() {
        // Set by hand because no setup call is made here. What comes back as the gradient is the
        // right-hand side, −Jᵀr for residual blocks.
        assembly->boundProblem = &problem;
        VectorX<double> x, gradient;
        assembly->exportNormalEquations(x, gradient, problem, nullptr);
        return gradient;
    }
};

// Offsets arrive as 6, 0, 3, and each is paired with itself and then with those after it. The
// larger offset becomes the row, so the pair (0, 3) is recorded at (3, 0), keeping to the lower
// triangle.
TEST(OptimizerSchurRCS, AddsTheLowerBlocksOfEachPairInArrivalOrder) {
    Fixture f;
    const Eigen::MatrixXd a = Eigen::MatrixXd::Constant(2, 3, 1);
    f.problem.blocks.push_back({Eigen::Vector2d(1, 2), {{a, 6}, {2 * a, 0}, {3 * a, 3}}});
    f.relinearize();
    const std::vector<std::pair<int, int>> expected = {{6, 6}, {6, 0}, {6, 3},
                                                       {0, 0}, {3, 0}, {3, 3}};
    ASSERT_EQ(f.recorded.blocks.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(f.recorded.blocks[k].row, expected[k].first);
        EXPECT_EQ(f.recorded.blocks[k].col, expected[k].second);
    }
    // (6, 0) is J_6ᵀ J_0 = 1·2·(2 rows).
    EXPECT_EQ(f.recorded.blocks[1].block, Eigen::MatrixXd::Constant(3, 3, 4));
}

// Signs differ by source: the residual block contributes −Jᵀr = (3, 3, 3) at offset 3, while the
// reported segment (1, 2, 3) is added at offset 6 as it stands. The block without Jacobians adds
// nothing to the system. Two blocks remain: JᵀJ at (3, 3) and the information block at (6, 0).
TEST(OptimizerSchurRCS, RightHandSideAndInformationBlocks) {
    Fixture f;
    Eigen::MatrixXd J(2, 3);
    J << 1, 2, 3, 4, 5, 6;
    const Eigen::Vector2d r(1, -1);
    f.problem.blocks.push_back({r, {{J, 3}}});
    f.problem.blocks.push_back({Eigen::Vector3d(7, 8, 9), {}});  // all variables constant
    f.problem.information.push_back({0, 6, Eigen::MatrixXd::Constant(3, 3, 5)});  // upper: dropped
    f.problem.information.push_back({6, 0, Eigen::MatrixXd::Constant(3, 3, 6)});
    f.problem.information.push_back({6, -1, Eigen::MatrixXd(Eigen::Vector3d(1, 2, 3))});
    const Eigen::VectorXd rhs = f.relinearize();
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(9);
    expected.segment<3>(3) = -J.transpose() * r;
    expected.segment<3>(6) << 1, 2, 3;
    EXPECT_EQ(rhs, expected);
    ASSERT_EQ(f.recorded.blocks.size(), 2u);
    EXPECT_EQ(f.recorded.blocks[0].row, 3);
    EXPECT_EQ(f.recorded.blocks[0].block, J.transpose() * J);
    EXPECT_EQ(f.recorded.blocks[1].row, 6);
    EXPECT_EQ(f.recorded.blocks[1].col, 0);
    EXPECT_EQ(f.recorded.blocks[1].block, Eigen::MatrixXd::Constant(3, 3, 6));
}

// Both Jacobians sit at offset 0, so the cross products J1ᵀJ2 and J2ᵀJ1 must both be in the total.
// For entry (2, 2) the parts are 5 + 2 + 3 + 3 = 13, the same as 3² + 2² from the summed column.
TEST(OptimizerSchurRCS, AVariableReportedTwiceCountsAsTheSumOfItsJacobians) {
    Fixture f;
    Eigen::MatrixXd J1(2, 3), J2(2, 3);
    J1 << 1, 0, 2, 0, 1, 1;
    J2 << 0, 3, 1, 2, 0, 1;
    const Eigen::Vector2d r(0.5, 2);
    f.problem.blocks.push_back({r, {{J1, 0}, {J2, 0}}});
    const Eigen::VectorXd rhs = f.relinearize();
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(3, 3);
    // Adds up whatever was recorded, so the test doesn't depend on how many blocks the products
    // arrive in.
    for (const auto& added : f.recorded.blocks)
        sum += added.block;
    EXPECT_EQ(sum, (J1 + J2).transpose() * (J1 + J2));
    EXPECT_EQ(rhs.head<3>(), -(J1 + J2).transpose() * r);
}

// Without a layout the 9 scalars count as reduced, with none coupled. With a leading size of 6 the
// second relinearisation announces 6 reduced scalars and 3 coupled ones.
TEST(OptimizerSchurRCS, StructureComesFromTheLayout) {
    Fixture f;
    f.relinearize();
    f.problem.structure.state = 0;
    f.problem.structure.leadingTangentSize = 6;
    f.problem.structure.groups = {{6, 3, -1, 0, 1}, {6, 9, -1, 0, 0}};
    f.relinearize();
    const std::vector<std::tuple<int, int, int>> expected = {{9, 9, 0}, {9, 6, 3}};
    EXPECT_EQ(f.recorded.structures, expected);
}

// The cost 1² + 2² = 5, the residuals and the Jacobian come from an evaluation that leaves the
// Schur matrix alone, so no structure is recorded. Asking for the gradient needs the assembled
// right-hand side, which announces the structure once.
TEST(OptimizerSchurRCS, DebugEvaluateRebuildsTheSystemOnlyForTheNormalEquations) {
    Fixture f;
    Eigen::MatrixXd J(2, 3);
    J << 1, 2, 3, 4, 5, 6;
    f.problem.blocks.push_back({Eigen::Vector2d(1, 2), {{J, 6}}});
    f.assembly->boundProblem = &f.problem;
    MatrixX<double> jacobian;
    VectorX<double> residuals, gradient;
    EXPECT_EQ(f.assembly->debugEvaluate(&jacobian, &residuals, nullptr, nullptr), 5.0);
    EXPECT_TRUE(f.recorded.structures.empty());
    // The variable sits at tangent offset 6, so its Jacobian fills the last three of nine columns
    // and the others stay zero.
    Eigen::MatrixXd expectedJacobian = Eigen::MatrixXd::Zero(2, 9);
    expectedJacobian.rightCols(3) = J;
    EXPECT_EQ(jacobian, expectedJacobian);
    EXPECT_EQ(residuals, Eigen::VectorXd(Eigen::Vector2d(1, 2)));
    f.assembly->debugEvaluate(nullptr, nullptr, nullptr, &gradient);
    EXPECT_EQ(f.recorded.structures.size(), 1u);
    EXPECT_EQ(gradient.tail<3>(), -J.transpose() * Eigen::Vector2d(1, 2));
}

// Every fixed-size kernel against the generic kernel, on the shapes the
// block kinds produce and on shapes that only the generic kernel takes.
template <class T>
class KernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(KernelTest, Precisions);

// Runs accumulate, which picks a kernel from the shape, and accumulateGeneric on the same data.
// Both must deliver the same blocks in the same order. Several shapes list their offsets out of
// order, so the choice of row and column is compared as well.
TYPED_TEST(KernelTest, FixedSizeKernelsEqualTheGenericKernel) {
    using T = TypeParam;
    struct Shape {
        int rows;
        std::vector<int> widths;
        std::vector<int> offsets;
    };
    const Shape shapes[] = {
        {1, {9, 3, 1}, {10, 0, 3}},              // marginalisation prior row
        {2, {3, 3, 3, 3, 3}, {0, 3, 30, 6, 9}},  // reprojection
        {3, {3, 3, 3}, {3, 0, 30}},              // reprojection with depth, vector prior
        {6, {3, 3, 3, 3}, {6, 9, 0, 3}},         // pose graph
        {9, {9}, {12}},                          // velocity-and-bias prior
        {9, {9, 9}, {12, 21}},
        {15, {3, 3, 9, 3, 3, 9}, {0, 3, 12, 6, 9, 21}},  // IMU factor
        {26, {3, 3, 9, 3, 3, 9}, {0, 3, 12, 6, 9, 21}},  // VIO factor
        {2, {3, 4}, {0, 3}},                             // generic: unequal widths
        {7, {3, 3}, {0, 3}},                             // generic: other row count
        {15, {12}, {0}},                                 // generic: wider than 9
    };
    // The fixed seed makes a failure repeatable, and both precisions start from the same sequence
    // of doubles.
    std::mt19937 rng(8);
    std::normal_distribution<double> normal;
    using Added = std::tuple<int, int, MatrixX<T>>;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.rows);
        std::vector<aft::BlockColumn> columns;
        // column is where a variable's columns begin in the packed Jacobian, unrelated to its
        // offset in the system. For widths 9, 3, 1 it gives 0, 9, 12. minWidth starts above any
        // width listed here, so the first one replaces it.
        int column = 0, maxWidth = 0, minWidth = 100;
        for (std::size_t k = 0; k < shape.widths.size(); ++k) {
            columns.push_back({shape.offsets[k], shape.widths[k], column});
            column += shape.widths[k];
            maxWidth = std::max(maxWidth, shape.widths[k]);
            minWidth = std::min(minWidth, shape.widths[k]);
        }
        // A block Jacobian larger than the block, as the assembly keeps it.
        const MatrixX<T> jacobian = MatrixX<double>::NullaryExpr(shape.rows + 3, column + 2, [&] {
                                        return normal(rng);
                                    }).template cast<T>();
        aft::NormalEquationKernels<T> kernels;
        // The callbacks copy each view into a matrix, so the comparison can wait until both
        // kernels have finished.
        std::vector<Added> fixed, generic;
        kernels.accumulate(
            jacobian, shape.rows, columns, maxWidth, minWidth,
            [&](int row, int col, const ConstBlockView<T>& b) { fixed.emplace_back(row, col, b); });
        kernels.accumulateGeneric(jacobian, shape.rows, columns,
                                  [&](int row, int col, const ConstBlockView<T>& b) {
                                      generic.emplace_back(row, col, b);
                                  });
        ASSERT_EQ(fixed.size(), generic.size());
        for (std::size_t k = 0; k < fixed.size(); ++k) {
            EXPECT_EQ(std::get<0>(fixed[k]), std::get<0>(generic[k]));
            EXPECT_EQ(std::get<1>(fixed[k]), std::get<1>(generic[k]));
            const MatrixX<T>& a = std::get<2>(fixed[k]);
            const MatrixX<T>& b = std::get<2>(generic[k]);
            // Sizes are asserted first, because the subtraction below is defined only for equal
            // shapes.
            ASSERT_EQ(a.rows(), b.rows());
            ASSERT_EQ(a.cols(), b.cols());
            // The kernels may add the products in different orders, so rounding can differ. The
            // bound grows with the block's norm, and the 1 keeps it from vanishing for a tiny
            // block.
            const double tolerance = std::is_same<T, float>::value ? 1e-5 : 1e-13;
            EXPECT_LE((a - b).norm(), tolerance * (1 + b.norm()));
        }
    }
}

}  // namespace
