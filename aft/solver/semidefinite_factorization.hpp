#ifndef TAVIREL_AFT_SOLVER_SEMIDEFINITE_FACTORIZATION_HPP
#define TAVIREL_AFT_SOLVER_SEMIDEFINITE_FACTORIZATION_HPP

// Factorisation of a symmetric matrix (its lower triangle) that must be
// positive semi-definite: the blocked Cholesky factorisation when the matrix is
// positive definite, which is the usual case and several times faster, else the
// pivoted LDLT, which fails on a negative pivot and gives 0 in the components
// of zero pivots (a variable that no residual touches).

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
        llt.compute(matrix);
        useLlt = llt.info() == Eigen::Success;
        if (useLlt)
            return true;
        ldlt.compute(matrix);
        if (ldlt.info() != Eigen::Success)
            return false;
        return ldlt.vectorD().size() == 0 || !(ldlt.vectorD().minCoeff() < T(0));
    }

    // Overwrites `x` with the solution.
    template <class X>
    void solveInPlace(X&& x) const {
        if (useLlt)
            llt.solveInPlace(x);
        else
            x = ldlt.solve(x);
    }

private:
    Eigen::LLT<MatrixX<T>, Eigen::Lower> llt;
    Eigen::LDLT<MatrixX<T>, Eigen::Lower> ldlt;
    bool useLlt = false;
};

}  // namespace aft

#endif
