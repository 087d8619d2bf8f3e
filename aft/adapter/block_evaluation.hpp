#ifndef TAVIREL_AFT_ADAPTER_BLOCK_EVALUATION_HPP
#define TAVIREL_AFT_ADAPTER_BLOCK_EVALUATION_HPP

// Evaluation of one residual block of the system's own adapter, in the
// solver precision T: gathers the block's variables, calls the kind's
// residual function (or, for the priors that only this back end has,
// computes residual and Jacobian itself), applies the Huber loss to the
// reprojection kinds, reports the block to the optional sink and returns its
// cost. One path serves linearisation (with a sink), trial points and the
// per-block cost query (without).
//
// Cost convention, the same for every kind so that the solver's model and its
// acceptance test minimise one objective: a block costs ½‖r‖², a reprojection
// block ½ρ(‖r‖²), and an information-form prior its quadratic model
// ½δᵀHδ − bᵀδ plus the constant that makes its minimum 0.
//
// Without a sink no Jacobian is computed. Called on the evaluating thread;
// nothing allocates.

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "aft/adapter/jacobian_emission.hpp"
#include "aft/adapter/residual_store.hpp"
#include "slam/optimization/quaternion.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace detail {

template <class Kind>
constexpr bool takesWeights() {
    return std::is_same<Kind, slam::optimization::ImuFactor>::value ||
           std::is_same<Kind, slam::optimization::GaugeFixConstraint>::value;
}

template <class Kind>
constexpr bool isRobust() {
    return std::is_same<Kind, slam::optimization::ReprojectionError>::value ||
           std::is_same<Kind, slam::optimization::ReprojectionErrorWithDepth>::value;
}

template <class T, class Kind>
bool callResidualFunction(const Kind& record, const slam::ResidualWeights& weights,
                          const double* const* parameters, T* residuals, T** jacobians) {
    if constexpr (takesWeights<Kind>())
        return Kind::template evaluate<T>(record, weights, parameters, residuals, jacobians);
    else
        return Kind::template evaluate<T>(record, parameters, residuals, jacobians);
}

template <class F, std::size_t... I>
void forEachIndex(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>()), ...);
}

// Runs `emit` between beginBlock and endBlock; endBlock also runs, once, when
// an exception passes.
template <class T, class Emit>
void reportBlock(BlockCallback<T>& callback, const T* residuals, int count, int rowOffset,
                 Emit&& emit) {
    callback.beginBlock({residuals, count, rowOffset});
    try {
        emit();
    } catch (...) {
        callback.endBlock();
        throw;
    }
    callback.endBlock();
}

template <class T>
T sumOfSquares(const T* r, int n) {
    T s = 0;
    for (int i = 0; i < n; ++i)
        s += r[i] * r[i];
    return s;
}

}  // namespace detail

// Kinds with a residual function of their own.
template <class T, class Kind,
          class = std::enable_if_t<!std::is_same<Kind, Vector3PriorBlock>::value &&
                                   !std::is_same<Kind, Vector4PriorBlock>::value &&
                                   !std::is_same<Kind, VelocityBiasPriorBlock>::value>>
