#include "aft/solver/schur_matrix.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "aft/solver/schur_cross_terms.hpp"
#include "aft/solver/schur_matrix_base.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

// The Schur matrix with a dense reduced system. The blocks W between
// eliminated and reduced variables are block-sparse for map points and a dense
// strip for the coupled group, of which only the columns it touches (the poses
// with inertial factors) take part in the elimination.
template <class T>
class DenseSchurMatrix : public SchurMatrixBase<T, DenseSchurMatrix<T>> {
    using Base = SchurMatrixBase<T, DenseSchurMatrix<T>>;
    using BlockRef = typename Base::BlockRef;
    using BlockSolver = typename Base::BlockSolver;
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    friend Base;

    // A block of W in a row, or a run of them.
    struct RowBlock {
        int col;     // first reduced scalar
        int width;   // columns
        int column;  // first column in the gathered or solved scratch
        const T* data;
    };

    void resizeStructure() {
        coupledCross.resize(this->numCoupled, this->numReduced);
        coupledRhs.resize(this->numCoupled);
        eliminatedWork.resize(this->numEliminated());
        const int firstPointRow = this->numReduced + this->numCoupled;
        crossTerms.configure(firstPointRow, this->numScalars - firstPointRow);
    }

    void resetAccumulation() {
        crossTerms.reset();
        coupledCross.setZero();
        coupledColumnUsed.assign(static_cast<std::size_t>(this->numReduced), 0);
    }

    // Routes one lower block: off-diagonal reduced blocks to the reduced
    // matrix, eliminated-by-reduced blocks to W, diagonal and coupled blocks
    // to the store. Blocks that do not fit the structure are refused, since
    // adding them would write outside the accumulation.
    template <class S>
    void addBlockImpl(int row, int col, const ConstBlockView<S>& block) {
        if (row < col)
            return;
        const int rows = static_cast<int>(block.rows());
        const int cols = static_cast<int>(block.cols());
        const int nR = this->numReduced;
        const int coupledEnd = nR + this->numCoupled;
        util::check(col >= 0 && row + rows <= this->numScalars, util::kCheckSchurBlockPlacement);
        if (row != col && row < nR) {
            util::check(row + rows <= nR && col + cols <= nR, util::kCheckSchurBlockPlacement);
            if (rows == 3 && cols == 3)
                this->reducedBlocks.template block<3, 3>(row, col) +=
                    Eigen::Map<const Eigen::Matrix<S, 3, 3>>(block.data()).template cast<T>();
            else
                this->reducedBlocks.block(row, col, rows, cols) += block.template cast<T>();
        } else if (row != col && col < nR) {
            util::check(col + cols <= nR, util::kCheckSchurBlockPlacement);
            if (row < coupledEnd) {
                util::check(row + rows <= coupledEnd, util::kCheckSchurBlockPlacement);
                coupledCross.block(row - nR, col, rows, cols) += block.template cast<T>();
                std::fill(coupledColumnUsed.begin() + col, coupledColumnUsed.begin() + col + cols,
                          1);
            } else {
                crossTerms.add(row, col, block);
            }
        } else {
            // Diagonal blocks, and blocks between eliminated variables, which
            // only the coupled group may have.
            util::check(row == col || row < coupledEnd, util::kCheckSchurEliminatedCoupling);
            if (row < nR || row >= coupledEnd)
                util::check(rows == cols && (row >= nR || row + rows <= nR),
                            util::kCheckSchurBlockPlacement);
            this->store.add(row, col, block);
        }
    }

    // JᵢᵀJⱼ of a block of Rows residuals over variables of three tangent
    // components each (the reprojection kinds), in the order and with the
    // arithmetic of the fixed-size kernels.
    template <int Rows>
    void accumulateThreeWide(const MatrixX<T>& jacobian, const std::vector<BlockColumn>& columns) {
        using Jacobian = Eigen::Map<const Eigen::Matrix<T, Rows, 3>, 0, Eigen::OuterStride<>>;
        const Eigen::OuterStride<> stride(jacobian.rows());
        for (const BlockColumn& p : columns) {
            const Jacobian left(jacobian.data() + std::ptrdiff_t(p.column) * jacobian.rows(), Rows,
                                3, stride);
            for (const BlockColumn& q : columns) {
                if (p.tangentOffset < q.tangentOffset)
                    continue;
                const Jacobian right(jacobian.data() + std::ptrdiff_t(q.column) * jacobian.rows(),
                                     Rows, 3, stride);
                Matrix3 product;
                product.noalias() = left.transpose().lazyProduct(right);
                addThree(p.tangentOffset, q.tangentOffset, product);
            }
        }
    }

