#ifndef TAVIREL_AFT_ADAPTER_JACOBIAN_EMISSION_HPP
#define TAVIREL_AFT_ADAPTER_JACOBIAN_EMISSION_HPP

// One parameter block's Jacobian in tangent coordinates for the solver's sink. Residual functions
// differentiate with respect to the stored values (x, y, z, w for an orientation); the solver steps
// in three tangent components per quaternion, so an orientation block is multiplied by the
// variable's parameterisation P (the derivative of q ⊗ exp(2d) at d = 0).
// Blocks of constant variables are not emitted. The robust form also applies
// the loss correction of the reprojection kinds to the emitted block.

#include <array>

#include <Eigen/Core>

#include "aft/adapter/robust_loss.hpp"
#include "aft/adapter/variable_record.hpp"
#include "aft/solver/optimization_problem.hpp"

namespace aft {

template <class T>
using BlockCallback = typename OptimizationProblem<T>::ResidualBlockCallback;

// J (rows × n, row-major) of a non-constant variable in the variable's
// tangent coordinates, as the record to hand to the sink: J itself, corrected
// in place, for a plain variable; J·P in `tangent` (rows × 4 at least) for an
// orientation. With `loss` the block is corrected for the robust loss,
// `unscaledResidual` being the residual before the loss scaling.
namespace detail {

// J·P for a quaternion whose parameterisation is not the 4×3 one (a record
// not yet gathered); the tangent width.
template <class T>
int tangentProduct(const VariableRecord& record, const T* J, int rows, int n, T* tangent) {
    const auto& P = record.parameterization;
    const int k = int(P.cols());
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < k; ++j) {
            T sum = 0;
            for (int c = 0; c < n; ++c)
                sum += J[r * n + c] * T(P(c, j));
            tangent[r * k + j] = sum;
        }
    }
    return k;
}

}  // namespace detail

template <class T, int rows, int n>
typename OptimizationProblem<T>::JacobianBlock tangentJacobianBlock(
    const VariableView& view, T* J, T* tangent, const RobustLossResult<T>* loss = nullptr,
    const T* unscaledResidual = nullptr) {
    const VariableRecord& record = *view.record;
    T* values = J;
    int cols = n;
    if (record.isQuaternion) {
        values = tangent;
        if (n == 4 && record.parameterization.cols() == 3) {
            // An orientation: fixed sizes, the same sums in the same order.
            using Values = Eigen::Matrix<T, rows, n, Eigen::RowMajor>;
            using Tangent = Eigen::Matrix<T, rows, 3, Eigen::RowMajor>;
            Eigen::Map<Tangent>(tangent).noalias() = Eigen::Map<const Values>(J).lazyProduct(
                plusJacobianOf<T>(record).template topRows<n>());
            cols = 3;
        } else {
            cols = detail::tangentProduct(record, J, rows, n, tangent);
        }
    }
    if (loss)
        correctJacobianForRobustLoss(*loss, values, rows, cols, unscaledResidual);
    return {values, rows, cols, record.tangentOffset};
}

// The same, handed to the sink at once; nothing for a constant variable.
template <class T, int rows, int n>
void emitJacobianBlock(BlockCallback<T>& callback, const VariableView& view, T* J,
                       const RobustLossResult<T>* loss = nullptr,
                       const T* unscaledResidual = nullptr) {
    if (view.constant)
        return;
    std::array<T, rows * 4> tangent;
    callback.addJacobian(
        tangentJacobianBlock<T, rows, n>(view, J, tangent.data(), loss, unscaledResidual));
}

}  // namespace aft

#endif