T evaluateResidualBlock(const StoredBlock<Kind>& block, int rowOffset, const double* parameters,
                        const ResidualStore& store, BlockCallback<T>* callback) {
    constexpr int R = Kind::kResidualCount;
    constexpr int N = int(Kind::kBlockSizes.size());
    constexpr int kMaxBlock = 9;

    std::array<VariableView, N> views;
    std::array<const double*, N> values;
    std::array<std::array<T, R * kMaxBlock>, N> buffers;
    std::array<T*, N> jacobians;
    for (int j = 0; j < N; ++j) {
        views[j] = viewOf(*block.variables[j], parameters);
        values[j] = views[j].values;
        jacobians[j] = views[j].constant ? nullptr : buffers[j].data();
    }
    std::array<T, R> residuals;
    const bool valid =
        detail::callResidualFunction<T>(block.record, store.weights, values.data(),
                                        residuals.data(), callback ? jacobians.data() : nullptr);
    if (!valid) {
        // No valid residual (a point behind the camera): the block reports
        // itself without derivatives, and its infinite cost makes the solver
        // reject a step that leads there and the caller see the observation.
        if (callback)
            callback->addResidualBlock({residuals.data(), R, rowOffset}, nullptr, 0);
        return std::numeric_limits<T>::infinity();
    }

    const T s = detail::sumOfSquares(residuals.data(), R);
    // The tangent Jacobians of the free variables, then the whole block to
    // the sink in one call.
    std::array<typename OptimizationProblem<T>::JacobianBlock, N> reported;
    std::array<std::array<T, R * 4>, N> tangents;
    int count = 0;
    const auto prepare = [&](const RobustLossResult<T>* loss) {
        detail::forEachIndex(
            [&](auto j) {
                if (views[j].constant)
                    return;
                reported[std::size_t(count++)] = tangentJacobianBlock<T, R, Kind::kBlockSizes[j]>(
                    views[j], buffers[j].data(), tangents[j].data(), loss,
                    loss ? residuals.data() : nullptr);
            },
            std::make_index_sequence<N>());
    };
    if constexpr (detail::isRobust<Kind>()) {
        const T delta = T(store.weights.huberScale);
        const RobustLossResult<T> loss = delta > T(0) ? huberLoss<T>(s, callback != nullptr, delta)
                                                      : trivialLoss<T>(s, callback != nullptr);
        if (callback) {
            std::array<T, R> scaled;
            for (int i = 0; i < R; ++i)
                scaled[i] = residuals[i] * loss.residualScale;
            // Inside the threshold the loss leaves the Jacobians as they are.
            const bool changesJacobians =
                !(loss.curvatureCorrection <= T(0)) || loss.jacobianScale != T(1);
            prepare(changesJacobians ? &loss : nullptr);
            callback->addResidualBlock({scaled.data(), R, rowOffset}, reported.data(), count);
        }
        return loss.cost;
    } else {
        if (callback) {
            prepare(nullptr);
            callback->addResidualBlock({residuals.data(), R, rowOffset}, reported.data(), count);
        }
        return T(0.5) * s;
    }
}

// r = S·(x − μ) over an n-value variable, S single precision and column-major;
// reported only when the variable is free.
template <class T, int n, class Matrix, class Mean>
T evaluateLinearPrior(const Matrix& S, const Mean& mean, const VariableRecord& variable,
                      int rowOffset, const double* parameters, BlockCallback<T>* callback) {
    const VariableView view = viewOf(variable, parameters);
    std::array<T, n> difference;
    for (int j = 0; j < n; ++j)
        difference[j] = T(view.values[j] - double(mean[j]));
    std::array<T, n> r;
    for (int i = 0; i < n; ++i) {
        T sum = 0;
        for (int j = 0; j < n; ++j)
            sum += T(S(i, j)) * difference[j];
        r[i] = sum;
    }
    if (callback && !view.constant) {
        std::array<T, n * n> J;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j)
                J[i * n + j] = T(S(i, j));
        }
        detail::reportBlock<T>(*callback, r.data(), n, rowOffset,
                               [&] { emitJacobianBlock<T, n, n>(*callback, view, J.data()); });
    }
    return T(0.5) * detail::sumOfSquares(r.data(), n);
}

template <class T>
T evaluateResidualBlock(const StoredBlock<Vector3PriorBlock>& block, int rowOffset,
                        const double* parameters, const ResidualStore&,
                        BlockCallback<T>* callback) {
    return evaluateLinearPrior<T, 3>(block.record.sqrtInformation, block.record.mean,
                                     *block.variables[0], rowOffset, parameters, callback);
}

template <class T>
T evaluateResidualBlock(const StoredBlock<Vector4PriorBlock>& block, int rowOffset,
                        const double* parameters, const ResidualStore&,
                        BlockCallback<T>* callback) {
    return evaluateLinearPrior<T, 4>(block.record.sqrtInformation, block.record.mean,
                                     *block.variables[0], rowOffset, parameters, callback);
}