    // One 3 x 3 block, routed as addBlockImpl routes it. The usual
    // destinations (diagonal blocks, the reduced matrix, W) are added to
    // directly; anything else takes addBlockImpl, which also refuses
    // misplaced blocks.
    void addThree(int row, int col, const Matrix3& product) {
        const int nR = this->numReduced;
        const int n = this->numScalars;
        if (row == col) {
            if (row + 3 <= n && !this->store.inCoupledRange(row) && (row >= nR || row + 3 <= nR)) {
                this->store.smallBlocks.addThree(row, product);
                return;
            }
        } else if (row > col && col >= 0) {
            if (row < nR) {
                if (row + 3 <= nR) {
                    this->reducedBlocks.template block<3, 3>(row, col) += product;
                    return;
                }
            } else if (row >= nR + this->numCoupled && col + 3 <= nR && row + 3 <= n) {
                crossTerms.addThree(row, col, product);
                return;
            }
        }
        addBlockImpl(row, col, ConstBlockView<T>(product.data(), 3, 3));
    }

    bool eliminate(T damping, MatrixX<T>& S, VectorX<T>& b, const VectorX<T>& e) {
        const T factor = T(1) + damping;
        pointInverses.clear();
        const bool ok =
            this->store.forEachBlock([&](int key, const BlockRef& block, BlockSolver& solver) {
                const int n = static_cast<int>(block.rows());
                if (key < this->numReduced) {
                    // Added, not assigned: eliminated variables visited earlier
                    // have already subtracted their terms from this block.
                    auto target = S.block(key, key, n, n);
                    if (n <= 3) {
                        typename Base::Store::SmallBlock damped = block;
                        damped.diagonal() *= factor;
                        target += damped;
                    } else {
                        blockScratch = block;
                        blockScratch.diagonal() *= factor;
                        target += blockScratch;
                    }
                    return true;
                }
                if (!solver.compute(block, damping))
                    return false;
                if (this->numCoupled > 0 && key == this->numReduced)
                    eliminateCoupled(solver, S, b, e);
                else
                    eliminateVariable(key, n, solver, S, b, e);
                return true;
            });
        if (!ok)
            return false;
        eliminatedWork = e;
        return true;
    }

    // S -= W_cᵀ C_c⁻¹ W_c and b -= W_cᵀ C_c⁻¹ e_c for the coupled group, on
    // the reduced columns that W_c touches (the poses with inertial factors).
    void eliminateCoupled(BlockSolver& solver, MatrixX<T>& S, VectorX<T>& b, const VectorX<T>& e) {
        coupledColumns.clear();
        for (int j = 0; j < this->numReduced; ++j) {
            if (coupledColumnUsed[static_cast<std::size_t>(j)])
                coupledColumns.push_back(j);
        }
        const int k = static_cast<int>(coupledColumns.size());
        coupledRhs = e.head(this->numCoupled);
        solver.solveInPlace(coupledRhs);
        if (k == 0)
            return;
        gatheredCross.resize(this->numCoupled, k);
        for (int c = 0; c < k; ++c)
            gatheredCross.col(c) = coupledCross.col(coupledColumns[static_cast<std::size_t>(c)]);
        solvedCoupled = gatheredCross;
        solver.solveInPlace(solvedCoupled);
        coupledProduct.resize(k, k);
        coupledProduct.template triangularView<Eigen::Lower>() =
            gatheredCross.transpose() * solvedCoupled;
        for (int c = 0; c < k; ++c) {
            const int column = coupledColumns[static_cast<std::size_t>(c)];
            for (int r = c; r < k; ++r)
                S(coupledColumns[static_cast<std::size_t>(r)], column) -= coupledProduct(r, c);
        }
        for (int c = 0; c < k; ++c)
            b[coupledColumns[static_cast<std::size_t>(c)]] -= gatheredCross.col(c).dot(coupledRhs);
    }

