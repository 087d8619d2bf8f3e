// The adapter as the solver sees it: gathering the variables, walking the
// blocks in order of addition, and the update x ⊞ step.

#include <algorithm>

#include "aft/adapter/block_evaluation.hpp"
#include "aft/adapter/problem_adapter_impl.hpp"
#include "slam/optimization/quaternion.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

// Turns the stored blocks and the caller's arrays into costs, and writes solver steps back to
// those arrays. evaluate gathers the free variables into the parameter vector, then dispatch sends
// every block in store.tags to the evaluator of its kind and the costs are summed. plus goes the
// other way, writing base plus step into the caller's arrays, which the next gather reads again.
// evaluateResiduals and evaluateResidualBlockCost share a buffer and a generation count. The
// offsets must be laid out before anything is gathered.
template <class T>
T ProblemAdapterImpl<T>::dispatch(std::size_t position, const double* x, Callback* callback) {
    // position counts blocks of all kinds, while index counts within one kind's array: after two
    // reprojection errors, a first pose prior has position 2 but index 0.
    const auto& [tag, index] = util::at(store.tags, position);
    const int rowOffset = residualOffsets[position];
    const std::size_t i = std::size_t(index);
    switch (tag) {
        case kTagReprojectionError:
            return evaluateResidualBlock<T>(util::at(store.reprojectionErrors, i), rowOffset, x,
                                            store, callback);
        case kTagReprojectionErrorWithDepth:
            return evaluateResidualBlock<T>(util::at(store.reprojectionErrorsWithDepth, i),
                                            rowOffset, x, store, callback);
        case kTagPoseGraphConstraint:
            return evaluateResidualBlock<T>(util::at(store.poseGraphConstraints, i), rowOffset, x,
                                            store, callback);
        case kTagVector3Prior:
            return evaluateResidualBlock<T>(util::at(store.vector3Priors, i), rowOffset, x, store,
                                            callback);
        case kTagVector4Prior:
            return evaluateResidualBlock<T>(util::at(store.vector4Priors, i), rowOffset, x, store,
                                            callback);
        case kTagPosePrior:
            return evaluateResidualBlock<T>(util::at(store.posePriors, i), rowOffset, x, store,
                                            callback);
        case kTagAbsolutePositionPrior:
            return evaluateResidualBlock<T>(util::at(store.absolutePositionPriors, i), rowOffset, x,
                                            store, callback);
        case kTagImuFactor:
            return evaluateResidualBlock<T>(util::at(store.imuFactors, i), rowOffset, x, store,
                                            callback);
        case kTagRecoveredImuFactor:
            return evaluateResidualBlock<T>(util::at(store.recoveredImuFactors, i), rowOffset, x,
                                            store, callback);
        case kTagVioFactor:
            return evaluateResidualBlock<T>(util::at(store.vioFactors, i), rowOffset, x, store,
                                            callback);
        case kTagVelocityBiasPrior:
            return evaluateResidualBlock<T>(util::at(store.velocityBiasPriors, i), rowOffset, x,
                                            store, callback);
        case kTagGravityPrior:
            return evaluateResidualBlock<T>(util::at(store.gravityPriors, i), rowOffset, x, store,
                                            callback);
        case kTagGaugeFixConstraint:
            return evaluateResidualBlock<T>(util::at(store.gaugeFixConstraints, i), rowOffset, x,
                                            store, callback);
        case kTagMarginalizationPrior:
            util::check(store.hasMarginalizationPrior, util::kCheckAdapterBlockTag);
            return evaluateMarginalizationPrior<T>(store, rowOffset, x, callback);
        default:
            util::throwInternalError(util::kCheckAdapterBlockTag);
    }
}

// Constant variables are not in freeVariables, so nothing is copied for them. The quaternion
// Jacobians depend on the current values and are refreshed in the same pass; otherwise they would
// belong to the previous orientation.
template <class T>
void ProblemAdapterImpl<T>::gather(VectorX<double>& x) {
    for (const auto& [position, values] : freeVariables) {
        VariableRecord& record = variables[position];
        for (int k = 0; k < record.size; ++k)
            x[record.offset + k] = values[k];
        if (record.isQuaternion) {
            const Eigen::Vector4d q(values[0], values[1], values[2], values[3]);
            record.plusJacobian = slam::optimization::quaternionPlusJacobian(q);
            record.plusJacobianFloat = record.plusJacobian.cast<float>();
            record.parameterization = record.plusJacobian;
        }
    }
}

template <class T>
T ProblemAdapterImpl<T>::evaluate(VectorX<double>& x, Callback* callback) {
    gather(x);
    // The sum is kept in double even when T is float: a float at 16777216 no longer changes when 1
    // is added, so small costs would vanish from a large total.
    double total = 0;
    for (std::size_t i = 0; i < store.tags.size(); ++i)
        total += double(dispatch(i, x.data(), callback));
    return T(total);
}

