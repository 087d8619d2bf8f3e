// The adapter's variables, their layout and the block store.

#include <algorithm>
#include <initializer_list>

#include <Eigen/Eigenvalues>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

// Builds and holds the problem: it records the caller's arrays as variables, gives the free ones
// their offsets and stores blocks that point to those records. Registration has to come first,
// because the first block, finalizeProblem or an evaluation fixes the layout, after which
// registerVariable refuses new variables. addBlock resolves arrays to records, checks their sizes
// and lets appendBlock give out the residual rows and the handle. clear empties the problem so
// that the same adapter can take the next one. createProblemAdapter chooses the arithmetic, and
// the constructor passes that choice to the optimizer factory.
template <class T>
ProblemAdapterImpl<T>::ProblemAdapterImpl(const slam::ResidualWeights& weights, int variant)
    : optimizer(createOptimizer(std::is_same<T, float>::value, variant)) {
    store.weights = weights;
}

template <class T>
ProblemAdapterImpl<T>::~ProblemAdapterImpl() = default;

// A constant variable gets a record and an index entry but no share in the counts and no place in
// an ordering list; constantValues points to the caller's array instead. A free pose adds 7 to
// parameterCount and 6 to tangentCount.
template <class T>
void ProblemAdapterImpl<T>::registerVariable(double* values, int size, bool constant,
                                             bool isQuaternion, OrderingList list) {
    // Records that blocks refer to are laid out once; a late variable would
    // have no place in the parameter vector.
    util::check(!structure.ordered, util::kCheckAdapterLateVariable);
    VariableRecord record;
    record.size = size;
    record.tangentSize = isQuaternion ? 3 : size;
    record.isQuaternion = isQuaternion;
    record.constantValues = constant ? values : nullptr;
    const std::size_t position = variables.size();
    variableIndex.emplace(values, position);
    variables.push_back(record);
    if (constant)
        return;
    freeVariables.emplace_back(position, values);
    tangentCount += record.tangentSize;
    parameterCount += size;
    orderingLists[list].push_back(position);
}

template <class T>
void ProblemAdapterImpl<T>::refuseRegistered(std::initializer_list<const double*> arrays) const {
    // A second record of an array would take a place in the parameter vector
    // while the blocks read the first one, and every step would write the
    // stale copy back over the update: the variable would never move. All
    // arrays of a slot are checked before any is registered, so a refused
    // slot registers nothing.
    for (auto it = arrays.begin(); it != arrays.end(); ++it) {
        // The search covers just the arrays before this one and returns it when none matches. For
        // {a, b, a} the third entry is found at the start, so the whole slot is refused.
        const bool earlier = std::find(arrays.begin(), it, *it) != it;
        util::check(!earlier && !variableIndex.contains(*it), kCheckAdapterVariableTwice);
    }
}

// The nine values form one variable. withPoses puts them in the leading group; otherwise they go
// to the separate block whose size orderLayout measures.
template <class T>
void ProblemAdapterImpl<T>::addVelocityBiasVariable(const Variable& variable, bool withPoses) {
    refuseRegistered({variable.values});
    registerVariable(variable.values, 9, variable.constant, false,
                     withPoses ? kPoses : kVelocityBias);
}

template <class T>
void ProblemAdapterImpl<T>::addPointVariable(const Variable& variable) {
    refuseRegistered({variable.values});
    registerVariable(variable.values, 3, variable.constant, false, kPoints);
}

template <class T>
void ProblemAdapterImpl<T>::addPoseVariable(const PoseVariables& v) {
    refuseRegistered({v.position, v.orientation});
    registerVariable(v.position, 3, v.positionConstant, false, kPoses);
    registerVariable(v.orientation, 4, v.orientationConstant, true, kPoses);
}

