/*
 * Collects variables and residual blocks into one Ceres problem, then solves it, linearises it or
 * reports the cost of a single block. Variables come first: every residual block is checked
 * against the arrays already registered and fails that check if one is unknown. Registration also
 * records what later steps need: the column order for linearize, the orientations that solve
 * renormalises and the two flags that choose its linear solver. Optimised values are written
 * straight into the callers' arrays, which must therefore stay in place until clear or
 * destruction.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/normal_prior.h>
#include <Eigen/SparseCore>

#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_error_terms.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

using optimization::makeCeresErrorTerm;

// Only the cost functions are handed over, each allocated for one residual block. The manifolds
// and the loss are members of the adapter shared between blocks; a problem that owned them would
// delete them.
ceres::Problem::Options makeProblemOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.enable_fast_removal = false;
    options.disable_all_safety_checks = false;
    options.context = nullptr;
    options.evaluation_callback = nullptr;
    return options;
}

// ceres::NormalPrior computes A(x − b), here with the square-root information as A and the mean as
// b, so ½‖r‖² is the information-weighted cost. The result is a raw pointer meant to go straight
// into add, whose problem then owns it.
template <int N>
ceres::NormalPrior* normalPrior(const Eigen::Matrix<float, N, N>& sqrtInformation,
                                const Eigen::Matrix<double, N, 1>& mean) {
    return new ceres::NormalPrior(ceres::Matrix(sqrtInformation.template cast<double>()),
                                  ceres::Vector(mean));
}

class CeresProblemAdapter : public ProblemAdapter {
public:
    // The Huber scale is read from residualWeights and the problem is built from problemOptions.
    // Members are initialised in declaration order, so both must stay declared before the members
    // that use them.
    explicit CeresProblemAdapter(const odometry::Parameters& parameters)
        : residualWeights(parameters),
          problemOptions(makeProblemOptions()),
          planarPositionManifold(3, {2}),
          robustLoss(double(residualWeights.huberScale)),
          problem(std::make_unique<ceres::Problem>(problemOptions)),
          planarKeyFrames(parameters.slam.planarKeyFrames) {}

    // The nine values are velocity, gyroscope bias and accelerometer bias, as ImuFactor reads
    // them. One free block is enough to keep solve off the Schur solver.
    void addVelocityBiasVariable(const Variable& variable, bool) override {
        registerBlock(variable.values, 9);
        if (variable.constant)
            problem->SetParameterBlockConstant(variable.values);
        else
            hasVariableVelocityBias = true;
    }

    void addPointVariable(const Variable& variable) override {
        registerBlock(variable.values, 3);
        if (variable.constant)
            problem->SetParameterBlockConstant(variable.values);
        else
            hasVariablePoint = true;
    }

    // The planar manifold can be set only once registerPose has added the position, since Ceres
    // accepts a manifold only for a block it knows.
    void addPoseVariable(const PoseVariables& v) override {
        registerPose(v.position, v.orientation, v.positionConstant, v.orientationConstant);
        if (planarKeyFrames)
            problem->SetManifold(v.position, &planarPositionManifold);
    }

    // Camera positions do not get the planar manifold. With noIntrinsics set the array is not
    // registered, so a residual block that names it later fails in requireBlocks.
    void addCameraVariables(const CameraVariables& v) override {
        registerPose(v.position, v.orientation, v.positionConstant, v.orientationConstant);
        if (!v.noIntrinsics)
            registerBlock(v.intrinsics, v.intrinsicsCount);
    }

    ResidualBlockHandle addMarginalizationPrior(const MarginalizationPrior&,
                                                const VariableList&) override {
        util::throwInternalError(util::kCheckCeresMarginalizationPrior);
    }

    // The residual is weight · (x − mean), the mean being 1 for the first unitCount entries and 0
    // for the rest. Count 4 with unitCount 2 gives (1, 1, 0, 0), and weight 10 turns a first entry
    // of 1.02 into a residual of 0.2. The count is checked first because it sizes the vector and
    // the matrix.
    ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior& prior) override {
        const int size = prior.count;
        util::check(size > 0 && prior.unitCount >= 0 && prior.unitCount <= size,
                    util::kCheckCeresIntrinsicsPrior);
        requireBlocks({prior.intrinsics}, {size});
        ceres::Vector mean = ceres::Vector::Zero(size);
        mean.head(prior.unitCount).setOnes();
        const ceres::Matrix a = double(prior.weight) * ceres::Matrix::Identity(size, size);
        return add(new ceres::NormalPrior(a, mean), nullptr, {prior.intrinsics});
    }

    // Variant 0 takes the first matrix, any other value the second; both pull towards the same
    // mean.
    ResidualBlockHandle addVelocityBiasPrior(const aft::VelocityBiasPriorBlock& prior) override {
        requireBlocks({prior.variable}, {9});
        const Eigen::Matrix<float, 9, 9> s =
            prior.variant == 0 ? residualWeights.velocityBiasPriorSqrtInformation()
                               : residualWeights.velocityPriorSqrtInformation();
        const Eigen::Matrix<double, 9, 1> mean =
            residualWeights.velocityBiasPriorMean().cast<double>();
        return add(normalPrior<9>(s, mean), nullptr, {prior.variable});
    }

    ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }
    ResidualBlockHandle addRecoveredImuFactor(
        const optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }
    ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& block) override {
        // The term keeps a pointer to the adapter's residualWeights instead of a copy, so the
        // weights must stay in place while the problem holds it.
        return addTerm(makeCeresErrorTerm(block, residualWeights), nullptr, block);
    }
    ResidualBlockHandle addGaugeFixConstraint(
        const ResidualBlock::GaugeFixConstraint& block) override {
        return addTerm(makeCeresErrorTerm(block, residualWeights), nullptr, block);
    }
    ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }
    ResidualBlockHandle addAbsolutePositionPrior(
        const ResidualBlock::AbsolutePositionPrior& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }
    ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }

    ResidualBlockHandle addVector4Prior(const aft::Vector4PriorBlock& prior) override {
        requireBlocks({prior.variable}, {4});
        return add(normalPrior<4>(prior.sqrtInformation, prior.mean), nullptr, {prior.variable});
    }
    ResidualBlockHandle addVector3Prior(const aft::Vector3PriorBlock& prior) override {
        requireBlocks({prior.variable}, {3});
        return add(normalPrior<3>(prior.sqrtInformation, prior.mean), nullptr, {prior.variable});
    }

    // The switch variable has no registration call of its own. It is registered here, free and
    // bounded to [0, 1], before addTerm, whose check requires every array to be known. It
    // therefore belongs to one constraint: a second one naming the same array fails in
    // registerBlock.
    ResidualBlockHandle addRobustPoseGraphConstraint(
        const ResidualBlock::RobustPoseGraphConstraint& block) override {
        registerBlock(block.switchVariable, 1);
        problem->SetParameterLowerBound(block.switchVariable, 0, 0.0);
        problem->SetParameterUpperBound(block.switchVariable, 0, 1.0);
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }
    ResidualBlockHandle addPoseGraphConstraint(
        const ResidualBlock::PoseGraphConstraint& block) override {
        return addTerm(makeCeresErrorTerm(block), nullptr, block);
    }

    ResidualBlockHandle addReprojectionErrorWithDepthAndVariableIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics& block) override {
        // The factory refuses an unsupported count before anything is added.
        auto term = makeCeresErrorTerm(block);
        // The sizes run parallel to the blocks. An intrinsics count of 0 leaves three blocks with
        // sizes 3, 4, 3; a count of 4 gives four with sizes 3, 4, 3, 4.
        std::vector<double*> blocks = {block.keyFramePosition, block.keyFrameOrientation,
                                       block.mapPoint};
        std::vector<int> sizes = {3, 4, 3};
        if (block.intrinsicsCount != 0) {
            blocks.push_back(block.intrinsics);
            sizes.push_back(block.intrinsicsCount);
        }
        requireBlocks(blocks, sizes);
        return add(term.release(), &robustLoss, blocks);
    }

    ResidualBlockHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera& block) override {
        // All six blocks are mandatory, since the factory accepts only 3 or 4 intrinsics; the
        // camera must have been added with its intrinsics.
        auto term = makeCeresErrorTerm(block);
        const std::vector<double*> blocks = {block.keyFramePosition,  block.keyFrameOrientation,
                                             block.mapPoint,          block.cameraPosition,
                                             block.cameraOrientation, block.intrinsics};
        requireBlocks(blocks, {3, 4, 3, 3, 4, block.intrinsicsCount});
        return add(term.release(), &robustLoss, blocks);
    }

    ResidualBlockHandle addReprojectionErrorWithDepth(
        const ResidualBlock::ReprojectionErrorWithDepth& block) override {
        return addTerm(makeCeresErrorTerm(block), &robustLoss, block);
    }
    ResidualBlockHandle addReprojectionError(
        const ResidualBlock::ReprojectionError& block) override {
        return addTerm(makeCeresErrorTerm(block), &robustLoss, block);
    }

    void finalizeProblem() override {}

    // ½‖r‖² without the robust loss at the current values; +∞ when the block
    // cannot be evaluated there, so that callers count it as an outlier.
    double evaluateResidualBlockCost(ResidualBlockHandle handle) override {
        // The handle is the id's address as an integer. It is looked up among the issued ids
        // before Ceres gets it, because Ceres would dereference a stale one.
        const auto id =
            reinterpret_cast<ceres::ResidualBlockId>(static_cast<std::uintptr_t>(handle));
        util::check(issued(id), util::kCheckCeresUnknownBlock);
        double cost = 0;
        if (!problem->EvaluateResidualBlock(id, false, &cost, nullptr, nullptr) ||
            !std::isfinite(cost))
            return std::numeric_limits<double>::infinity();
        return cost;
    }

    std::int32_t solve(std::int32_t maxIterations, double damping) override;

    void evaluateResiduals() override {}
    void auxiliaryHook(void*, void*, void*) override {}

    bool marginalize(VariableList, float, MarginalizationPrior&) override {
        util::throwInternalError(util::kCheckCeresMarginalize);
    }

    double linearize(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                     Eigen::MatrixXd* systemMatrix, Eigen::VectorXd* gradient) override;

    // Starts an empty problem with the same weights, loss, manifolds and options. The recorded
    // arrays and ids go with the old problem, as the new one does not know them. The last summary
    // is kept and can still be read afterwards.
    void clear() override {
        problem = std::make_unique<ceres::Problem>(problemOptions);
        hasVariablePoint = false;
        hasVariableVelocityBias = false;
        quaternionBlocks.clear();
        parameterBlocks.clear();
        handles.clear();
        handlesSorted = true;
    }

    const ceres::Solver::Summary* summary() const { return solved ? &lastSummary : nullptr; }

private:
    // A repeated array is refused here because Ceres quietly accepts a second AddParameterBlock of
    // the same size; parameterBlocks would then list it twice and linearize would ask for its
    // columns twice.
    void registerBlock(double* values, int size) {
        util::check(values != nullptr && size > 0 && !problem->HasParameterBlock(values),
                    util::kCheckCeresVariable);
        problem->AddParameterBlock(values, size);
        parameterBlocks.push_back(values);
    }

    // Constancy is set per part, so a pose may keep its position and still turn. In the check on
    // the orientation the null test stands first and guards the reads of the four entries.
    void registerPose(double* position, double* orientation, bool positionConstant,
                      bool orientationConstant) {
        util::check(position != orientation, util::kCheckCeresVariable);
        registerBlock(position, 3);
        // Ceres evaluates the manifold's Jacobian when it is set and aborts
        // the process on a non-finite one.
        util::check(orientation && std::isfinite(orientation[0]) && std::isfinite(orientation[1]) &&
                        std::isfinite(orientation[2]) && std::isfinite(orientation[3]),
                    util::kCheckCeresVariable);
        registerBlock(orientation, 4);
        problem->SetManifold(orientation, &quaternionManifold);
        quaternionBlocks.push_back(orientation);
        if (positionConstant)
            problem->SetParameterBlockConstant(position);
        if (orientationConstant)
            problem->SetParameterBlockConstant(orientation);
    }

    // Every array of a block must be registered, once in the block, with the
    // size the block reads: Ceres would otherwise add it without manifold or
    // abort the process.
    void requireBlocks(double* const* blocks, const int* sizes, std::size_t count) {
        // The order of the tests matters: ParameterBlockSize may be asked only about a known
        // block. The count covers the entries before i, so in a, b, a the third one fails.
        for (std::size_t i = 0; i < count; ++i) {
            double* b = blocks[i];
            util::check(b != nullptr && problem->HasParameterBlock(b) &&
                            problem->ParameterBlockSize(b) == sizes[i] &&
                            std::count(blocks, blocks + i, b) == 0,
                        util::kCheckCeresBlockVariables);
        }
    }
    void requireBlocks(const std::vector<double*>& blocks, const std::vector<int>& sizes) {
        requireBlocks(blocks.data(), sizes.data(), blocks.size());
    }

    // The record supplies the arrays through parameterBlocks() and their sizes through
    // kBlockSizes, in the order its evaluation reads them. The term stays in its unique_ptr until
    // requireBlocks has passed, so a throwing check frees it; release then hands it to the
    // problem.
    template <class Record>
    ResidualBlockHandle addTerm(optimization::CeresErrorTerm term, ceres::LossFunction* loss,
                                const Record& record) {
        // Fixed-size arrays: no allocation per block.
        const auto blocks = record.parameterBlocks();
        requireBlocks(blocks.data(), Record::kBlockSizes.data(), blocks.size());
        return add(term.release(), loss, blocks.data(), int(blocks.size()));
    }

    // Passes the raw cost pointer on to the problem, which owns it from then on. A null loss means
    // the plain squared cost. Nothing is checked here, so callers run requireBlocks first.
    ResidualBlockHandle add(ceres::CostFunction* cost, ceres::LossFunction* loss,
                            double* const* blocks, int count) {
        const ceres::ResidualBlockId id = problem->AddResidualBlock(cost, loss, blocks, count);
        handles.push_back(id);
        handlesSorted = false;
        return static_cast<ResidualBlockHandle>(reinterpret_cast<std::uintptr_t>(id));
    }
    ResidualBlockHandle add(ceres::CostFunction* cost, ceres::LossFunction* loss,
                            const std::vector<double*>& blocks) {
        return add(cost, loss, blocks.data(), int(blocks.size()));
    }

    // Whether a handle was issued for the current problem; the list is sorted
    // at the first query after an addition, so that adding stays cheap.
    bool issued(ceres::ResidualBlockId id) {
        if (!handlesSorted) {
            std::sort(handles.begin(), handles.end());
            handlesSorted = true;
        }
        return std::binary_search(handles.begin(), handles.end(), id);
    }

    // In this order: the problem refers to the manifolds and the loss, so it
    // is declared after them and destroyed before them.
    ResidualWeights residualWeights;
    ceres::Problem::Options problemOptions;
    ceres::EigenQuaternionManifold quaternionManifold;
    // Holds index 2 fixed and leaves a tangent size of 2, so a free planar pose takes 5 columns in
    // linearize instead of 6.
    ceres::SubsetManifold planarPositionManifold;
    ceres::HuberLoss robustLoss;
    std::unique_ptr<ceres::Problem> problem;
    ceres::Solver::Summary lastSummary;
    bool solved = false;
    bool hasVariablePoint = false;
    bool hasVariableVelocityBias = false;
    bool planarKeyFrames = false;
    std::vector<double*> quaternionBlocks;
    std::vector<double*> parameterBlocks;
    std::vector<ceres::ResidualBlockId> handles;
    bool handlesSorted = true;
};

// Returns 0 when the cost fell, 1 when the solve was usable but brought no decrease, and 2 on
// failure. The callers' arrays may have changed in each case, so a caller that wants the old state
// back after a 2 must have kept a copy.
std::int32_t CeresProblemAdapter::solve(std::int32_t maxIterations, double damping) {
    ceres::Solver::Options options;
    // Bundle adjustment without inertial states: the points go by the Schur
    // complement.
    if (hasVariablePoint && !hasVariableVelocityBias)
        options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = maxIterations;
    options.num_threads = 1;
    // Within the radii Ceres accepts, so that a tiny or huge damping still
    // solves instead of failing on invalid options.
    if (damping > 0) {
        // Damping is the inverse of the trust-region radius: 1e-4 asks for a radius of 1e4. A
        // negative damping matches neither branch and leaves the Ceres default.
        options.initial_trust_region_radius = std::clamp(
            1 / damping, options.min_trust_region_radius, options.max_trust_region_radius);
    } else if (damping == 0) {
        // 1 / damping has no finite value here; the largest radius comes closest to an undamped
        // step.
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    ceres::Solve(options, problem.get(), &lastSummary);
    solved = true;

    // Brings the orientations back to unit length. The limits apply to the squared norm, so
    // lengths from about 0.001 to 1000 pass: (0, 0, 0, 2) has n = 4, s = 2 and becomes (0, 0, 0,
    // 1).
    for (double* q : quaternionBlocks) {
        const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // Also a NaN norm, which would otherwise pass into the map.
        if (!(n >= 1e-6 && n <= 1e6))
            return 2;
        const double s = std::sqrt(n);
        for (int i = 0; i < 4; ++i)
            q[i] /= s;
    }
    // NO_CONVERGENCE means that a limit such as the iteration count was reached first; the steps
    // taken until then still count.
    if (lastSummary.termination_type != ceres::CONVERGENCE &&
        lastSummary.termination_type != ceres::NO_CONVERGENCE)
        return 2;
    const double finalCost = lastSummary.final_cost;
    // A non-finite cost is a failure, never a mere lack of decrease.
    if (!std::isfinite(finalCost) || finalCost > 1e10)
        return 2;
    // The comparison is strict, so an unchanged cost gives 1. Both costs include the Huber loss.
    return finalCost < lastSummary.initial_cost ? 0 : 1;
}

// Evaluates the problem at the current values without taking a step: jacobian receives J,
// residuals r, systemMatrix JᵀJ and gradient −Jᵀr, the right-hand side of the Gauss-Newton system.
// Each output may be null. The result is the total cost, or +∞ with zeroed outputs when the
// evaluation fails.
double CeresProblemAdapter::linearize(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                                      Eigen::MatrixXd* systemMatrix, Eigen::VectorXd* gradient) {
    std::vector<double*> columns;
    int columnCount = 0;
    // Constant blocks get no column. The others count with their tangent size, so an orientation
    // takes 3 columns, not 4: a free non-planar pose, a velocity-bias block and a point give 6 + 9
    // + 3 = 18.
    for (double* b : parameterBlocks) {
        if (problem->IsParameterBlockConstant(b))
            continue;
        columns.push_back(b);
        columnCount += problem->ParameterBlockTangentSize(b);
    }
    const int rows = problem->NumResiduals();
    ceres::Problem::EvaluateOptions options;
    options.parameter_blocks = columns;
    // Residuals and Jacobian come out rescaled by the Huber loss, so the system built from them
    // belongs to the robust cost that solve minimises.
    options.apply_loss_function = true;
    options.num_threads = 1;
    // An empty list would mean every block, the constant ones included.
    const bool anyColumn = !columns.empty();
    const bool wantsJacobian = anyColumn && (jacobian || systemMatrix);
    double cost = 0;
    std::vector<double> r, g;
    ceres::CRSMatrix crs;
    const bool evaluated =
        problem->Evaluate(options, &cost, residuals ? &r : nullptr,
                          gradient && anyColumn ? &g : nullptr, wantsJacobian ? &crs : nullptr);

    if (!evaluated) {
        // Nothing to linearise at a point some block cannot be evaluated at.
        if (jacobian)
            jacobian->setZero(rows, columnCount);
        if (residuals)
            residuals->setZero(rows);
        if (systemMatrix)
            systemMatrix->setZero(columnCount, columnCount);
        if (gradient)
            gradient->setZero(columnCount);
        return std::numeric_limits<double>::infinity();
    }
    if (residuals)
        *residuals = Eigen::Map<const Eigen::VectorXd>(r.data(), Eigen::Index(r.size()));
    if (gradient) {
        gradient->setZero(columnCount);
        if (anyColumn)
            *gradient = -Eigen::Map<const Eigen::VectorXd>(g.data(), Eigen::Index(g.size()));
    }
    if (jacobian || systemMatrix) {
        using Sparse = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
        // Starts as an all-zero matrix, which is already the answer when every block is constant:
        // it then has rows but no columns.
        Sparse j(rows, columnCount);
        if (wantsJacobian) {
            // The map only views the arrays of crs, and the assignment copies them into j. Both
            // sides are row-compressed, so the three arrays fit unchanged.
            j = Eigen::Map<const Sparse>(crs.num_rows, crs.num_cols,
                                         Eigen::Index(crs.values.size()), crs.rows.data(),
                                         crs.cols.data(), crs.values.data());
        }
        if (jacobian)
            *jacobian = Eigen::MatrixXd(j);
        if (systemMatrix) {
            // The product is formed in sparse form and made dense only at the end, since a
            // residual depends on few of the columns.
            const Eigen::SparseMatrix<double> jt = j.transpose();
            const Eigen::SparseMatrix<double> h = jt * j;
            *systemMatrix = Eigen::MatrixXd(h);
        }
    }
    return cost;
}

}  // namespace

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters& parameters) {
    return std::make_unique<CeresProblemAdapter>(parameters);
}

// The class is local to this file, so callers hold only the base type and the cast is what
// recognises a Ceres adapter. The summary lives in the adapter, and its next solve overwrites it.
const ceres::Solver::Summary* lastCeresSummary(const ProblemAdapter& adapter) {
    const auto* ceresAdapter = dynamic_cast<const CeresProblemAdapter*>(&adapter);
    return ceresAdapter ? ceresAdapter->summary() : nullptr;
}

}  // namespace slam