template <class T>
T evaluateResidualBlock(const StoredBlock<VelocityBiasPriorBlock>& block, int rowOffset,
                        const double* parameters, const ResidualStore& store,
                        BlockCallback<T>* callback) {
    const Eigen::Matrix<float, 9, 9> S = block.record.variant == 0
                                             ? store.weights.velocityBiasPriorSqrtInformation()
                                             : store.weights.velocityPriorSqrtInformation();
    const Eigen::Matrix<float, 9, 1> mean = store.weights.velocityBiasPriorMean();
    return evaluateLinearPrior<T, 9>(S, mean, *block.variables[0], rowOffset, parameters, callback);
}

// δ between a variable's current value and its linearisation value x0: the
// difference for a plain variable, ½·log(x0* ⊗ x) for a quaternion (with the
// 3×4 derivative with respect to x when asked). Writes tangentSize entries.
inline void tangentDifference(const VariableView& view, const double* x0, double* delta,
                              Eigen::Matrix<double, 3, 4>* jacobian) {
    const VariableRecord& record = *view.record;
    if (!record.isQuaternion) {
        for (int k = 0; k < record.size; ++k)
            delta[k] = view.values[k] - x0[k];
        return;
    }
    const Eigen::Vector4d q(view.values[0], view.values[1], view.values[2], view.values[3]);
    const Eigen::Vector4d q0(x0[0], x0[1], x0[2], x0[3]);
    const Eigen::Vector3d d = slam::optimization::quaternionLogDifference(q, q0, jacobian);
    delta[0] = d[0];
    delta[1] = d[1];
    delta[2] = d[2];
}

