#ifndef TAVIREL_AFT_ADAPTER_PROBLEM_ADAPTER_IMPL_HPP
#define TAVIREL_AFT_ADAPTER_PROBLEM_ADAPTER_IMPL_HPP

// The adapter of create_problem_adapter.hpp, internal to the back end. Its
// implementation is split by concern: variables, layout and block store
// (problem_adapter_layout.cpp), evaluation and the update rule
// (problem_adapter_evaluation.cpp), solve, linearisation and marginalisation
// (problem_adapter_solve.cpp).
//
// Layout. The first residual block (or finalizeProblem) fixes the order of
// the free variables in the parameter and tangent vectors: poses (with the
// velocity-and-bias states registered with them) and cameras, in
// registration order, form the leading group that the solver keeps in its
// reduced system; then the separate velocity-and-bias states (eliminated as
// one coupled block); then the map points. Constant variables get no offsets
// and are read straight from the caller's arrays.

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "aft/adapter/create_problem_adapter.hpp"
#include "aft/adapter/residual_store.hpp"
#include "aft/solver/optimizer.hpp"

namespace aft {

// Internal-check errors of the adapter's refusals, continuing its block
// 6600-6605 of util/check_ids.hpp.
constexpr int kCheckAdapterVariableTwice = 6606;    // an array registered as a variable again
constexpr int kCheckAdapterSecondPrior = 6607;      // a second marginalisation prior
constexpr int kCheckAdapterIndefinitePrior = 6608;  // a prior that is not positive semi-definite

// Whether a symmetric information matrix is positive semi-definite to within
// rounding: its smallest eigenvalue is at least −kSemidefiniteTolerance times
// its largest in magnitude. Priors marginalised in single precision from
// bundle adjustments with a free gauge reach −9e-6 (double: −2e-14); an
// eigenvalue further below 0 gives a quadratic model that is not bounded
// below, whose cost the solver would drive negative. The extreme eigenvalues
// go to `smallest` and `largest` when they are not null.
constexpr double kSemidefiniteTolerance = 1e-4;
bool isSemidefinite(const Eigen::MatrixXd& information, double* smallest = nullptr,
                    double* largest = nullptr);

template <class T>
class ProblemAdapterImpl : public ProblemAdapterWithGetType, public OptimizationProblem<T> {
public:
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;
    using BlockStructure = typename OptimizationProblem<T>::BlockStructure;

    ProblemAdapterImpl(const slam::ResidualWeights& weights, int variant);
    ~ProblemAdapterImpl() override;

    // Variables.
    void addVelocityBiasVariable(const Variable& variable, bool withPoses) override;
    void addPointVariable(const Variable& variable) override;
    void addPoseVariable(const PoseVariables& variables) override;
    void addCameraVariables(const CameraVariables& variables) override;

