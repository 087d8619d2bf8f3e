// The adapter's whole-problem operations: solve, linearise and marginalise.

#include <algorithm>
#include <cstdio>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace aft {

// Each of the three operations first orders the layout if it is not yet ordered, because offsets
// are -1 until then, and next hands the adapter itself to the optimizer's setup; only then does it
// run, linearise or marginalise. Solving condenses the optimizer's run, kept in lastRun, to a
// code: 0 when the cost fell, 1 when nothing was gained, 2 for a run to be discarded.
// Marginalising also validates the caller's list beforehand and rearranges and screens the result
// afterwards.
template <class T>
std::int32_t ProblemAdapterImpl<T>::solve(std::int32_t maxIterations, double initialDamping) {
    if (!structure.ordered)
        orderLayout();
    if (!optimizer->setup(*this, T(initialDamping)))
        return 1;
    lastRun = optimizer->run(maxIterations);
    if (lastRun.status == 4)
        return 2;
    if (lastRun.finalCost > 1e10)
        return 2;
    // With 5 iterations of which 5 were rejected the difference is 0: no step was accepted.
    if (lastRun.iterations - lastRun.rejectedIterations <= 0)
        return 1;
    // The decrease must be strict: equal costs give 1, and so does a NaN final cost, which passes
    // the 1e10 test above because comparisons with NaN are false.
    return lastRun.initialCost > lastRun.finalCost ? 0 : 1;
}

template <class T>
double ProblemAdapterImpl<T>::linearize(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                                        Eigen::MatrixXd* systemMatrix, Eigen::VectorXd* gradient) {
    if (!structure.ordered)
        orderLayout();
    optimizer->setup(*this, T(-1));
    return optimizer->linearize(jacobian, residuals, systemMatrix, gradient);
}

// Fills the prior in the order of the caller's list, while the optimizer works in layout order.
// The prior is written before the last checks, so after false its contents must not be used.
template <class T>
bool ProblemAdapterImpl<T>::marginalize(VariableList list, float damping,
                                        slam::MarginalizationPrior& out) {
    if (!structure.ordered)
        orderLayout();
    // The variables to keep must be free and fill the leading tangent range
    // [0, T) exactly, in any order.
    std::vector<const VariableRecord*> kept;
    kept.reserve(list.size());
    std::int32_t tangentSize = 0, valueSize = 0;
    for (const double* values : list) {
        const VariableRecord* record = findVariable(values);
        // A constant variable keeps tangent offset -1, so it has no range that could be kept.
        util::check(record != nullptr && record->constantValues == nullptr,
                    util::kCheckAdapterMarginalizedVariables);
        kept.push_back(record);
        tangentSize += record->tangentSize;
        // The two totals differ for quaternions: a 3-vector and a quaternion give 7 values but 6
        // tangent components.
        valueSize += record->size;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    for (const VariableRecord* record : kept)
        ranges.emplace_back(record->tangentOffset, record->tangentSize);
    // Sorts a separate copy, since kept must stay in list order for the output.
    std::sort(ranges.begin(), ranges.end());
    std::int32_t next = 0;
    for (const auto& [offset, size] : ranges) {
        // Sizes 3 and 3 at offsets 0 and 3 pass; offsets 0 and 6 leave a gap and fail, as does a
        // variable listed twice, whose second offset 0 meets next = 3.
        util::check(offset == next, util::kCheckAdapterMarginalizedVariables);
        next += size;
    }

    marginalH.resize(tangentSize, tangentSize);
    marginalB.resize(tangentSize);
    out.matrix.resize(tangentSize, tangentSize);
    out.vector.resize(tangentSize);
    out.linearizationPoint.resize(valueSize);
    out.form = slam::MarginalizationPrior::kInformationForm;
    evaluationBuffer.resize(parameterCount);

    if (!optimizer->setup(*this, T(-1))) {
        util::warn("unexpected empty problem");
        return false;
    }
    // The evaluation gathers the current values into the buffer, which the
    // cost queries then read.
    bufferFilled();
    if (!optimizer->marginalize(0, tangentSize, damping, marginalH, marginalB, evaluationBuffer))
        return false;

    // Permutes blocks from layout to list order. If the list names A (offset 3, size 3) before B
    // (offset 0, size 3), output rows 0 to 2 come from rows 3 to 5 of marginalH.
    for (std::size_t u = 0, ta = 0, pa = 0; u < kept.size(); ++u) {
        const VariableRecord& U = *kept[u];
        out.linearizationPoint.segment(pa, U.size) = evaluationBuffer.segment(U.offset, U.size);
        out.vector.segment(ta, U.tangentSize) = marginalB.segment(U.tangentOffset, U.tangentSize);
        for (std::size_t w = 0, tb = 0; w < kept.size(); ++w) {
            const VariableRecord& W = *kept[w];
            out.matrix.block(ta, tb, U.tangentSize, W.tangentSize) =
                marginalH.block(U.tangentOffset, W.tangentOffset, U.tangentSize, W.tangentSize);
            tb += W.tangentSize;
        }
        ta += U.tangentSize;
        pa += U.size;
    }

    // The size tests cover an empty list, as maxCoeff needs at least one coefficient.
    const double m = std::max(out.vector.size() ? out.vector.cwiseAbs().maxCoeff() : 0.0,
                              out.matrix.size() ? out.matrix.cwiseAbs().maxCoeff() : 0.0);
    constexpr double kLimit = 1e20;
    // Also refuses a non-finite coefficient.
    if (!(m <= kLimit)) {
        util::warn("marginalization failed numerically with large coefficients (%g > %g)", m,
                   kLimit);
        return false;
    }
    // The eliminated blocks were positive semi-definite, but the complement
    // can still be indefinite when the problem was only nearly so (a prior
    // with rounding below 0 coupled through a nearly singular block).
    double smallest = 0, largest = 0;
    if (!isSemidefinite(out.matrix, &smallest, &largest)) {
        util::warn(
            "marginalization failed: the prior is not positive semi-definite (smallest "
            "eigenvalue %g, largest %g)",
            smallest, largest);
        return false;
    }
    return true;
}

// The template bodies are in a .cpp, so other translation units can link only against the
// precisions instantiated here.
#define TAVIREL_INSTANTIATE_SOLVE(T)                                                      \
    template std::int32_t ProblemAdapterImpl<T>::solve(std::int32_t, double);             \
    template double ProblemAdapterImpl<T>::linearize(Eigen::MatrixXd*, Eigen::VectorXd*,  \
                                                     Eigen::MatrixXd*, Eigen::VectorXd*); \
    template bool ProblemAdapterImpl<T>::marginalize(VariableList, float,                 \
                                                     slam::MarginalizationPrior&);
TAVIREL_INSTANTIATE_SOLVE(float)
TAVIREL_INSTANTIATE_SOLVE(double)
#undef TAVIREL_INSTANTIATE_SOLVE

}  // namespace aft
