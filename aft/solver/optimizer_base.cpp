/*
 * Dumps the bound problem's linearisation into dense double matrices. debugEvaluate makes up to
 * two passes: exportNormalEquations, supplied by the derived problem, fills the reduced matrix and
 * gradient, then a DebugEvaluator acts as the sink of a second evaluation that fills the Jacobian
 * and residuals and yields the returned cost.
 */
#include "aft/solver/lm_problem.hpp"

#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

// Copies residuals and Jacobians into dense outputs at their row offsets.
// Information-form priors report no residuals and stay out of both.
template <class T>
class DebugEvaluator : public OptimizationProblem<T>::ResidualBlockCallback {
public:
    DebugEvaluator(MatrixX<double>* jacobian, VectorX<double>* residuals)
        : jacobian(jacobian), residuals(residuals) {}

    // The row offset is recorded even without a residual output, because the addJacobian calls
    // that follow place their rows by it.
    void beginBlock(const typename OptimizationProblem<T>::BlockResiduals& block) override {
        rowOffset = block.rowOffset;
        if (residuals) {
            util::check(rowOffset >= 0 && rowOffset + block.count <= residuals->size(),
                        util::kCheckReportedBlockPlacement);
            residuals->segment(rowOffset, block.count) =
                Eigen::Map<const VectorX<T>>(block.values, block.count).template cast<double>();
        }
    }

    void addJacobian(const typename OptimizationProblem<T>::JacobianBlock& block) override {
        if (!jacobian)
            return;
        using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        // Both ranges are checked before the write, since a block outside the matrix would corrupt
        // memory where Eigen's own assertions are disabled.
        util::check(rowOffset >= 0 && rowOffset + block.rows <= jacobian->rows() &&
                        block.tangentOffset >= 0 &&
                        block.tangentOffset + block.cols <= jacobian->cols(),
                    util::kCheckReportedBlockPlacement);
        jacobian->block(rowOffset, block.tangentOffset, block.rows, block.cols) =
            Eigen::Map<const RowMajor>(block.values, block.rows, block.cols)
                .template cast<double>();
    }

    void endBlock() override {}
    // Dropping these means that JᵀJ formed from the dumped Jacobian lacks the information-form
    // priors, which the exported normal equations do include.
    void addHessianBlock(std::int32_t, std::int32_t,
                         const typename OptimizationProblem<T>::DenseBlock&) override {}
    void addGradientBlock(std::int32_t,
                          const typename OptimizationProblem<T>::DenseSegment&) override {}

private:
    MatrixX<double>* jacobian;
    VectorX<double>* residuals;
    // Stays -1 until the first beginBlock, so a Jacobian reported earlier fails the placement
    // check.
    std::int32_t rowOffset = -1;
};

}  // namespace

template <class T>
double OptimizerBase<T>::debugEvaluate(MatrixX<double>* jacobian, VectorX<double>* residuals,
                                       MatrixX<double>* reducedMatrix, VectorX<double>* gradient) {
    util::check(boundProblem != nullptr, util::kCheckOptimizerNotSetUp);
    OptimizationProblem<T>& problem = *boundProblem;
    const int n = problem.numParameters();
    const int m = problem.numTangentParameters();
    const int k = problem.numResiduals();
    VectorX<double> x = VectorX<double>::Zero(n);
    // Each requested output is sized and zeroed up front, so entries that no block reports read as
    // zero.
    if (gradient)
        gradient->setZero(m);
    if (residuals)
        residuals->setZero(k);
    if (jacobian)
        jacobian->setZero(k, m);
    if (reducedMatrix || gradient) {
        // The export needs somewhere to write the gradient even when the caller asked for the
        // matrix alone.
        VectorX<double> scratchGradient;
        VectorX<double>& target = gradient ? *gradient : scratchGradient;
        if (!gradient)
            scratchGradient.setZero(m);
        this->exportNormalEquations(x, target, problem, reducedMatrix);
    }
    // Runs even when both pointers are null, because this evaluation supplies the cost.
    DebugEvaluator<T> evaluator(jacobian, residuals);
    return static_cast<double>(problem.evaluate(x, &evaluator));
}

template class OptimizerBase<float>;
template class OptimizerBase<double>;

}  // namespace aft
