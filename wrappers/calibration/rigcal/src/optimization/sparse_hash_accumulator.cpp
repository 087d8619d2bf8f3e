/*
 * Turns accumulated Hessian blocks into a sparse matrix and solves the damped system for a step.
 * assembleSparseMatrix must run first, because the diagonal and the solve read the matrix it
 * builds. The solve damps a copy, so one assembly serves several trials.
 */
#include "rigcal/optimization/sparse_hash_accumulator.hpp"

#include <limits>
#include <vector>

#include <Eigen/SparseCholesky>

namespace rigcal {

template <typename Scalar>
void SparseHashAccumulator<Scalar>::assembleSparseMatrix() {
    const Eigen::Index n = gradient.size();
    std::size_t entries = static_cast<std::size_t>(n);
    for (const auto& block : hessian_blocks)
        entries += static_cast<std::size_t>(block.second.size());
    std::vector<Eigen::Triplet<Scalar, int>> triplets;
    triplets.reserve(entries);
    for (const auto& [key, block] : hessian_blocks)
        for (int i = 0; i < key.rows; ++i)
            for (int j = 0; j < key.cols; ++j)
                triplets.emplace_back(key.row_start + i, key.col_start + j, block(i, j));
    // Every row gets a diagonal entry, so that the damping always has one to
    // add to; the amount is far below the last digit of any real block entry.
    for (Eigen::Index i = 0; i < n; ++i)
        triplets.emplace_back(static_cast<int>(i), static_cast<int>(i),
                              std::numeric_limits<Scalar>::min());
    hessian = SparseMatrix(n, n);
    // Entries at the same position are summed, so the tiny diagonal adds to the blocks instead of
    // replacing them.
    hessian.setFromTriplets(triplets.begin(), triplets.end());
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VecX SparseHashAccumulator<Scalar>::hessianDiagonal()
    const {
    return hessian.diagonal();
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VecX SparseHashAccumulator<Scalar>::solveLinearSystem(
    const VecX* damping, bool* success) const {
    // An empty system counts as solved, with an empty step.
    if (gradient.size() == 0) {
        if (success)
            *success = true;
        return VecX();
    }
    SparseMatrix damped = hessian;
    if (damping) {
        for (Eigen::Index i = 0; i < damped.rows(); ++i)
            damped.coeffRef(i, i) += (*damping)[i];
    }
    // Lower triangle, approximate-minimum-degree ordering, no shift.
    Eigen::SimplicialLDLT<SparseMatrix> ldlt(damped);
    // The NaN vector fails an allFinite test, so a caller that passes no success flag can still
    // notice the failure.
    if (ldlt.info() != Eigen::Success) {
        if (success)
            *success = false;
        return VecX::Constant(gradient.size(), std::numeric_limits<Scalar>::quiet_NaN());
    }
    if (success)
        *success = true;
    return ldlt.solve(gradient);
}

template class SparseHashAccumulator<double>;

// With inc = -2, lambda = 0.5 and b = 3 the term is -2 * (-1 - 3) = 8; the callers halve the sum.
double predictedDecreaseDot(const Eigen::VectorXd& inc, double lambda, const Eigen::VectorXd& b) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < b.size(); ++i)
        sum += inc[i] * (lambda * inc[i] - b[i]);
    return sum;
}

}  // namespace rigcal
