#ifndef TAVIREL_ODOMETRY_FILTER_EKF_WORK_STORAGE_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_WORK_STORAGE_HPP

// Work storage of the filter's updates: views into buffers that only ever
// grow, products in panels that Eigen packs on the stack, and the
// factorisation of an innovation covariance. Internal to the filter library.

#include <algorithm>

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

// Factorisation of the innovation covariance: Cholesky (L Lᵀ) when S is
// positive definite, which is the usual case (S = H P Hᵀ + σ² I) and takes
// about half the work of the pivoted form; LDLᵀ with pivoting otherwise, so
// that semi-definite and indefinite matrices are still solved.
class InnovationFactorization {
public:
    template <class Derived>
    void compute(const Eigen::MatrixBase<Derived>& s) {
        rows = s.rows();
        if (rows <= kInlineRows) {
            cholesky = factorize(s, smallCholesky, small);
        } else {
            cholesky = factorize(s, largeCholesky, large);
        }
    }

    // dst = S⁻¹ rhs.
    template <class Rhs, class Dst>
    void solve(const Rhs& rhs, Dst&& dst) const {
        if (rows <= kInlineRows) {
            solveWith(smallCholesky, small, rhs, dst);
        } else {
            solveWith(largeCholesky, large, rhs, dst);
        }
    }

    // S is positive definite (Cholesky succeeded, or every pivot of D is
    // positive) and whiten applies.
    bool isPositiveDefinite() const {
        if (cholesky)
            return true;
        return rows <= kInlineRows ? positivePivots(small) : positivePivots(large);
    }

    // v ← W v in place for a whitening W with S⁻¹ = Wᵀ W: L⁻¹ v after
    // Cholesky, D^(-1/2) L⁻¹ Π v after LDLᵀ (requires isPositiveDefinite).
    template <class Dst>
    void whiten(Dst&& v) const {
        if (rows <= kInlineRows) {
            whitenWith(smallCholesky, small, v);
        } else {
            whitenWith(largeCholesky, large, v);
        }
    }

private:
    // Cholesky first; a failed one (or one with a pivot that is not a
    // positive number) hands over to the pivoted form.
    template <class Derived, class Llt, class Ldlt>
    static bool factorize(const Eigen::MatrixBase<Derived>& s, Llt& llt, Ldlt& ldlt) {
        llt.compute(s);
        if (llt.info() == Eigen::Success && (llt.matrixLLT().diagonal().array() > 0.0).all())
            return true;
        ldlt.compute(s);
        return false;
    }

    template <class Llt, class Ldlt, class Rhs, class Dst>
    void solveWith(const Llt& llt, const Ldlt& ldlt, const Rhs& rhs, Dst& dst) const {
        if (cholesky) {
            dst = llt.solve(rhs);
        } else {
            dst = ldlt.solve(rhs);
        }
    }

    template <class Ldlt>
    static bool positivePivots(const Ldlt& ldlt) {
        return ldlt.rows() == 0 || ldlt.vectorD().minCoeff() > 0.0;
    }

    template <class Llt, class Ldlt, class Dst>
    void whitenWith(const Llt& llt, const Ldlt& ldlt, Dst& v) const {
        if (cholesky) {
            llt.matrixL().solveInPlace(v);
            return;
        }
        v = ldlt.transpositionsP() * v;
        ldlt.matrixL().solveInPlace(v);
        v = ldlt.vectorD().cwiseSqrt().cwiseInverse().asDiagonal() * v;
    }

    using InlineMatrix =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kInlineRows, kInlineRows>;
    Index rows = 0;
    bool cholesky = false;
    Eigen::LLT<InlineMatrix> smallCholesky;
    Eigen::LDLT<InlineMatrix> small;
    Eigen::LLT<Eigen::MatrixXd> largeCholesky;
    Eigen::LDLT<Eigen::MatrixXd> large;
};

}  // namespace ekf_detail
}  // namespace odometry

#endif
