/*
 * Converts a prior held as information matrix H and vector b into residual r and Jacobian J,
 * taking both from a single Cholesky factorisation. The input is checked before factoring and the
 * results before they are stored.
 */
#include "aft/marginalization_prior.hpp"

#include <cmath>

#include <Eigen/Cholesky>

namespace slam {

namespace {

// No NaN and nothing above 1e20 in magnitude (which also refuses infinities).
bool boundedEntries(const Eigen::Ref<const Eigen::MatrixXd>& m) {
    constexpr double kLimit = 1e20;
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
        for (Eigen::Index i = 0; i < m.rows(); ++i) {
            if (!(std::abs(m(i, j)) <= kLimit))
                return false;
        }
    }
    return true;
}

}  // namespace

bool MarginalizationPrior::toJacobianForm() {
    if (form != kInformationForm || matrix.rows() != matrix.cols() ||
        vector.size() != matrix.rows())
        return false;
    if (!boundedEntries(matrix) || !boundedEntries(vector))
        return false;
    // Only the upper triangle of H is read; the lower one is taken to mirror it.
    const Eigen::LLT<Eigen::MatrixXd, Eigen::Upper> cholesky(matrix);
    if (cholesky.info() != Eigen::Success)
        return false;
    Eigen::MatrixXd upper = cholesky.matrixU();
    // Uᵀ·r = −b.
    Eigen::VectorXd residual = -cholesky.matrixL().solve(vector);
    if (!residual.allFinite() || !upper.allFinite())
        return false;
    // Writing starts after the last check, so a refusal cannot leave the record half converted.
    matrix = std::move(upper);
    vector = std::move(residual);
    form = kJacobianForm;
    return true;
}

}  // namespace slam