// The dense marginalisation prior of the store (tag 17), over the tangent
// differences δ between its variables' values and its linearisation point.
// Its gradient and information blocks are taken in the variables' tangent
// coordinates, through ∂δ/∂d, so that they are those of the cost it returns
// also away from the linearisation point (where ∂δ/∂d is the identity).
template <class T>
T evaluateMarginalizationPrior(const ResidualStore& store, int rowOffset, const double* parameters,
                               BlockCallback<T>* callback) {
    const slam::MarginalizationPrior& prior = store.marginalizationPrior;
    if (prior.form != slam::MarginalizationPrior::kInformationForm &&
        prior.form != slam::MarginalizationPrior::kJacobianForm) {
        util::throwInternalError(util::kCheckMarginalizationPriorForm);
    }
    const auto& variables = store.priorVariables;
    const int K = int(variables.size());
    // Mutable scratch of the store, sized when the prior was added.
    double* delta = const_cast<double*>(store.priorDelta.data());
    auto* deltaJacobians =
        const_cast<Eigen::Matrix<double, 3, 4>*>(store.priorDeltaJacobians.data());
    const bool wantJacobians = callback != nullptr;
    for (int k = 0, t = 0, o = 0; k < K; ++k) {
        const VariableView view = viewOf(*variables[k], parameters);
        tangentDifference(
            view, prior.linearizationPoint.data() + o, delta + t,
            wantJacobians && view.record->isQuaternion ? &deltaJacobians[k] : nullptr);
        t += view.record->tangentSize;
        o += view.record->size;
    }
    const auto& M = prior.matrix;
    const auto& v = prior.vector;
    // G_k = ∂δ_k/∂d_k for the tangent d_k of the update: D_k·P_k for an
    // orientation (the identity at the linearisation point), I otherwise.
    const auto tangentJacobian = [&](int k) {
        const VariableRecord& record = *variables[k];
        Eigen::Matrix<T, 3, 3> G = Eigen::Matrix<T, 3, 3>::Identity();
        if (record.isQuaternion)
            G = (deltaJacobians[k] * record.parameterization).template cast<T>();
        return G;
    };

    if (prior.form == slam::MarginalizationPrior::kInformationForm) {
        T cost = T(store.priorCostOffset);
        // Sum of the magnitudes of the cost's terms, for its rounding.
        T magnitude = std::abs(cost);
        std::array<T, 9> gradient;
        std::array<T, 81> hessian;
        for (int a = 0, ta = 0; a < K; ta += variables[a]->tangentSize, ++a) {
            const VariableRecord& A = *variables[a];
            const int na = A.tangentSize;
            // (Hδ)_A, then the model's linear and quadratic terms of A.
            std::array<T, 9> hDelta{};
            for (int i = 0, ti = 0; i < K; ti += variables[i]->tangentSize, ++i) {
                const int ni = variables[i]->tangentSize;
                for (int r = 0; r < na; ++r) {
                    T sum = 0;
                    for (int c = 0; c < ni; ++c)
                        sum += T(M(ta + r, ti + c)) * T(delta[ti + c]);
                    hDelta[r] += sum;
                }
            }
            for (int r = 0; r < na; ++r) {
                const T d = T(delta[ta + r]);
                const T quadratic = T(0.5) * d * hDelta[r], linear = T(v[ta + r]) * d;
                cost += quadratic - linear;
                magnitude += std::abs(quadratic) + std::abs(linear);
                gradient[r] = T(v[ta + r]) - hDelta[r];
            }
            if (!callback || A.constantValues)
                continue;
            // In the variables' own tangent coordinates: Gᵀ·(b − Hδ) and Gᵀ·H·G.
            const Eigen::Matrix<T, 3, 3> GA = tangentJacobian(a);
            if (A.isQuaternion) {
                const Eigen::Matrix<T, 3, 1> g =
                    GA.transpose() * Eigen::Map<const Eigen::Matrix<T, 3, 1>>(gradient.data());
                for (int r = 0; r < 3; ++r)
                    gradient[r] = g[r];
            }
            callback->addGradientBlock(A.tangentOffset, {gradient.data(), na});
            for (int i = 0, ti = 0; i < K; ti += variables[i]->tangentSize, ++i) {
                const VariableRecord& I = *variables[i];
                if (I.constantValues)
                    continue;
                const int ni = I.tangentSize;
                Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor, 9, 9>>
                    block(hessian.data(), na, ni);
                for (int r = 0; r < na; ++r) {
                    for (int c = 0; c < ni; ++c)
                        block(r, c) = T(M(ta + r, ti + c));
                }
                if (A.isQuaternion)
                    block = (GA.transpose() * block).eval();
                if (I.isQuaternion)
                    block = (block * tangentJacobian(i)).eval();
                callback->addHessianBlock(A.tangentOffset, I.tangentOffset,
                                          {hessian.data(), na, ni});
            }
        }
        // The model's minimum is 0 (its information is semi-definite, which
        // was checked when it was added). Rounding of the sum, within the
        // standard bound of (terms)·ε of the magnitudes, may take it a little
        // below, which the solver would read as a failure: that is 0. A value
        // further below is the model's true cost where its linear part lies
        // outside the range of its information (no minimum in that
        // direction); it is returned, so that the solver reports the failure
        // rather than a cost of 0 as convergence.
        const T rounding =
            T(4 * (store.priorDelta.size() + 2)) * std::numeric_limits<T>::epsilon() * magnitude;
        return cost < T(0) && cost >= -rounding ? T(0) : cost;
    }

    T cost = 0;
    for (Eigen::Index row = 0; row < M.rows(); ++row) {
        T r = T(v[row]);
        for (int k = 0, t = 0; k < K; t += variables[k]->tangentSize, ++k) {
            for (int c = 0; c < variables[k]->tangentSize; ++c)
                r += T(M(row, t + c)) * T(delta[t + c]);
        }
        cost += T(0.5) * r * r;
        if (!callback)
            continue;
        detail::reportBlock<T>(*callback, &r, 1, rowOffset + int(row), [&] {
            for (int k = 0, t = 0; k < K; t += variables[k]->tangentSize, ++k) {
                const VariableRecord& record = *variables[k];
                if (record.constantValues)
                    continue;
                std::array<T, 9> J;
                if (!record.isQuaternion) {
                    for (int c = 0; c < record.tangentSize; ++c)
                        J[c] = T(M(row, t + c));
                } else {
                    // ∂r/∂d = J_k·G_k.
                    const Eigen::Matrix<T, 3, 3> G = tangentJacobian(k);
                    for (int j = 0; j < 3; ++j) {
                        T sum = 0;
                        for (int c = 0; c < 3; ++c)
                            sum += T(M(row, t + c)) * G(c, j);
                        J[j] = sum;
                    }
                }
                callback->addJacobian({J.data(), 1, record.tangentSize, record.tangentOffset});
            }
        });
    }
    return cost;
}

}  // namespace aft

#endif