    // Eliminates the variable at `key` (n scalars, factorised in `solver`):
    // S(ci, cj) -= W_iᵀ C⁻¹ W_j for its blocks with ci >= cj, b(ci) -= W_iᵀ C⁻¹ e.
    void eliminateVariable(int key, int n, BlockSolver& solver, MatrixX<T>& S, VectorX<T>& b,
                           const VectorX<T>& e) {
        rowBlocks.clear();
        int totalCols = 0;
        crossTerms.forEachInRow(key, [&](int col, const typename SchurCrossTerms<T>::BlockMap& w) {
            const int width = static_cast<int>(w.cols());
            rowBlocks.push_back({col, width, totalCols, w.data()});
            totalCols += width;
        });
        const Matrix3* inverse = solver.inverseOfThree();
        if (inverse) {
            pointInverses.push_back(*inverse);
            eliminatePoint(key, totalCols, *inverse, S, b, e);
        } else {
            eliminateGeneric(key, n, totalCols, solver, S, b, e);
        }
    }

    // The map-point case, a 3 x 3 block. Its blocks of W are gathered side by
    // side in the order of their reduced columns, as Wᵀ (K x 3) and C⁻¹W
    // (3 x K), and blocks that follow one another in S (the position and
    // orientation of a pose, then the next key frame's) merge into runs of
    // rows of S that are updated as one segment.
    void eliminatePoint(int key, int totalCols, const Matrix3& inverse, MatrixX<T>& S,
                        VectorX<T>& b, const VectorX<T>& e) {
        const auto byColumn = [](const RowBlock& x, const RowBlock& y) { return x.col < y.col; };
        // Observations usually arrive in key-frame order.
        if (!std::is_sorted(rowBlocks.begin(), rowBlocks.end(), byColumn))
            std::sort(rowBlocks.begin(), rowBlocks.end(), byColumn);
        const std::size_t K = static_cast<std::size_t>(totalCols);
        if (gatheredScratch.size() < 6 * K)
            gatheredScratch.resize(12 * K);
        Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, 3>> transposed(gatheredScratch.data(),
                                                                   totalCols, 3);
        Eigen::Map<Eigen::Matrix<T, 3, Eigen::Dynamic>> solved(gatheredScratch.data() + 3 * K, 3,
                                                               totalCols);
        runs.clear();
        int column = 0;
        for (const RowBlock& w : rowBlocks) {
            if (w.width == 3) {
                const Eigen::Map<const Matrix3> Wj(w.data);
                transposed.template middleRows<3>(column) = Wj.transpose();
                solved.template middleCols<3>(column).noalias() = inverse.lazyProduct(Wj);
            } else {
                const Eigen::Map<const Eigen::Matrix<T, 3, Eigen::Dynamic>> Wj(w.data, 3, w.width);
                transposed.middleRows(column, w.width) = Wj.transpose();
                solved.middleCols(column, w.width).noalias() = inverse.lazyProduct(Wj);
            }
            if (!runs.empty() && runs.back().col + runs.back().width == w.col)
                runs.back().width += w.width;
            else
                runs.push_back({w.col, w.width, column, nullptr});
            column += w.width;
        }
        const Eigen::Matrix<T, 3, 1> solvedRhs =
            inverse * e.template segment<3>(key - this->numReduced);
        for (const RowBlock& ri : runs)
            b.segment(ri.col, ri.width).noalias() -=
                transposed.middleRows(ri.column, ri.width).lazyProduct(solvedRhs);
        // Column by column of S, on and below the diagonal: the rest of the
        // column's own run, then every later run whole. A pose's six scalars and
        // those of the next key frames follow one another, so the segments are
        // long and vectorise in either precision.
        const Eigen::Index stride = S.outerStride();
        for (std::size_t j = 0; j < runs.size(); ++j) {
            const RowBlock& rj = runs[j];
            // Four columns at a time share the loads of Wᵀ. Their segments
            // start at the first column's diagonal, so the strip also writes a
            // few entries above the diagonal, which the mirror overwrites.
            int c = 0;
            for (; c + 4 <= rj.width; c += 4) {
                const int g = rj.column + c;
                const T* m = solved.data() + 3 * std::ptrdiff_t(g);
                T* target = &S.coeffRef(0, rj.col + c);
                subtractFourColumnProducts(target + rj.col + c, stride, transposed, g, rj.width - c,
                                           m);
                for (std::size_t i = j + 1; i < runs.size(); ++i)
                    subtractFourColumnProducts(target + runs[i].col, stride, transposed,
                                               runs[i].column, runs[i].width, m);
            }
            for (; c < rj.width; ++c) {
                const int g = rj.column + c;
                const Eigen::Matrix<T, 3, 1> m = solved.col(g);
                T* target = &S.coeffRef(0, rj.col + c);
                subtractColumnProduct(target + rj.col + c, transposed, g, rj.width - c, m);
                for (std::size_t i = j + 1; i < runs.size(); ++i)
                    subtractColumnProduct(target + runs[i].col, transposed, runs[i].column,
                                          runs[i].width, m);
            }
        }
    }

