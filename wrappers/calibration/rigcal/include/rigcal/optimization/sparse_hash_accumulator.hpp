#ifndef TAVIREL_RIGCAL_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP

// The normal equations of the calibration optimisers: the linearisation
// passes add small dense blocks of H (sums of Jᵀ·W·J) and segments of the
// gradient b (sums of Jᵀ·W·r) into a hash map keyed by the block's position
// and shape; the Levenberg–Marquardt step then assembles one sparse matrix
// and solves (H + diag(d))·x = b once per damping value it tries, taking −x
// as its increment.
//
// H is kept as its lower block triangle: a block coupling two parameter
// groups is added once, with the group at the larger offset as its rows; a
// group's block with itself is added whole. Only the entries with
// row ≥ column are read by the solve. Offsets are parameter indices in
// [0, n); the passes keep them there.
//
// Owned by the lineariser of one iteration; single-threaded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <utility>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace rigcal {

// Position and shape of one block. The shape belongs to the key: a 3×3 and a
// 6×6 block at the same start are two entries, summed only at assembly.
struct BlockKey {
    std::int32_t row_start = 0;
    std::int32_t col_start = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

inline bool operator==(const BlockKey& a, const BlockKey& b) {
    return a.row_start == b.row_start && a.col_start == b.col_start && a.rows == b.rows &&
           a.cols == b.cols;
}

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const {
        // Offsets stay far below 2^32; mixing the four fields as one 128-bit
        // value folded to 64 keeps neighbouring blocks apart.
        const std::uint64_t position =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.row_start)) << 32) |
            static_cast<std::uint32_t>(key.col_start);
        const std::uint64_t shape =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.rows)) << 32) |
            static_cast<std::uint32_t>(key.cols);
        std::uint64_t h = position * 0x9e3779b97f4a7c15ull;
        h ^= shape + 0x7f4a7c159e3779b9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

template <typename Scalar>
class SparseHashAccumulator {
public:
    using MatX = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using SparseMatrix = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>;

    // No blocks and a gradient of n zeros.
    void resetSystem(std::size_t n) {
        hessian_blocks.clear();
        gradient.setZero(static_cast<Eigen::Index>(n));
    }

    // Adds M at (si, sj) into the block of M's shape there, creating it (a
    // copy of M) on the first add. M may be any expression; it is evaluated
    // once.
    template <int R, int C, typename Derived>
    void addHessianBlock(int si, int sj, const Eigen::MatrixBase<Derived>& value) {
        const Eigen::Matrix<Scalar, R, C> m = value;
        addEvaluated<R, C, false>(si, sj, m);
    }
    // As addHessianBlock with −M: an absent key gets −M.
    template <int R, int C, typename Derived>
    void subtractHessianBlock(int si, int sj, const Eigen::MatrixBase<Derived>& value) {
        const Eigen::Matrix<Scalar, R, C> m = value;
        addEvaluated<R, C, true>(si, sj, m);
    }
    // The plain product A·B (neither transposed) added at (si, sj).
    template <int R, int C, typename DerivedA, typename DerivedB>
    void addHessianProduct(int si, int sj, const Eigen::MatrixBase<DerivedA>& a,
                           const Eigen::MatrixBase<DerivedB>& b) {
        Eigen::Matrix<Scalar, R, C> m;
        m.noalias() = a * b;
        addEvaluated<R, C, false>(si, sj, m);
    }

    template <int N, typename Derived>
    void addGradientSegment(int i, const Eigen::MatrixBase<Derived>& value) {
        gradient.template segment<N>(i) += value;
    }
    template <int N, typename Derived>
    void subtractGradientSegment(int i, const Eigen::MatrixBase<Derived>& value) {
        gradient.template segment<N>(i) -= value;
    }

    // Replaces `hessian` by the n × n matrix of every block entry (the upper
    // triangles of diagonal blocks included) plus the smallest positive normal
    // number on every diagonal position, entries named more than once summed.
    // Blocks and gradient stay.
    void assembleSparseMatrix();
    // hessian(i, i) for every i (0 where absent, which assembly never leaves).
    VecX hessianDiagonal() const;
    // x with (hessian + diag(d))·x = gradient, from a sparse LDLᵀ of the lower
    // triangle of a damped copy (d may be null: no damping). Negative pivots
    // are fine; an exactly zero pivot fails the factorisation: then
    // `*success` (when given) becomes false and x is n quiet NaNs, which no
    // caller can mistake for a step. `hessian` is not changed.
    VecX solveLinearSystem(const VecX* damping, bool* success = nullptr) const;

    std::unordered_map<BlockKey, MatX, BlockKeyHash> hessian_blocks;
    VecX gradient;
    SparseMatrix hessian;

private:
    template <int R, int C, bool Negate>
    void addEvaluated(int si, int sj, const Eigen::Matrix<Scalar, R, C>& m) {
        const BlockKey key{si, sj, R, C};
        const auto found = hessian_blocks.find(key);
        if (found == hessian_blocks.end()) {
            // Filled through a fixed-size view: copying a fixed block into a
            // dynamic one directly takes a vectorised path that GCC judges to
            // read past a 1×1 block.
            MatX block(R, C);
            Eigen::Map<Eigen::Matrix<Scalar, R, C>> view(block.data());
            if (Negate)
                view = -m;
            else
                view = m;
            hessian_blocks.emplace(key, std::move(block));
            return;
        }
        // The stored block has this shape (it is part of the key), so the
        // fixed-size view allocates nothing.
        Eigen::Map<Eigen::Matrix<Scalar, R, C>> stored(found->second.data());
        if (Negate)
            stored -= m;
        else
            stored += m;
    }
};

// Σ over i < n of inc_i·(λ·inc_i − b_i), n = length of b. For inc = −x and
// damping λ on every diagonal entry this is the decrease of the energy Σρ
// (twice the usual ½Σρ cost) that the damped quadratic model predicts.
double predictedDecreaseDot(const Eigen::VectorXd& inc, double lambda, const Eigen::VectorXd& b);

extern template class SparseHashAccumulator<double>;

}  // namespace rigcal

#endif