    // Residual blocks.
    ResidualBlockHandle addMarginalizationPrior(const slam::MarginalizationPrior& prior,
                                                const VariableList& variables) override;
    ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior& prior) override;
    ResidualBlockHandle addVelocityBiasPrior(const VelocityBiasPriorBlock& prior) override;
    ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& block) override;
    ResidualBlockHandle addRecoveredImuFactor(
        const slam::optimization::RecoveredImuBlock& block) override;
    ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& block) override;
    ResidualBlockHandle addGaugeFixConstraint(
        const ResidualBlock::GaugeFixConstraint& block) override;
    ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& block) override;
    ResidualBlockHandle addAbsolutePositionPrior(
        const ResidualBlock::AbsolutePositionPrior& block) override;
    ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& block) override;
    ResidualBlockHandle addVector4Prior(const Vector4PriorBlock& prior) override;
    ResidualBlockHandle addVector3Prior(const Vector3PriorBlock& prior) override;
    ResidualBlockHandle addRobustPoseGraphConstraint(
        const ResidualBlock::RobustPoseGraphConstraint& block) override;
    ResidualBlockHandle addPoseGraphConstraint(
        const ResidualBlock::PoseGraphConstraint& block) override;
    ResidualBlockHandle addReprojectionErrorWithDepthAndVariableIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics& block) override;
    ResidualBlockHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera& block) override;
    ResidualBlockHandle addReprojectionErrorWithDepth(
        const ResidualBlock::ReprojectionErrorWithDepth& block) override;
    ResidualBlockHandle addReprojectionError(
        const ResidualBlock::ReprojectionError& block) override;

    void finalizeProblem() override;
    double evaluateResidualBlockCost(ResidualBlockHandle handle) override;
    std::int32_t solve(std::int32_t maxIterations, double initialDamping) override;
    void evaluateResiduals() override;
    void auxiliaryHook(void*, void*, void*) override {}
    bool marginalize(VariableList variables, float damping,
                     slam::MarginalizationPrior& out) override;
    double linearize(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                     Eigen::MatrixXd* systemMatrix, Eigen::VectorXd* gradient) override;
    void clear() override;
    std::int32_t getType() const override;

    // The solver's view.
    std::int32_t numResiduals() override { return residualCount; }
    std::int32_t numParameters() override { return parameterCount; }
    std::int32_t numTangentParameters() override { return tangentCount; }
    T evaluate(VectorX<double>& x, Callback* callback) override;
    bool plus(const VectorX<double>& x, const VectorX<T>& step) override;
    BlockStructure* blockStructure() override { return &structure; }

    // For tests: the record of a registered array, or null.
    const VariableRecord* findVariable(const double* values) const;
    const Optimizer::RunResult& lastSolve() const { return lastRun; }

private:
    enum OrderingList { kPoses, kVelocityBias, kPoints, kCameras, kListCount };

    void registerVariable(double* values, int size, bool constant, bool isQuaternion,
                          OrderingList list);
    // Throws the internal-check error when an array is already registered or
    // appears twice among `arrays`.
    void refuseRegistered(std::initializer_list<const double*> arrays) const;
    void orderLayout();
    const VariableRecord* requireVariable(const double* values) const;
    // Appends a block of `residuals` rows with `tag` at `index`; the handle.
    ResidualBlockHandle appendBlock(std::int32_t tag, std::size_t index, int residuals);
    template <class Kind>
    ResidualBlockHandle addBlock(std::vector<StoredBlock<Kind>>& array, std::int32_t tag,
                                 const Kind& record);
    T dispatch(std::size_t position, const double* x, Callback* callback);
    // Step 1 of an evaluation: the free variables' values into x and the
    // quaternions' plus-Jacobians refreshed.
    void gather(VectorX<double>& x);
    // The evaluation buffer holds new values: the kept costs are stale.
    void bufferFilled();

    std::unique_ptr<Optimizer> optimizer;
    Optimizer::RunResult lastRun{0, 0, 0, -1.0, -1.0};
    ResidualStore store;
    BlockStructure structure;
    VectorX<double> evaluationBuffer;
    // The buffer holds values of the current problem: set by the evaluations
    // that fill it, reset by clear. Its size alone cannot tell, since the
    // next problem may have as many parameters as the last.
    bool evaluationBufferCurrent = false;
    // Block costs at the evaluation buffer, each valid when its generation
    // is the buffer's.
    std::vector<T> bufferCosts;
    std::vector<std::uint32_t> bufferCostGenerations;
    std::uint32_t bufferGeneration = 1;
    absl::flat_hash_map<const double*, std::size_t> variableIndex;
    // The record found last for each parameter block of an added block.
    static constexpr std::size_t kRecentLookups = 6;
    std::array<std::pair<const double*, const VariableRecord*>, kRecentLookups> recentLookups{};
    std::vector<std::pair<std::size_t, double*>> freeVariables;
    // A deque, so that the records blocks refer to never move.
    std::deque<VariableRecord> variables;
    std::vector<std::int32_t> residualOffsets;
    std::int32_t parameterCount = 0;
    std::int32_t tangentCount = 0;
    std::int32_t residualCount = 0;
    MatrixX<double> marginalH;
    VectorX<double> marginalB;
    std::vector<std::size_t> orderingLists[kListCount];
    std::int32_t leadingTangentSize = 0;
    std::int32_t velocityBiasTangentSize = 0;
};

}  // namespace aft

#endif
