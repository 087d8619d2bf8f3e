#ifndef TAVIREL_AFT_SOLVER_SCHUR_MATRIX_BASE_HPP
#define TAVIREL_AFT_SOLVER_SCHUR_MATRIX_BASE_HPP

// The precision-generic part of the Schur matrix: structure, damping, the
// reduced system with its factorisation, solve, marginalisation and export.
// `Derived` keeps the blocks between eliminated and reduced variables and
// provides, called statically:
//   resizeStructure(), resetAccumulation(), addBlockImpl(row, col, view),
//   eliminate(damping, S, b, e)  -- adds the damped reduced diagonal blocks to
//       S and subtracts the eliminated variables (lower triangle of S suffices),
//   backsubstitute(damping, xR, xE), exportCrossTerms(full),
//   accumulateThreeWide<Rows>(jacobian, columns)  -- the products of a block of
//       Rows residuals whose variables all have three tangent components,
//   addThree(row, col, product)  -- one 3 x 3 block, as addBlock.
// Internal to the Schur matrix.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "aft/solver/nested_block_store.hpp"
#include "aft/solver/schur_matrix.hpp"
#include "aft/solver/semidefinite_factorization.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

template <class T, class Derived>
class SchurMatrixBase : public SchurMatrix {
public:
    void setStructure(int scalars, int reduced, int coupled) override {
        util::check(
            reduced >= 0 && reduced <= scalars && coupled >= 0 && coupled <= scalars - reduced,
            util::kCheckSchurStructure);
        numScalars = scalars;
        numReduced = reduced;
        numCoupled = coupled;
        reducedBlocks.resize(reduced, reduced);
        reducedSystem.resize(reduced, reduced);
        eliminatedRhs.resize(scalars - reduced);
        reducedRhs.resize(reduced);
        store.configure(reduced, coupled);
        derived().resizeStructure();
    }

    void reset() override {
        store.reset();
        reducedBlocks.setZero();
        derived().resetAccumulation();
    }

    void addBlock(int row, int col, const ConstBlockView<float>& block) override {
        derived().addBlockImpl(row, col, block);
    }
    void addBlock(int row, int col, const ConstBlockView<double>& block) override {
        derived().addBlockImpl(row, col, block);
    }
    void addResidualBlock(const MatrixX<float>& jacobian, int rows,
                          const std::vector<BlockColumn>& columns, int maxWidth,
                          int minWidth) override {
        accumulateResidualBlock(floatKernels, jacobian, rows, columns, maxWidth, minWidth);
    }
    void addResidualBlock(const MatrixX<double>& jacobian, int rows,
                          const std::vector<BlockColumn>& columns, int maxWidth,
                          int minWidth) override {
        accumulateResidualBlock(doubleKernels, jacobian, rows, columns, maxWidth, minWidth);
    }

    void addThreeWideBlock(int rows, const float* const* jacobians, const int* offsets,
                           int count) override {
        accumulateThreeWideBlock(rows, jacobians, offsets, count);
    }
    void addThreeWideBlock(int rows, const double* const* jacobians, const int* offsets,
                           int count) override {
        accumulateThreeWideBlock(rows, jacobians, offsets, count);
    }

    void setDamping(double value) override { damping = value; }

    bool solve(VectorX<double>& x, const VectorX<float>& g) override { return solveImpl(x, g); }
    bool solve(VectorX<double>& x, const VectorX<double>& g) override { return solveImpl(x, g); }
    bool solve(VectorX<float>& x, const VectorX<float>& g) override { return solveImpl(x, g); }

    bool marginalize(const VectorX<float>& g, int keepBegin, int keepSize, MatrixX<double>& H,
                     VectorX<double>& h) override {
        return marginalizeImpl(g, keepBegin, keepSize, H, h);
    }
    bool marginalize(const VectorX<double>& g, int keepBegin, int keepSize, MatrixX<double>& H,
                     VectorX<double>& h) override {
        return marginalizeImpl(g, keepBegin, keepSize, H, h);
    }
    bool marginalize(const VectorX<float>& g, int keepBegin, int keepSize, MatrixX<float>& H,
                     VectorX<float>& h) override {
        return marginalizeImpl(g, keepBegin, keepSize, H, h);
    }