// Starts from x and not from the caller's arrays, so steps tried from the same x do not pile up:
// with x = 2, a step of 0.5 writes 2.5 and a later step of 0.25 writes 2.25.
template <class T>
bool ProblemAdapterImpl<T>::plus(const VectorX<double>& x, const VectorX<T>& step) {
    for (const auto& [position, values] : freeVariables) {
        const VariableRecord& record = variables[position];
        const double* base = x.data() + record.offset;
        // Values and tangents have separate offsets because a quaternion takes four places in x
        // but three in the step. After one free pose, the next variable starts at 7 in x and at 6
        // in the step.
        const T* delta = step.data() + record.tangentOffset;
        if (!record.isQuaternion) {
            for (int k = 0; k < record.size; ++k)
                values[k] = base[k] + double(delta[k]);
            continue;
        }
        const Eigen::Vector4d q(base[0], base[1], base[2], base[3]);
        const Eigen::Vector3d d{double(delta[0]), double(delta[1]), double(delta[2])};
        // The increment is multiplied on the right and the tangent is doubled before the
        // exponential. The Jacobian stored by gather has to describe this same update, so neither
        // can change here alone.
        const Eigen::Vector4d moved = slam::optimization::quaternionMultiply(
            q, slam::optimization::quaternionExp<double>(2.0 * d));
        for (int k = 0; k < 4; ++k)
            values[k] = moved[k];
    }
    return true;
}

// Only the values are gathered here: each block is evaluated when its cost is
// first asked for, and that cost is kept until the buffer is filled again.
// Callers ask for a few kinds of blocks (reprojections, odometry links), so
// the other blocks are never evaluated, and none is evaluated twice.
template <class T>
void ProblemAdapterImpl<T>::evaluateResiduals() {
    if (!structure.ordered)
        orderLayout();
    if (evaluationBuffer.size() != parameterCount)
        evaluationBuffer.resize(parameterCount);
    bufferFilled();
    gather(evaluationBuffer);
}

template <class T>
void ProblemAdapterImpl<T>::bufferFilled() {
    evaluationBufferCurrent = true;
    // Generation 0 marks a cost that was never computed. When the 32-bit count wraps to 0, old
    // marks could match again, so all are reset and counting restarts at 1.
    if (++bufferGeneration == 0) {
        std::fill(bufferCostGenerations.begin(), bufferCostGenerations.end(), 0u);
        bufferGeneration = 1;
    }
}

template <class T>
double ProblemAdapterImpl<T>::evaluateResidualBlockCost(ResidualBlockHandle handle) {
    if (handle == 0 || handle > store.tags.size())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    // The values are those gathered by the last evaluation of this problem;
    // without one the buffer holds another problem's values, or none.
    util::check(evaluationBufferCurrent && evaluationBuffer.size() == parameterCount,
                util::kCheckAdapterCostQueryBeforeEvaluation);
    const std::size_t position = std::size_t(handle - 1);
    // Blocks may have been added since the last query. Their new entries get generation 0, which
    // never equals bufferGeneration here, so the first query evaluates them.
    if (bufferCosts.size() < store.tags.size()) {
        bufferCosts.resize(store.tags.size());
        bufferCostGenerations.resize(store.tags.size(), 0u);
    }
    if (bufferCostGenerations[position] != bufferGeneration) {
        bufferCosts[position] = dispatch(position, evaluationBuffer.data(), nullptr);
        bufferCostGenerations[position] = bufferGeneration;
    }
    return double(bufferCosts[position]);
}

// The class instantiation in the layout file does not see these bodies, so a method defined here
// needs its own line in this list; without it, uses from other files may fail to link.
#define TAVIREL_INSTANTIATE_EVALUATION(T)                                                 \
    template T ProblemAdapterImpl<T>::dispatch(std::size_t, const double*, Callback*);    \
    template T ProblemAdapterImpl<T>::evaluate(VectorX<double>&, Callback*);              \
    template void ProblemAdapterImpl<T>::gather(VectorX<double>&);                        \
    template void ProblemAdapterImpl<T>::bufferFilled();                                  \
    template bool ProblemAdapterImpl<T>::plus(const VectorX<double>&, const VectorX<T>&); \
    template void ProblemAdapterImpl<T>::evaluateResiduals();                             \
    template double ProblemAdapterImpl<T>::evaluateResidualBlockCost(ResidualBlockHandle);
TAVIREL_INSTANTIATE_EVALUATION(float)
TAVIREL_INSTANTIATE_EVALUATION(double)
#undef TAVIREL_INSTANTIATE_EVALUATION

}  // namespace aft
