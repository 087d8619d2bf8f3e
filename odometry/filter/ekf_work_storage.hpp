#ifndef TAVIREL_ODOMETRY_FILTER_EKF_WORK_STORAGE_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_WORK_STORAGE_HPP

// Work storage of the filter's updates: views into buffers that only ever
// grow, products in panels that Eigen packs on the stack, and the
// factorisation of an innovation covariance. Internal to the filter library.

#include <algorithm>
#include <array>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace odometry {
namespace ekf_detail {

using Index = Eigen::Index;

// Innovation covariances up to this many rows are factorised in storage that
// never reallocates; larger ones use a dynamic factorisation.
constexpr int kInlineRows = 128;
// Initial row capacity of the update work matrices (they only ever grow).
constexpr int kInitialRows = 32;
// Widest inertial part (POS .. SFT with BAT): bound of the auxiliary
// Jacobians, which end at an inertial column.
constexpr int kMaxInertialSize = 20;

// Auxiliary-update Jacobians: at most 3 rows ending within the inertial part,
// in storage of fixed capacity.
using AuxiliaryJacobian =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, kMaxInertialSize>;

// Grows `buffer` to at least rows × cols (never shrinks) and returns the
// top-left rows × cols view, so that updates of changing sizes reuse memory.
inline Eigen::Block<Eigen::MatrixXd> workView(Eigen::MatrixXd& buffer, Index rows, Index cols) {
    if (buffer.rows() < rows || buffer.cols() < cols) {
        buffer.resize(std::max(rows, buffer.rows()), std::max(cols, buffer.cols()));
    }
    return buffer.topLeftCorner(rows, cols);
}

inline Eigen::VectorBlock<Eigen::VectorXd> workView(Eigen::VectorXd& buffer, Index size) {
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.head(size);
}

// Even split of `size` into pieces of at most `limit`.
inline Index panelSize(Index size, Index limit) {
    const Index pieces = std::max<Index>(1, (size + limit - 1) / limit);
    return (size + pieces - 1) / pieces;
}

// dst += lhs · rhs (dst -= lhs · rhs with `subtract`), in panels small enough
// for Eigen to pack its operands on the stack: one product at the full state
// size would take its packing buffers from the heap.
template <class Dst, class Lhs, class Rhs>
void addProduct(Dst dst, const Lhs& lhs, const Rhs& rhs, bool subtract = false) {
    constexpr Index kPanelBytes = 112 * 1024;
    const Index depth = std::max<Index>(lhs.cols(), 1);
    const Index limit =
        std::max<Index>(8, kPanelBytes / (static_cast<Index>(sizeof(double)) * depth));
    const Index width = panelSize(dst.cols(), limit);
    const Index height = panelSize(dst.rows(), limit);
    for (Index j = 0; j < dst.cols(); j += width) {
        const Index w = std::min(width, dst.cols() - j);
        for (Index i = 0; i < dst.rows(); i += height) {
            const Index h = std::min(height, dst.rows() - i);
            if (subtract) {
                dst.block(i, j, h, w).noalias() -= lhs.middleRows(i, h) * rhs.middleCols(j, w);
            } else {
                dst.block(i, j, h, w).noalias() += lhs.middleRows(i, h) * rhs.middleCols(j, w);
            }
        }
    }
}

// a(i, j) = a(j, i) above the diagonal of a square matrix, tile by tile so that
// both the rows read and the columns written stay in cache (a plain transposed
// copy reads one cache line per entry).
inline void mirrorLowerTriangle(Eigen::Block<Eigen::MatrixXd> a) {
    constexpr Index kTile = 8;
    const Index n = a.rows();
    const Index stride = a.outerStride();
    double* data = a.data();
    for (Index j0 = 0; j0 < n; j0 += kTile) {
        const Index j1 = std::min(n, j0 + kTile);
        for (Index i0 = 0; i0 <= j0; i0 += kTile) {
            for (Index j = j0; j < j1; ++j) {
                const Index i1 = std::min(j, i0 + kTile);
                for (Index i = i0; i < i1; ++i)
                    data[i + j * stride] = data[j + i * stride];
            }
        }
    }
}

// LDLᵀ factorisation (with pivoting) of the innovation covariance.
class InnovationFactorization {
public:
    template <class Derived>
    void compute(const Eigen::MatrixBase<Derived>& s) {
        rows = s.rows();
        if (rows <= kInlineRows) {
            small.compute(s);
        } else {
            large.compute(s);
        }
    }

    // dst = S⁻¹ rhs.
    template <class Rhs, class Dst>
    void solve(const Rhs& rhs, Dst&& dst) const {
        if (rows <= kInlineRows) {
            dst = small.solve(rhs);
        } else {
            dst = large.solve(rhs);
        }
    }

    // Every pivot of D is positive: S = Πᵀ L D Lᵀ Π is positive definite and
    // whiten applies.
    bool isPositiveDefinite() const {
        return rows <= kInlineRows ? positivePivots(small) : positivePivots(large);
    }

    // v ← D^(-1/2) L⁻¹ Π v in place, so that S⁻¹ = Wᵀ W for the whitening W
    // (requires isPositiveDefinite).
    template <class Dst>
    void whiten(Dst&& v) const {
        if (rows <= kInlineRows) {
            whitenWith(small, v);
        } else {
            whitenWith(large, v);
        }
    }

private:
    template <class Ldlt>
    static bool positivePivots(const Ldlt& ldlt) {
        return ldlt.rows() == 0 || ldlt.vectorD().minCoeff() > 0.0;
    }

    template <class Ldlt, class Dst>
    static void whitenWith(const Ldlt& ldlt, Dst& v) {
        // Π v, the row swaps applied down each column in turn rather than
        // row by row across all columns.
        const auto& transpositions = ldlt.transpositionsP();
        if (transpositions.size() > kInlineRows) {
            v = transpositions * v;
        } else {
            std::array<std::pair<Index, Index>, kInlineRows> swaps;
            std::size_t count = 0;
            for (Index k = 0; k < transpositions.size(); ++k) {
                if (transpositions.coeff(k) != k)
                    swaps[count++] = {k, transpositions.coeff(k)};
            }
            for (Index j = 0; j < v.cols(); ++j) {
                for (std::size_t s = 0; s < count; ++s)
                    std::swap(v.coeffRef(swaps[s].first, j), v.coeffRef(swaps[s].second, j));
            }
        }
        ldlt.matrixL().solveInPlace(v);
        // The row scales are taken once: as a diagonal expression they would
        // cost a square root and a quotient for every entry of v.
        if (ldlt.rows() <= kInlineRows) {
            const InlineVector scale = ldlt.vectorD().cwiseSqrt().cwiseInverse();
            v = scale.asDiagonal() * v;
        } else {
            const Eigen::VectorXd scale = ldlt.vectorD().cwiseSqrt().cwiseInverse();
            v = scale.asDiagonal() * v;
        }
    }

    using InlineMatrix =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kInlineRows, kInlineRows>;
    using InlineVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kInlineRows, 1>;
    Index rows = 0;
    Eigen::LDLT<InlineMatrix> small;
    Eigen::LDLT<Eigen::MatrixXd> large;
};

}  // namespace ekf_detail
}  // namespace odometry

#endif