    void debugDump(bool withDamping, const VectorX<double>& g, MatrixX<double>* fullMatrix,
                   MatrixX<double>* reducedMatrix, VectorX<double>* reducedSolution) override {
        if (fullMatrix)
            exportFullMatrix(*fullMatrix);
        if (!reducedMatrix && !reducedSolution)
            return;
        const double savedDamping = damping;
        if (!withDamping)
            damping = 0;
        VectorX<double> solution(numScalars);
        solveImpl(solution, g);  // the outcome is not reported
        if (reducedMatrix)
            *reducedMatrix = reducedSystem.template cast<double>();
        if (reducedSolution)
            *reducedSolution = reducedRhs.template cast<double>();
        damping = savedDamping;
    }

protected:
    using Store = NestedBlockStore<T>;
    using BlockRef = typename Store::BlockRef;
    using BlockSolver = typename Store::Solver;

    Derived& derived() { return static_cast<Derived&>(*this); }

    int numEliminated() const { return numScalars - numReduced; }

    // The products go straight to the routing, which the fixed-size kernels
    // then see with their block sizes.
    template <class S>
    void accumulateResidualBlock(NormalEquationKernels<S>& kernels, const MatrixX<S>& jacobian,
                                 int rows, const std::vector<BlockColumn>& columns, int maxWidth,
                                 int minWidth) {
        if constexpr (std::is_same<S, T>::value) {
            // Reprojection blocks: 2 or 3 residuals over variables of three
            // tangent components each, routed without views.
            if (maxWidth == 3 && minWidth == 3) {
                if (rows == 2) {
                    derived().template accumulateThreeWide<2>(jacobian, columns);
                    return;
                }
                if (rows == 3) {
                    derived().template accumulateThreeWide<3>(jacobian, columns);
                    return;
                }
            }
        }
        kernels.accumulate(jacobian, rows, columns, maxWidth, minWidth,
                           [this](int row, int col, const ConstBlockView<S>& block) {
                               derived().addBlockImpl(row, col, block);
                           });
    }

    template <class S>
    void accumulateThreeWideBlock(int rows, const S* const* jacobians, const int* offsets,
                                  int count) {
        const auto sink = [this](int row, int col, const Eigen::Matrix<S, 3, 3>& product) {
            if constexpr (std::is_same<S, T>::value)
                derived().addThree(row, col, product);
            else
                derived().addThree(row, col, product.template cast<T>().eval());
        };
        if (rows == 2)
            accumulateThreeWide<2>(jacobians, offsets, count, sink);
        else
            accumulateThreeWide<3>(jacobians, offsets, count, sink);
    }

    // S, b and e from g: the reduced matrix with the eliminated variables
    // eliminated, damped, symmetric.
    template <class G>
    bool buildReducedSystem(const G& g) {
        reducedSystem = reducedBlocks;
        reducedRhs = g.head(numReduced).template cast<T>();
        eliminatedRhs = g.segment(numReduced, numEliminated()).template cast<T>();
        if (!derived().eliminate(T(damping), reducedSystem, reducedRhs, eliminatedRhs))
            return false;
        mirrorLowerTriangle(reducedSystem);
        return true;
    }

    // Copies the strictly lower triangle onto the upper one, tile by tile.
    static void mirrorLowerTriangle(MatrixX<T>& S) {
        constexpr int kTile = 32;
        const int n = static_cast<int>(S.rows());
        for (int j = 0; j < n; j += kTile) {
            const int w = std::min(kTile, n - j);
            for (int c = 1; c < w; ++c)
                S.col(j + c).segment(j, c) = S.row(j + c).segment(j, c).transpose();
            for (int i = j + kTile; i < n; i += kTile) {
                const int h = std::min(kTile, n - i);
                S.block(j, i, w, h) = S.block(i, j, h, w).transpose();
            }
        }
    }

    template <class X, class G>
    bool solveImpl(X& x, const G& g) {
        using XScalar = typename X::Scalar;
        util::check(g.size() == numScalars && x.size() >= numScalars, util::kCheckSchurVectorSize);
        if (!buildReducedSystem(g))
            return false;
        if (numReduced > 0) {
            if (!reducedLdlt.compute(reducedSystem))
                return false;
            reducedLdlt.solveInPlace(reducedRhs);
        }
        x.head(numReduced) = reducedRhs.template cast<XScalar>();
        if (!derived().backsubstitute(T(damping), reducedRhs, eliminatedRhs))
            return false;
        x.segment(numReduced, numEliminated()) = eliminatedRhs.template cast<XScalar>();
        const auto solution = x.head(numScalars);
        if (solution.hasNaN())
            return false;
        return numScalars == 0 || !(static_cast<double>(solution.cwiseAbs().maxCoeff()) > 1e100);
    }