template <class T>
void ProblemAdapterImpl<T>::addCameraVariables(const CameraVariables& v) {
    // Without intrinsics their pointer is left out of the check, as it is not registered either.
    // When present they are registered as free, with the size the caller gives.
    if (v.noIntrinsics)
        refuseRegistered({v.position, v.orientation});
    else
        refuseRegistered({v.position, v.orientation, v.intrinsics});
    registerVariable(v.position, 3, v.positionConstant, false, kCameras);
    registerVariable(v.orientation, 4, v.orientationConstant, true, kCameras);
    if (!v.noIntrinsics)
        registerVariable(v.intrinsics, v.intrinsicsCount, false, false, kCameras);
}

// Offsets run on through the lists in a fixed order. One free pose, one separate velocity-and-bias
// state and one point start at 0, 3, 7 and 16 among the values and at 0, 3, 6 and 15 in the
// tangent; leadingTangentSize is then 6 and velocityBiasTangentSize 9.
template <class T>
void ProblemAdapterImpl<T>::orderLayout() {
    structure.state = -1;
    structure.groups.clear();
    std::int32_t p = 0, t = 0;
    const auto place = [&](OrderingList list) {
        for (std::size_t position : orderingLists[list]) {
            VariableRecord& record = variables[position];
            record.offset = p;
            record.tangentOffset = t;
            p += record.size;
            t += record.tangentSize;
        }
    };
    place(kPoses);
    place(kCameras);
    structure.state = 0;
    // The size is read off the running tangent count, so poses and cameras must be placed before
    // this line and the other lists after it.
    structure.leadingTangentSize = t;
    leadingTangentSize = t;
    const std::int32_t beforeVelocityBias = t;
    place(kVelocityBias);
    velocityBiasTangentSize = t - beforeVelocityBias;
    place(kPoints);
    structure.ordered = true;
}

// The key is the address of the caller's array, not its contents, so blocks must pass the pointer
// that was registered. The record stays where it is until clear.
template <class T>
const VariableRecord* ProblemAdapterImpl<T>::findVariable(const double* values) const {
    const auto it = variableIndex.find(values);
    return it == variableIndex.end() ? nullptr : &variables[it->second];
}

template <class T>
const VariableRecord* ProblemAdapterImpl<T>::requireVariable(const double* values) const {
    const VariableRecord* record = findVariable(values);
    // Evaluating a block with an unknown array would read through a null
    // record: refuse it when it is added.
    util::check(record != nullptr, util::kCheckAdapterUnregisteredVariable);
    return record;
}

// tags and residualOffsets grow together, so a block has the same position in both. The offset is
// taken before the count grows: blocks of 2 and 3 rows get offsets 0 and 2 and handles 1 and 2,
// and residualCount ends at 5. A handle is the position plus 1, which leaves 0 as an invalid one.
template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::appendBlock(std::int32_t tag,
                                                                             std::size_t index,
                                                                             int residuals) {
    residualOffsets.push_back(residualCount);
    store.tags.emplace_back(tag, std::int32_t(index));
    residualCount += residuals;
    return residualOffsets.size();
}

// The block is appended after its variables are found and their sizes match, so a refused block
// leaves no row, tag or array entry behind. The layout may be fixed by then, since ordering comes
// first.
template <class T>
template <class Kind>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addBlock(
    std::vector<StoredBlock<Kind>>& array, std::int32_t tag, const Kind& record) {
    if (!structure.ordered)
        orderLayout();
    StoredBlock<Kind> stored;
    stored.record = record;
    if constexpr (BlockVariableCount<Kind>::value == 1 &&
                  (std::is_same<Kind, Vector3PriorBlock>::value ||
                   std::is_same<Kind, Vector4PriorBlock>::value ||
                   std::is_same<Kind, VelocityBiasPriorBlock>::value)) {
        stored.variables[0] = requireVariable(record.variable);
        const int expected = std::is_same<Kind, Vector3PriorBlock>::value   ? 3
                             : std::is_same<Kind, Vector4PriorBlock>::value ? 4
                                                                            : 9;
        util::check(stored.variables[0]->size == expected, util::kCheckAdapterPriorSize);
    } else {
        const auto pointers = record.parameterBlocks();
        static_assert(pointers.size() <= kRecentLookups, "a lookup per parameter block");
        for (std::size_t j = 0; j < pointers.size(); ++j) {
            // Consecutive blocks mostly share their camera, key frame or
            // point: the record found last for the same parameter block.
            auto& recent = recentLookups[j];
            // The null-record test matters for an empty cache entry: its null key would match a
            // null array, and this sends that case to requireVariable.
            if (recent.first != pointers[j] || recent.second == nullptr)
                recent = {pointers[j], requireVariable(pointers[j])};
            stored.variables[j] = recent.second;
            util::check(stored.variables[j]->size == Kind::kBlockSizes[j],
                        util::kCheckAdapterPriorSize);
        }
    }
    array.push_back(stored);
    return appendBlock(tag, array.size() - 1, Kind::kResidualCount);
}