    // out[r] -= Wᵀ(first + r, :) · m for r < length, four rows at a time.
    template <class Transposed>
    static void subtractColumnProduct(T* out, const Transposed& transposed, int first, int length,
                                      const Eigen::Matrix<T, 3, 1>& m) {
        using Four = Eigen::Matrix<T, 4, 1>;
        const Eigen::Index stride = transposed.outerStride();
        const T* w0 = transposed.data() + first;
        const T* w1 = w0 + stride;
        const T* w2 = w1 + stride;
        int r = 0;
        for (; r + 4 <= length; r += 4) {
            Eigen::Map<Four>(out + r) -= m[0] * Eigen::Map<const Four>(w0 + r) +
                                         m[1] * Eigen::Map<const Four>(w1 + r) +
                                         m[2] * Eigen::Map<const Four>(w2 + r);
        }
        for (; r < length; ++r)
            out[r] -= m[0] * w0[r] + m[1] * w1[r] + m[2] * w2[r];
    }

    // out[c·stride + r] -= Wᵀ(first + r, :) · m_c for four columns c (m_c at
    // m + 3c) and r < length: the sums of subtractColumnProduct, with each
    // load of Wᵀ used four times.
    template <class Transposed>
    static void subtractFourColumnProducts(T* out, Eigen::Index stride,
                                           const Transposed& transposed, int first, int length,
                                           const T* m) {
        using Four = Eigen::Matrix<T, 4, 1>;
        const Eigen::Index wStride = transposed.outerStride();
        const T* w0 = transposed.data() + first;
        const T* w1 = w0 + wStride;
        const T* w2 = w1 + wStride;
        T* out0 = out;
        T* out1 = out0 + stride;
        T* out2 = out1 + stride;
        T* out3 = out2 + stride;
        // Local copies: the stores to S cannot then alias the factors, which
        // stay in registers.
        std::array<Four, 12> f;
        for (int k = 0; k < 12; ++k)
            f[std::size_t(k)] = Four::Constant(m[k]);
        int r = 0;
        for (; r + 4 <= length; r += 4) {
            const Four a = Eigen::Map<const Four>(w0 + r);
            const Four b = Eigen::Map<const Four>(w1 + r);
            const Four c = Eigen::Map<const Four>(w2 + r);
            Eigen::Map<Four>(out0 + r) -=
                f[0].cwiseProduct(a) + f[1].cwiseProduct(b) + f[2].cwiseProduct(c);
            Eigen::Map<Four>(out1 + r) -=
                f[3].cwiseProduct(a) + f[4].cwiseProduct(b) + f[5].cwiseProduct(c);
            Eigen::Map<Four>(out2 + r) -=
                f[6].cwiseProduct(a) + f[7].cwiseProduct(b) + f[8].cwiseProduct(c);
            Eigen::Map<Four>(out3 + r) -=
                f[9].cwiseProduct(a) + f[10].cwiseProduct(b) + f[11].cwiseProduct(c);
        }
        for (; r < length; ++r) {
            out0[r] -= m[0] * w0[r] + m[1] * w1[r] + m[2] * w2[r];
            out1[r] -= m[3] * w0[r] + m[4] * w1[r] + m[5] * w2[r];
            out2[r] -= m[6] * w0[r] + m[7] * w1[r] + m[8] * w2[r];
            out3[r] -= m[9] * w0[r] + m[10] * w1[r] + m[11] * w2[r];
        }
    }