    // A range that does not lie inside the reduced scalars is refused: the
    // prior could not describe the variables the caller asked for.
    template <class G, class M, class V>
    bool marginalizeImpl(const G& g, int keepBegin, int keepSize, M& H, V& h) {
        using OutScalar = typename M::Scalar;
        util::check(g.size() == numScalars, util::kCheckSchurVectorSize);
        const std::int64_t keepEnd = std::int64_t(keepBegin) + keepSize;
        if (keepBegin < 0 || keepSize < 0 || keepEnd > numReduced)
            return false;
        if (!buildReducedSystem(g))
            return false;
        const int f = static_cast<int>(keepEnd);
        const int m = numReduced - f;
        if (m < 1) {
            H = reducedSystem.block(keepBegin, keepBegin, keepSize, keepSize)
                    .template cast<OutScalar>();
            h = reducedRhs.segment(keepBegin, keepSize).template cast<OutScalar>();
            return true;
        }
        const auto s22 = reducedSystem.block(f, f, m, m);
        const auto s21 = reducedSystem.block(f, keepBegin, m, keepSize);
        if (!marginalLdlt.compute(s22))
            return false;
        // Only the kept scalars coupled with the marginalised ones change:
        // S₂₁ᵀ S₂₂⁻¹ S₂₁ on the non-zero columns of S₂₁.
        coupledKept.clear();
        for (int c = 0; c < keepSize; ++c) {
            if (!s21.col(c).isZero(0))
                coupledKept.push_back(c);
        }
        const int k = static_cast<int>(coupledKept.size());
        marginalCoupling.resize(m, k);
        for (int c = 0; c < k; ++c)
            marginalCoupling.col(c) = s21.col(coupledKept[static_cast<std::size_t>(c)]);
        marginalMatrix = reducedSystem.block(keepBegin, keepBegin, keepSize, keepSize);
        marginalGain = marginalCoupling;
        if (k > 0)
            marginalLdlt.solveInPlace(marginalGain);
        marginalUpdate.resize(k, k);
        marginalUpdate.noalias() = marginalCoupling.transpose() * marginalGain;
        for (int c = 0; c < k; ++c) {
            for (int r = 0; r < k; ++r)
                marginalMatrix(coupledKept[static_cast<std::size_t>(r)],
                               coupledKept[static_cast<std::size_t>(c)]) -= marginalUpdate(r, c);
        }
        H = marginalMatrix.template cast<OutScalar>();
        marginalSolve = reducedRhs.segment(f, m);
        marginalLdlt.solveInPlace(marginalSolve);
        marginalRhs = reducedRhs.segment(keepBegin, keepSize);
        marginalRhs.noalias() -= s21.transpose() * marginalSolve;
        h = marginalRhs.template cast<OutScalar>();
        return true;
    }

    void exportFullMatrix(MatrixX<double>& full) {
        full.setZero(numScalars, numScalars);
        full.topLeftCorner(numReduced, numReduced) =
            (reducedBlocks + reducedBlocks.transpose()).template cast<double>();
        derived().exportCrossTerms(full);
        store.forEachBlock([&](int key, const BlockRef& block, BlockSolver&) {
            full.block(key, key, block.rows(), block.cols()) = block.template cast<double>();
            return true;
        });
    }

    int numScalars = 0;
    int numReduced = 0;
    int numCoupled = 0;
    Store store;
    // Strictly-lower off-diagonal blocks of the reduced matrix R.
    MatrixX<T> reducedBlocks;
    // The damped Schur complement S of the last solve.
    MatrixX<T> reducedSystem;
    // Reduced right-hand side; after a solve the reduced solution.
    VectorX<T> reducedRhs;
    double damping = 0;
    // Eliminated right-hand side; after a solve the eliminated solution.
    VectorX<T> eliminatedRhs;
    VectorX<T> marginalSolve;
    VectorX<T> marginalRhs;
    // S₂₂⁻¹ times the non-zero columns of S₂₁ (marginalCoupling, listed in
    // coupledKept), and their product with S₂₁ᵀ.
    MatrixX<T> marginalGain;
    MatrixX<T> marginalMatrix;
    std::vector<int> coupledKept;
    MatrixX<T> marginalCoupling;
    MatrixX<T> marginalUpdate;
    SemidefiniteFactorization<T> reducedLdlt;
    SemidefiniteFactorization<T> marginalLdlt;
    NormalEquationKernels<float> floatKernels;
    NormalEquationKernels<double> doubleKernels;
};

}  // namespace aft

#endif
