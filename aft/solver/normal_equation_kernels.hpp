#ifndef TAVIREL_AFT_SOLVER_NORMAL_EQUATION_KERNELS_HPP
#define TAVIREL_AFT_SOLVER_NORMAL_EQUATION_KERNELS_HPP

// The Gauss–Newton blocks JᵢᵀJⱼ of one residual block. The Jacobians of the
// block's variables lie side by side in one column-major matrix; for every pair
// of variables with tangent offsets i >= j (diagonal included) the product is
// handed to a sink as (i, j, block), in the order: each variable p in arrival
// order, then each q in arrival order with offset(p) >= offset(q). The residual
// shapes of the system's block kinds have kernels whose matrices have a fixed
// size or capacity, so assembly allocates nothing; every other shape takes the
// generic kernel. All kernels compute the same blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "aft/solver/matrix_types.hpp"

namespace aft {

// One variable's Jacobian inside the block Jacobian.
struct BlockColumn {
    std::int32_t tangentOffset;  // first tangent index of the variable
    std::int32_t width;          // its tangent size
    std::int32_t column;         // first column of its Jacobian in the block Jacobian
};

// The blocks JᵢᵀJⱼ of a residual block of Rows residuals whose `count`
// variables all have three tangent components, from their row-major Rows × 3
// Jacobians (variable k at tangent offset offsets[k]), in the kernels' order
// and with their arithmetic; each goes to sink(i, j, 3 × 3 product).
template <int Rows, class T, class Sink>
void accumulateThreeWide(const T* const* jacobians, const int* offsets, int count, Sink&& sink) {
    using Jacobian = Eigen::Map<const Eigen::Matrix<T, Rows, 3, Eigen::RowMajor>>;
    // Each Jacobian transposed and padded to four rows, so that a column of a
    // product is one vector expression: Σᵣ Jₚ(r, :)ᵀ·J_q(r, j), r ascending.
    constexpr int kMaxVariables = 8;
    using Padded = Eigen::Matrix<T, 4, Rows>;
    if (count > kMaxVariables) {
        for (int p = 0; p < count; ++p) {
            const Jacobian left(jacobians[p]);
            for (int q = 0; q < count; ++q) {
                if (offsets[p] < offsets[q])
                    continue;
                Eigen::Matrix<T, 3, 3> product;
                product.noalias() = left.transpose().lazyProduct(Jacobian(jacobians[q]));
                sink(offsets[p], offsets[q], product);
            }
        }
        return;
    }
    std::array<Padded, kMaxVariables> transposed;
    for (int p = 0; p < count; ++p) {
        transposed[std::size_t(p)].template topRows<3>() = Jacobian(jacobians[p]).transpose();
        transposed[std::size_t(p)].row(3).setZero();
    }
    for (int p = 0; p < count; ++p) {
        for (int q = 0; q < count; ++q) {
            if (offsets[p] < offsets[q])
                continue;
            Eigen::Matrix<T, 4, 3> padded;
            padded.noalias() = transposed[std::size_t(p)].lazyProduct(Jacobian(jacobians[q]));
            const Eigen::Matrix<T, 3, 3> product = padded.template topRows<3>();
            sink(offsets[p], offsets[q], product);
        }
    }
}

template <class T>
class NormalEquationKernels {
public:
    // Picks the kernel for `rows` residuals and the widths of `columns`.
    // Nothing is added when no Jacobian was reported.
    template <class Sink>
    void accumulate(const MatrixX<T>& jacobian, int rows, const std::vector<BlockColumn>& columns,
                    int maxWidth, int minWidth, Sink&& sink) {
        const int common = maxWidth == minWidth ? maxWidth : -1;
        constexpr int D = Eigen::Dynamic;
        if (rows == 1 && maxWidth <= 9)
            accumulateFixed<1, D, 9>(jacobian, columns, sink);
        else if (rows == 2 && common == 3)
            accumulateFixed<2, 3, 3>(jacobian, columns, sink);
        else if (rows == 3 && common == 3)
            accumulateFixed<3, 3, 3>(jacobian, columns, sink);
        else if (rows == 6 && common == 3)
            accumulateFixed<6, 3, 3>(jacobian, columns, sink);
        else if (rows == 9 && common == 9)
            accumulateFixed<9, 9, 9>(jacobian, columns, sink);
        else if (rows == 15 && maxWidth <= 9)
            accumulateFixed<15, D, 9>(jacobian, columns, sink);
        else if (rows == 26 && maxWidth <= 9)
            accumulateFixed<26, D, 9>(jacobian, columns, sink);
        else if (maxWidth != 0)
            accumulateGeneric(jacobian, rows, columns, sink);
    }

    // The model of all kernels, for any shape.
    template <class Sink>
    void accumulateGeneric(const MatrixX<T>& jacobian, int rows,
                           const std::vector<BlockColumn>& columns, Sink&& sink) {
        for (const BlockColumn& p : columns) {
            const auto left = jacobian.block(0, p.column, rows, p.width);
            for (const BlockColumn& q : columns) {
                if (p.tangentOffset < q.tangentOffset)
                    continue;
                const auto right = jacobian.block(0, q.column, rows, q.width);
                const std::size_t size = static_cast<std::size_t>(p.width) * q.width;
                if (productScratch.size() < size)
                    productScratch.resize(size);
                Eigen::Map<MatrixX<T>> product(productScratch.data(), p.width, q.width);
                product.noalias() = left.transpose() * right;
                sink(p.tangentOffset, q.tangentOffset,
                     ConstBlockView<T>(product.data(), p.width, q.width));
            }
        }
    }

    // Rows residuals; Width columns per variable (Dynamic: up to MaxWidth).
    template <int Rows, int Width, int MaxWidth, class Sink>
    static void accumulateFixed(const MatrixX<T>& jacobian, const std::vector<BlockColumn>& columns,
                                Sink&& sink) {
        using Product = Eigen::Matrix<T, Width, Width, Eigen::ColMajor, MaxWidth, MaxWidth>;
        for (const BlockColumn& p : columns) {
            const auto left = jacobian.template block<Rows, Width>(0, p.column, Rows, p.width);
            for (const BlockColumn& q : columns) {
                if (p.tangentOffset < q.tangentOffset)
                    continue;
                const auto right = jacobian.template block<Rows, Width>(0, q.column, Rows, q.width);
                Product product;
                product.noalias() = left.transpose().lazyProduct(right);
                sink(p.tangentOffset, q.tangentOffset,
                     ConstBlockView<T>(product.data(), product.rows(), product.cols()));
            }
        }
    }

private:
    std::vector<T> productScratch;
};

}  // namespace aft

#endif