    void eliminateGeneric(int key, int n, int totalCols, BlockSolver& solver, MatrixX<T>& S,
                          VectorX<T>& b, const VectorX<T>& e) {
        // [C⁻¹e | C⁻¹W_1 | C⁻¹W_2 ...] in one solve.
        const std::size_t needed = static_cast<std::size_t>(n) * (1 + totalCols);
        if (solvedScratch.size() < needed)
            solvedScratch.resize(2 * needed);
        Eigen::Map<MatrixX<T>> solved(solvedScratch.data(), n, 1 + totalCols);
        solved.col(0) = e.segment(key - this->numReduced, n);
        for (const RowBlock& w : rowBlocks)
            solved.middleCols(1 + w.column, w.width) =
                Eigen::Map<const MatrixX<T>>(w.data, n, w.width);
        solver.solveInPlace(solved);
        for (const RowBlock& wi : rowBlocks) {
            const Eigen::Map<const MatrixX<T>> Wi(wi.data, n, wi.width);
            b.segment(wi.col, wi.width).noalias() -= Wi.transpose() * solved.col(0);
            for (const RowBlock& wj : rowBlocks) {
                if (wi.col < wj.col)
                    continue;
                S.block(wi.col, wj.col, wi.width, wj.width).noalias() -=
                    Wi.transpose() * solved.middleCols(1 + wj.column, wj.width);
            }
        }
    }

    // xE = C⁻¹ (e - W xR) block by block; scalars without a diagonal block
    // keep e - W xR. The 3 x 3 blocks take the inverses that the elimination
    // of the same solve computed, in the same walk order.
    bool backsubstitute(T damping, const VectorX<T>& xR, VectorX<T>& xE) {
        const int nR = this->numReduced;
        std::size_t nextInverse = 0;
        crossTerms.forEach([&](int row, int col, const typename SchurCrossTerms<T>::BlockMap& w) {
            if (w.rows() == 3 && w.cols() == 3) {
                eliminatedWork.template segment<3>(row - nR).noalias() -=
                    Eigen::Map<const Matrix3>(w.data()) * xR.template segment<3>(col);
            } else {
                eliminatedWork.segment(row - nR, w.rows()).noalias() -=
                    w * xR.segment(col, w.cols());
            }
        });
        if (this->numCoupled > 0)
            eliminatedWork.head(this->numCoupled).noalias() -= coupledCross * xR;
        const bool ok =
            this->store.forEachBlock([&](int key, const BlockRef& block, BlockSolver& solver) {
                if (key < nR)
                    return true;
                const bool coupled = this->numCoupled > 0 && key == nR;
                if (!coupled && block.rows() == 3 && nextInverse < pointInverses.size()) {
                    auto x = eliminatedWork.template segment<3>(key - nR);
                    const Eigen::Matrix<T, 3, 1> column = x;
                    x.noalias() = pointInverses[nextInverse++] * column;
                    return true;
                }
                if (!solver.compute(block, damping))
                    return false;
                solver.solveInPlace(eliminatedWork.segment(key - nR, block.rows()));
                return true;
            });
        if (!ok)
            return false;
        xE = eliminatedWork;
        return true;
    }

    void exportCrossTerms(MatrixX<double>& full) const {
        const int nR = this->numReduced;
        crossTerms.forEach([&](int row, int col, const typename SchurCrossTerms<T>::BlockMap& w) {
            full.block(row, col, w.rows(), w.cols()) = w.template cast<double>();
            full.block(col, row, w.cols(), w.rows()) = w.transpose().template cast<double>();
        });
        full.block(nR, 0, this->numCoupled, nR) = coupledCross.template cast<double>();
        full.block(0, nR, nR, this->numCoupled) = coupledCross.transpose().template cast<double>();
    }

    SchurCrossTerms<T> crossTerms;
    // W of the coupled rows and the reduced columns it touches; those columns
    // of W gathered, C_c⁻¹ times them, their product, C_c⁻¹ e_c.
    MatrixX<T> coupledCross;
    std::vector<char> coupledColumnUsed;
    std::vector<int> coupledColumns;
    MatrixX<T> gatheredCross;
    MatrixX<T> solvedCoupled;
    MatrixX<T> coupledProduct;
    VectorX<T> coupledRhs;
    // Damped copy of a large reduced diagonal block.
    MatrixX<T> blockScratch;
    VectorX<T> eliminatedWork;
    std::vector<RowBlock> rowBlocks;
    // A point's blocks of W merged into runs of consecutive reduced columns.
    std::vector<RowBlock> runs;
    // The damped inverses of the 3 x 3 eliminated blocks, in walk order, from
    // the last elimination.
    std::vector<Matrix3> pointInverses;
    std::vector<T> gatheredScratch;
    std::vector<T> solvedScratch;
};

}  // namespace

std::unique_ptr<SchurMatrix> createSchurMatrix(bool useFloat) {
    if (useFloat)
        return std::make_unique<DenseSchurMatrix<float>>();
    return std::make_unique<DenseSchurMatrix<double>>();
}

}  // namespace aft