// The checks come before the first write to the prior's storage, so a refused prior leaves it
// unchanged.
template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addMarginalizationPrior(
    const slam::MarginalizationPrior& prior, const VariableList& list) {
    // The store has room for one prior: a second would replace the first's
    // information while both blocks evaluated the second.
    util::check(!store.hasMarginalizationPrior, kCheckAdapterSecondPrior);
    if (!structure.ordered)
        orderLayout();
    std::vector<const VariableRecord*> references;
    references.reserve(list.size());
    Eigen::Index tangentSize = 0, valueSize = 0;
    for (const double* values : list) {
        references.push_back(requireVariable(values));
        tangentSize += references.back()->tangentSize;
        valueSize += references.back()->size;
    }
    const bool jacobianForm = prior.form == slam::MarginalizationPrior::kJacobianForm;
    // A quaternion counts 3 in the tangent size and 4 in the value size. For one pose the matrix
    // needs 6 columns and the linearisation point 7 values. The information form also needs 6 rows
    // and a vector of 6, while the Jacobian form needs one vector value per row.
    if (jacobianForm || prior.form == slam::MarginalizationPrior::kInformationForm) {
        // The evaluation trusts these sizes.
        const bool fits =
            prior.matrix.cols() == tangentSize && prior.linearizationPoint.size() == valueSize &&
            (jacobianForm
                 ? prior.vector.size() == prior.matrix.rows()
                 : prior.matrix.rows() == tangentSize && prior.vector.size() == tangentSize);
        util::check(fits, util::kCheckAdapterPriorSize);
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen;
    const bool informationForm =
        prior.form == slam::MarginalizationPrior::kInformationForm && tangentSize > 0;
    if (informationForm) {
        // The eigen solver reads one triangle, so averaging with the transpose lets both count:
        // mirrored entries 1.0 and 1.2 become 1.1. Eigenvalues come in increasing order, which
        // makes lambda[0] the smallest.
        eigen.compute(0.5 * (prior.matrix + prior.matrix.transpose()));
        const Eigen::VectorXd& lambda = eigen.eigenvalues();
        // An indefinite prior would let its cost fall without bound.
        util::check(lambda[0] >= -kSemidefiniteTolerance * lambda.cwiseAbs().maxCoeff(),
                    kCheckAdapterIndefinitePrior);
    }
    store.marginalizationPrior = prior;
    // With eigenvalues 4 and −1e-5 the check allows down to −4e-4, so the prior is accepted and
    // rebuilt with 4 and 0.
    if (informationForm && eigen.eigenvalues()[0] < 0) {
        // Rounding below 0: the nearest semi-definite matrix, whose model
        // is bounded below by its minimum.
        store.marginalizationPrior.matrix = eigen.eigenvectors() *
                                            eigen.eigenvalues().cwiseMax(0.0).asDiagonal() *
                                            eigen.eigenvectors().transpose();
    }
    store.priorVariables = std::move(references);
    store.priorDelta.assign(std::size_t(tangentSize), 0.0);
    store.priorDeltaJacobians.assign(store.priorVariables.size(),
                                     Eigen::Matrix<double, 3, 4>::Zero());
    store.priorCostOffset = 0;
    if (prior.form == slam::MarginalizationPrior::kInformationForm && tangentSize > 0) {
        // ½·bᵀH⁺b, the depth of the model's minimum below 0. Eigenvalues
        // at or below the threshold (the null space, and rounding below 0
        // that the check above let pass) take no part.
        const Eigen::VectorXd& lambda = eigen.eigenvalues();
        const double threshold = 1e-12 * lambda.cwiseAbs().maxCoeff();
        // In the eigenvector basis the minimum splits into separate terms. For an eigenvalue 2 and
        // a projected value 4, the model x² + 4x has its minimum −4 at x = −2, and the term added
        // is 0.5·4·4/2 = 4.
        const Eigen::VectorXd projected = eigen.eigenvectors().transpose() * prior.vector;
        for (Eigen::Index i = 0; i < lambda.size(); ++i) {
            if (lambda[i] > threshold)
                store.priorCostOffset += 0.5 * projected[i] * projected[i] / lambda[i];
        }
    }
    store.hasMarginalizationPrior = true;
    // The information form takes no residual rows, so the block after it gets the same row offset.
    // The index 0 is a placeholder, since dispatch reads the single prior straight from the store.
    return appendBlock(kTagMarginalizationPrior, 0, jacobianForm ? int(prior.matrix.rows()) : 0);
}

// Refused before anything is stored or the layout is fixed, as are the other kinds below that
// throw at once.
template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addIntrinsicsPrior(
    const IntrinsicsPrior&) {
    util::throwInternalError(util::kCheckAdapterIntrinsicsPrior);
}

// The adders that call addBlock pair an array with a tag, and dispatch must map that tag to the
// same array; otherwise the index would be looked up among blocks of another kind.
template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addVelocityBiasPrior(
    const VelocityBiasPriorBlock& prior) {
    return addBlock(store.velocityBiasPriors, kTagVelocityBiasPrior, prior);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addVioFactor(
    const ResidualBlock::VioFactor& block) {
    return addBlock(store.vioFactors, kTagVioFactor, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addRecoveredImuFactor(
    const slam::optimization::RecoveredImuBlock& block) {
    return addBlock(store.recoveredImuFactors, kTagRecoveredImuFactor, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addImuFactor(
    const ResidualBlock::ImuFactor& block) {
    return addBlock(store.imuFactors, kTagImuFactor, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addGaugeFixConstraint(
    const ResidualBlock::GaugeFixConstraint& block) {
    return addBlock(store.gaugeFixConstraints, kTagGaugeFixConstraint, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addGravityPrior(
    const ResidualBlock::GravityPrior& block) {
    return addBlock(store.gravityPriors, kTagGravityPrior, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addAbsolutePositionPrior(
    const ResidualBlock::AbsolutePositionPrior& block) {
    return addBlock(store.absolutePositionPriors, kTagAbsolutePositionPrior, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addPosePrior(
    const ResidualBlock::PosePrior& block) {
    return addBlock(store.posePriors, kTagPosePrior, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addVector4Prior(
    const Vector4PriorBlock& prior) {
    return addBlock(store.vector4Priors, kTagVector4Prior, prior);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addVector3Prior(
    const Vector3PriorBlock& prior) {
    return addBlock(store.vector3Priors, kTagVector3Prior, prior);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addRobustPoseGraphConstraint(
    const ResidualBlock::RobustPoseGraphConstraint&) {
    // Its switch is a one-value variable that this adapter has no slot to
    // register, so the block could not be evaluated.
    util::throwInternalError(util::kCheckAdapterRobustPoseGraph);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addPoseGraphConstraint(
    const ResidualBlock::PoseGraphConstraint& block) {
    return addBlock(store.poseGraphConstraints, kTagPoseGraphConstraint, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle
ProblemAdapterImpl<T>::addReprojectionErrorWithDepthAndVariableIntrinsics(
    const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics&) {
    util::throwInternalError(util::kCheckAdapterVariableIntrinsics);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle
ProblemAdapterImpl<T>::addReprojectionErrorWithVariableCamera(
    const ResidualBlock::ReprojectionErrorWithVariableCamera&) {
    util::throwInternalError(util::kCheckAdapterVariableCamera);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addReprojectionErrorWithDepth(
    const ResidualBlock::ReprojectionErrorWithDepth& block) {
    return addBlock(store.reprojectionErrorsWithDepth, kTagReprojectionErrorWithDepth, block);
}

template <class T>
slam::ProblemAdapter::ResidualBlockHandle ProblemAdapterImpl<T>::addReprojectionError(
    const ResidualBlock::ReprojectionError& block) {
    return addBlock(store.reprojectionErrors, kTagReprojectionError, block);
}

// Orders the layout here too, so that a problem without blocks still gets its offsets. Each call
// appends an entry to groups, so one call per problem gives one entry.
template <class T>
void ProblemAdapterImpl<T>::finalizeProblem() {
    if (!structure.ordered)
        orderLayout();
    typename OptimizationProblem<T>::GroupEntry entry;
    entry.leadingTangentSize = leadingTangentSize;
    entry.velocityBiasTangentSize = velocityBiasTangentSize;
    entry.reserved1 = -1;
    entry.reserved2 = 0;
    entry.coupledGroup = 1;
    structure.groups.push_back(entry);
    structure.finalized = true;
}

// The kept block costs need no reset: the cleared flag bars queries until bufferFilled sets it
// again, and that also starts a new generation.
template <class T>
void ProblemAdapterImpl<T>::clear() {
    store.clear();
    evaluationBufferCurrent = false;
    // Must go with the records: the next problem may register the same array, and a kept entry
    // would match its address and return a record that no longer exists.
    recentLookups.fill({nullptr, nullptr});
    residualOffsets.clear();
    variableIndex.clear();
    freeVariables.clear();
    variables.clear();
    for (auto& list : orderingLists)
        list.clear();
    parameterCount = tangentCount = residualCount = 0;
    leadingTangentSize = velocityBiasTangentSize = 0;
    structure.state = -1;
    structure.leadingTangentSize = 0;
    structure.groups.clear();
    structure.finalized = false;
    structure.ordered = false;
}

template <class T>
std::int32_t ProblemAdapterImpl<T>::getType() const {
    return optimizer->kind();
}

// For an empty matrix the result is true and the two outputs are not written. largest receives the
// greatest signed eigenvalue, while the test scales by the greatest magnitude: eigenvalues −1e-5
// and 2 pass, since the bound is −2e-4, but −1e-3 and 2 do not.
bool isSemidefinite(const Eigen::MatrixXd& information, double* smallest, double* largest) {
    if (information.size() == 0)
        return true;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(
        0.5 * (information + information.transpose()), Eigen::EigenvaluesOnly);
    const Eigen::VectorXd& lambda = eigen.eigenvalues();
    if (smallest)
        *smallest = lambda[0];
    if (largest)
        *largest = lambda[lambda.size() - 1];
    // Also false for a matrix with a non-finite coefficient.
    return lambda[0] >= -kSemidefiniteTolerance * lambda.cwiseAbs().maxCoeff();
}

template class ProblemAdapterImpl<float>;
template class ProblemAdapterImpl<double>;

// The type chosen here settles the precision of block costs and solver steps; gathered values stay
// in double either way.
std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(
    const slam::ResidualWeights& weights, bool singlePrecision, int variant) {
    if (singlePrecision)
        return std::make_unique<ProblemAdapterImpl<float>>(weights, variant);
    return std::make_unique<ProblemAdapterImpl<double>>(weights, variant);
}

}  // namespace aft
