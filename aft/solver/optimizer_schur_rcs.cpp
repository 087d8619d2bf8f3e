/*
 * Serves as both the solver's problem and the sink of its own evaluations. A relinearising
 * evaluateProblem prepares the Schur matrix, clears rhs and passes itself to the problem, whose
 * callbacks then accumulate JᵀJ in the matrix and −Jᵀr in rhs. solveStep, marginalize and
 * exportNormalEquations all read that shared pair, so a linearisation has to come before any of
 * them uses it; the last two run their own. Blocks arrive either through beginBlock, addJacobian
 * and endBlock, or through the shortcut for three-wide variables.
 */
#include "aft/solver/optimizer_schur_rcs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "aft/solver/normal_equation_kernels.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

template <class T>
class OptimizerSchurRCS : public OptimizerBase<T>,
                          public OptimizationProblem<T>::ResidualBlockCallback {
    using Problem = OptimizationProblem<T>;
    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

public:
    explicit OptimizerSchurRCS(std::unique_ptr<SchurMatrix> matrix)
        : schurMatrix(std::move(matrix)) {}

    void setDamping(double damping) override { schurMatrix->setDamping(damping); }
    // Nothing to undo: the matrix and rhs still hold the last linearisation, and solveStep can use
    // them again under a new damping.
    void onStepRejected(double) override {}
    bool solveStep(VectorX<T>& step) override { return schurMatrix->solve(step, rhs); }

    T evaluateProblem(Problem& problem, VectorX<double>& x, bool relinearize) override {
        // Without a sink only the cost is computed, and the accumulated system stays as it was.
        if (!relinearize)
            return problem.evaluate(x, nullptr);
        const typename Problem::BlockStructure* structure = problem.blockStructure();
        const int n = problem.numTangentParameters();
        // With 100 tangent scalars and a leading size of 40, scalars 0 to 39 form the reduced
        // system. State -1 puts all 100 in it, so none is eliminated.
        const int numReduced = structure->state == -1 ? n : structure->leadingTangentSize;
        int numCoupled = 0;
        for (const auto& group : structure->groups) {
            if (group.coupledGroup == 1)
                numCoupled = group.velocityBiasTangentSize;
        }
        // Structure, reset and the cleared rhs must precede the evaluation: the callbacks add to
        // existing contents and check their offsets against the size of rhs.
        schurMatrix->setStructure(n, numReduced, numCoupled);
        schurMatrix->reset();
        rhs.setZero(problem.numTangentParameters());
        return problem.evaluate(x, this);
    }

    // A point whose cost is negative or not finite yields no prior.
    bool marginalize(Problem& problem, int keepBegin, int keepSize, double damping,
                     MatrixX<double>& H, VectorX<double>& h, VectorX<double>& x) override {
        x.resize(problem.numParameters());
        schurMatrix->setDamping(damping);
        const T cost = evaluateProblem(problem, x, true);
        // On this exit H and h are untouched, though x has already been resized and passed to the
        // evaluation.
        if (cost < T(0) || !std::isfinite(cost))
            return false;
        return schurMatrix->marginalize(rhs, keepBegin, keepSize, H, h);
    }

    bool exportNormalEquations(VectorX<double>& x, VectorX<double>& gradient, Problem& problem,
                               MatrixX<double>* reducedMatrix) override {
        // The cost is ignored, and the damping stays as the last setDamping left it, so a caller
        // wanting an undamped matrix sets 0 beforehand.
        evaluateProblem(problem, x, true);
        gradient = rhs.template cast<double>();
        VectorX<double> reducedSolution;
        schurMatrix->debugDump(true, gradient, nullptr, reducedMatrix, &reducedSolution);
        return true;
    }

    int kind() override { return 1; }

    void beginBlock(const typename Problem::BlockResiduals& residuals) override {
        // Keeps the pointer to the residual values, which must stay valid until the block's last
        // addJacobian has read them.
        blockResiduals = residuals;
        blockColumns.clear();
        maxWidth = 0;
        // -1 marks that no Jacobian has been seen yet.
        minWidth = -1;
    }

    // Copies the Jacobian next to the block's earlier ones and adds its −Jᵀr.
    void addJacobian(const typename Problem::JacobianBlock& block) override {
        const int rows = static_cast<int>(block.rows);
        const int width = static_cast<int>(block.cols);
        const int offset = block.tangentOffset;
        util::check(rows == blockResiduals.count && offset >= 0 && offset + width <= rhs.size(),
                    util::kCheckReportedBlockPlacement);
        maxWidth = std::max(maxWidth, width);
        if (minWidth == -1 || width < minWidth)
            minWidth = width;
        // Each Jacobian starts where the previous one ended: widths 6, 3 and 3 give columns 0, 6
        // and 9, with maxWidth 6 and minWidth 3.
        const int column =
            blockColumns.empty() ? 0 : blockColumns.back().column + blockColumns.back().width;
        blockColumns.push_back({offset, width, column});
        // The resize has to be conservative, because the block's earlier Jacobians already sit in
        // this buffer. Taking the maximum per dimension keeps it from shrinking.
        if (blockJacobian.rows() < rows || blockJacobian.cols() < column + width) {
            blockJacobian.conservativeResize(
                std::max<Eigen::Index>(blockJacobian.rows(), rows),
                std::max<Eigen::Index>(blockJacobian.cols(), column + width));
        }
        if (rows == 2 && width == 3) {
            // The reprojection blocks' shape, with fixed sizes.
            using Block = Eigen::Matrix<T, 2, 3, Eigen::RowMajor>;
            const Eigen::Map<const Block> values(block.values);
            blockJacobian.template block<2, 3>(0, column) = values;
            rhs.template segment<3>(offset).noalias() -=
                values.transpose() *
                Eigen::Map<const Eigen::Matrix<T, 2, 1>>(blockResiduals.values);
            return;
        }
        auto jacobian = blockJacobian.block(0, column, rows, width);
        jacobian = Eigen::Map<const RowMajor>(block.values, rows, width);
        const Eigen::Map<const VectorX<T>> residuals(blockResiduals.values, rows);
        // For small shapes the coefficient-wise product avoids the overhead of Eigen's general
        // matrix-vector kernel; both branches compute the same quantity up to rounding.
        if (rows <= 32 && width <= 9)
            rhs.segment(offset, width).noalias() -= jacobian.transpose().lazyProduct(residuals);
        else
            rhs.segment(offset, width).noalias() -= jacobian.transpose() * residuals;
    }

    // The row count is passed separately because the buffer may be taller and wider than this
    // block, with stale values beyond it.
    void endBlock() override {
        schurMatrix->addResidualBlock(blockJacobian, static_cast<int>(blockResiduals.count),
                                      blockColumns, maxWidth, minWidth);
    }

    // The reprojection shapes (2 or 3 residuals, every variable three tangent
    // components wide) go to the Schur matrix straight from the reported
    // row-major Jacobians; other blocks take beginBlock, addJacobian and
    // endBlock.
    void addResidualBlock(const typename Problem::BlockResiduals& residuals,
                          const typename Problem::JacobianBlock* jacobians, int count) override {
        const int rows = static_cast<int>(residuals.count);
        // Two residuals over three variables of width 3 qualify; widths 3 and 6, or nine
        // variables, take the general path.
        bool threeWide = count > 0 && count <= kMaxThreeWide && (rows == 2 || rows == 3);
        for (int k = 0; threeWide && k < count; ++k)
            threeWide = jacobians[k].rows == rows && jacobians[k].cols == 3;
        if (!threeWide) {
            Problem::ResidualBlockCallback::addResidualBlock(residuals, jacobians, count);
            return;
        }
        if (rows == 2)
            addThreeWide<2>(residuals.values, jacobians, count);
        else
            addThreeWide<3>(residuals.values, jacobians, count);
    }

    // Only blocks with i >= j are added; the upper one of a pair is dropped.
    void addHessianBlock(std::int32_t i, std::int32_t j,
                         const typename Problem::DenseBlock& block) override {
        const std::size_t size = static_cast<std::size_t>(block.rows * block.cols);
        if (productScratch.size() < size)
            productScratch.resize(size);
        // The copy turns the reported row-major values into the column-major layout of the view
        // handed on. The view points into this scratch buffer, which the next call overwrites.
        Eigen::Map<MatrixX<T>> product(productScratch.data(), block.rows, block.cols);
        product = Eigen::Map<const RowMajor>(block.values, block.rows, block.cols);
        if (i >= j)
            schurMatrix->addBlock(i, j, ConstBlockView<T>(product.data(), block.rows, block.cols));
    }

    void addGradientBlock(std::int32_t i, const typename Problem::DenseSegment& segment) override {
        util::check(i >= 0 && i + segment.size <= rhs.size(), util::kCheckReportedBlockPlacement);
        // Added with a plus, unlike −Jᵀr elsewhere, so the segment must already carry the sign of
        // the right-hand side.
        rhs.segment(i, segment.size) += Eigen::Map<const VectorX<T>>(segment.values, segment.size);
    }

private:
    // Bounds the fixed arrays in addThreeWide; addResidualBlock checks the count against it before
    // calling.
    static constexpr int kMaxThreeWide = 8;

    // −Jᵀr of each variable, then the products.
    template <int Rows>
    void addThreeWide(const T* residuals, const typename Problem::JacobianBlock* jacobians,
                      int count) {
        using Jacobian = Eigen::Map<const Eigen::Matrix<T, Rows, 3, Eigen::RowMajor>>;
        const Eigen::Map<const Eigen::Matrix<T, Rows, 1>> r(residuals);
        // Left uninitialised: only the first count entries are filled, and count is passed along
        // with them.
        std::array<const T*, kMaxThreeWide> values;
        std::array<int, kMaxThreeWide> offsets;
        for (int k = 0; k < count; ++k) {
            const int offset = jacobians[k].tangentOffset;
            util::check(offset >= 0 && offset + 3 <= rhs.size(),
                        util::kCheckReportedBlockPlacement);
            values[std::size_t(k)] = jacobians[k].values;
            offsets[std::size_t(k)] = offset;
            rhs.template segment<3>(offset).noalias() -=
                Jacobian(jacobians[k].values).transpose() * r;
        }
        // Passes the problem's own row-major Jacobian pointers without copying them into
        // blockJacobian.
        schurMatrix->addThreeWideBlock(Rows, values.data(), offsets.data(), count);
    }

    typename Problem::BlockResiduals blockResiduals{nullptr, 0, -1};
    int maxWidth = 0;
    int minWidth = -1;
    std::vector<BlockColumn> blockColumns;
    // The current block's Jacobians side by side; only grows.
    MatrixX<T> blockJacobian;
    std::vector<T> productScratch;
    // Its precision is chosen separately from T, through the useFloat flag or by the caller who
    // supplies the matrix.
    std::unique_ptr<SchurMatrix> schurMatrix;
    // Covers every tangent scalar of the problem, the eliminated ones included, not just the
    // reduced system.
    VectorX<T> rhs;
};

}  // namespace

template <class T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(bool useFloat) {
    return std::make_unique<OptimizerSchurRCS<T>>(createSchurMatrix(useFloat));
}

// Takes ownership of the given matrix, which this problem then configures at each linearisation.
template <class T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(
    std::unique_ptr<SchurMatrix> schurMatrix) {
    return std::make_unique<OptimizerSchurRCS<T>>(std::move(schurMatrix));
}

template std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(bool);
template std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(bool);
template std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(
    std::unique_ptr<SchurMatrix>);
template std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(
    std::unique_ptr<SchurMatrix>);

}  // namespace aft
