#ifndef TAVIREL_AFT_MARGINALIZATION_PRIOR_HPP
#define TAVIREL_AFT_MARGINALIZATION_PRIOR_HPP

// The dense prior that marginalising a problem produces and that later
// problems take back: everything a problem knew about the variables it kept.
// Rows and columns of `matrix` and the entries of `vector` follow the prior's
// variable list (given beside the record): variable k occupies the tangent
// range that starts at the sum of the tangent sizes of the variables before
// it (3 for an orientation, else its value count).

#include <cstdint>

#include <Eigen/Core>

namespace slam {

struct MarginalizationPrior {
    enum Form : std::int32_t { kInformationForm = 0, kJacobianForm = 1 };

    std::int32_t form = kInformationForm;
    // Information form: H, square over the tangent size; Jacobian form: J, one
    // row per residual.
    Eigen::MatrixXd matrix;
    // Information form: b over the tangent size; Jacobian form: the residual r.
    Eigen::VectorXd vector;
    // The values of the prior's variables at marginalisation, concatenated in
    // the order of the variable list.
    Eigen::VectorXd linearizationPoint;

    // Turns an information-form prior into the Jacobian form of the same cost
    // up to a constant: with H = UᵀU (U upper triangular), J = U and
    // r = −U⁻ᵀ·b, so that ½‖J·δ + r‖² = ½δᵀHδ − bᵀδ + ½‖r‖². Refuses, leaving
    // the record unchanged, a prior that is not in information form, whose
    // sizes disagree, with a NaN entry or an entry above 1e20 in magnitude, or
    // whose H has no Cholesky factor (not positive definite).
    bool toJacobianForm();
};

}  // namespace slam

#endif
