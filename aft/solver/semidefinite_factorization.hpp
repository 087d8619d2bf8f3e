#ifndef TAVIREL_AFT_SOLVER_SEMIDEFINITE_FACTORIZATION_HPP
#define TAVIREL_AFT_SOLVER_SEMIDEFINITE_FACTORIZATION_HPP

// Factorisation of a symmetric matrix (stored whole) that must be positive
// semi-definite. The usual, positive definite case takes a Cholesky
// factorisation: restricted to the matrix's envelope (the band between each
// row's first non-zero and the diagonal, inside which the factor fills in)
// when that saves most of the work, as for the poses of a trajectory, else
// Eigen's blocked dense one. A matrix that is not positive definite takes the
// pivoted LDLT, which fails on a negative pivot and gives 0 in the components
// of zero pivots (a variable that no residual touches). An envelope pivot that
// is negative beyond rounding proves the matrix indefinite (its leading minors
// change sign), so the pivoted LDLT, which would fail as well at a far higher
// cost, is not tried then; this is the common case of a single-precision
// reduced system whose smallest eigenvalues are below its rounding.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "aft/solver/matrix_types.hpp"

namespace aft {

template <class T>
class SemidefiniteFactorization {
public:
    // False when the matrix is not positive semi-definite or the LDLT fails.
    template <class M>
    bool compute(const M& matrix) {
        if (matrix.rows() >= kEnvelopeMinSize && envelopePays(matrix)) {
            mode = Mode::Envelope;
            const EnvelopeOutcome outcome = envelopeCholesky(matrix);
            if (outcome == EnvelopeOutcome::Factored)
                return true;
            if (outcome == EnvelopeOutcome::Indefinite)
                return false;
        } else {
            mode = Mode::Dense;
            llt.compute(matrix);
            if (llt.info() == Eigen::Success)
                return true;
        }
        mode = Mode::Pivoted;
        ldlt.compute(matrix);
        if (ldlt.info() != Eigen::Success)
            return false;
        return ldlt.vectorD().size() == 0 || !(ldlt.vectorD().minCoeff() < T(0));
    }

    // Overwrites `x` (a vector or the columns of a matrix) with the solution.
    template <class X>
    void solveInPlace(X&& x) const {
        if (x.size() == 0)
            return;
        if (mode == Mode::Dense) {
            llt.solveInPlace(x);
        } else if (mode == Mode::Pivoted) {
            x = ldlt.solve(x);
        } else {
            for (Eigen::Index c = 0; c < x.cols(); ++c)
                envelopeSolve(x.col(c));
        }
    }

private:
    static constexpr Eigen::Index kEnvelopeMinSize = 64;

    // Records each row's first non-zero column and whether the envelope's
    // work is well below the dense factorisation's, which runs several times
    // faster per operation. Row i of the lower triangle is read as column i of
    // the upper one, which is contiguous.
    template <class M>
    bool envelopePays(const M& matrix) {
        const Eigen::Index n = matrix.rows();
        first.resize(static_cast<std::size_t>(n));
        double work = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const T* column = &matrix.coeffRef(0, i);
            Eigen::Index f = 0;
            while (f < i && column[f] == T(0))
                ++f;
            first[static_cast<std::size_t>(i)] = f;
            work += 0.5 * static_cast<double>(i - f) * static_cast<double>(i - f);
        }
        const double dense = static_cast<double>(n) * n * n / 6;
        return 8 * work < dense;
    }

    enum class EnvelopeOutcome { Factored, Singular, Indefinite };

    // A = UᵀU with U upper triangular, computed column by column: column i of
    // U (row i of the factor Uᵀ) spans rows first[i] to i. Stops at the first
    // pivot that is not positive: Singular when it is zero to within the
    // rounding of the elimination (n·ε of the largest diagonal element), else
    // Indefinite.
    template <class M>
    EnvelopeOutcome envelopeCholesky(const M& matrix) {
        const Eigen::Index n = matrix.rows();
        const T roundingOfZero = static_cast<T>(n) * std::numeric_limits<T>::epsilon() *
                                 matrix.diagonal().cwiseAbs().maxCoeff();
        upper.resize(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Index fi = first[static_cast<std::size_t>(i)];
            auto column = upper.col(i);
            column.segment(fi, i + 1 - fi) = matrix.col(i).segment(fi, i + 1 - fi);
            for (Eigen::Index j = fi; j < i; ++j) {
                const Eigen::Index from = std::max(fi, first[static_cast<std::size_t>(j)]);
                const T dot =
                    upper.col(j).segment(from, j - from).dot(column.segment(from, j - from));
                column[j] = (column[j] - dot) / upper(j, j);
            }
            const T pivot = column[i] - column.segment(fi, i - fi).squaredNorm();
            if (!(pivot > T(0)))
                return pivot < -roundingOfZero ? EnvelopeOutcome::Indefinite
                                               : EnvelopeOutcome::Singular;
            column[i] = std::sqrt(pivot);
        }
        return EnvelopeOutcome::Factored;
    }

    // Solves UᵀU x = b in place.
    template <class V>
    void envelopeSolve(V&& x) const {
        const Eigen::Index n = upper.rows();
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Index fi = first[static_cast<std::size_t>(i)];
            x[i] =
                (x[i] - upper.col(i).segment(fi, i - fi).dot(x.segment(fi, i - fi))) / upper(i, i);
        }
        for (Eigen::Index i = n - 1; i >= 0; --i) {
            const Eigen::Index fi = first[static_cast<std::size_t>(i)];
            x[i] /= upper(i, i);
            x.segment(fi, i - fi) -= x[i] * upper.col(i).segment(fi, i - fi);
        }
    }

    enum class Mode { Dense, Envelope, Pivoted };
    Mode mode = Mode::Dense;
    Eigen::LLT<MatrixX<T>, Eigen::Lower> llt;
    Eigen::LDLT<MatrixX<T>, Eigen::Lower> ldlt;
    std::vector<Eigen::Index> first;
    MatrixX<T> upper;  // the envelope factor; entries outside it are not set
};

}  // namespace aft

#endif
