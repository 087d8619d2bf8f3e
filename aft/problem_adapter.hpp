#ifndef TAVIREL_AFT_PROBLEM_ADAPTER_HPP
#define TAVIREL_AFT_PROBLEM_ADAPTER_HPP

// slam::ProblemAdapter: the interface through which the SLAM map optimiser and
// the back-end map maintenance build and solve one non-linear least-squares
// problem. They register variables (arrays of doubles that they own and keep
// alive and in place until clear() or the adapter's destruction), add
// residual blocks of fixed kinds that point at those arrays, then solve, query
// per-block costs, linearise or marginalise. Two implementations exist: the
// system's own solver (single or double precision) and the Ceres-based one.
//
// Calling order: clear() (a fresh adapter is clear); register every variable
// (slots 0–3, any order); add the residual blocks (the first block freezes the
// variable layout of the system's own adapter); finalizeProblem() once; then
// any of solve (and, unless it returned 2, evaluateResiduals followed by
// evaluateResidualBlockCost), marginalize or linearize, repeatedly; clear()
// before the next problem.
//
// Variable sizes: position 3, orientation 4 (unit quaternion x, y, z, w with 3
// tangent components, increment q ⊗ exp(2d)), velocity-and-bias 9 (velocity,
// gyroscope bias, accelerometer bias), map point 3, intrinsics 3 or 4,
// robust-constraint switch 1. A constant variable is never changed. Every
// parameter pointer of a block must be a registered `values`, `position`,
// `orientation` or `intrinsics` pointer, each registered once; the switch of
// a robust pose-graph constraint is the one exception (the Ceres adapter
// registers it itself, bounded to [0, 1]).
//
// Owned exclusively by its creator and used by one thread at a time.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "aft/marginalization_prior.hpp"
#include "aft/prior_blocks.hpp"
#include "slam/optimization/imu_factor.hpp"
#include "slam/optimization/orientation_priors.hpp"
#include "slam/optimization/pose_graph_residuals.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/reprojection_residuals.hpp"
#include "slam/optimization/variable_intrinsics_reprojection.hpp"
#include "slam/optimization/vio_factor.hpp"

namespace slam {

class ProblemAdapter {
public:
    // Opaque block handle that only evaluateResidualBlockCost interprets. The
    // system's own adapter hands out 1-based positions in the order of
    // addition (never 0); the Ceres adapter its residual-block ids.
    using ResidualBlockHandle = std::uint64_t;
    using VariableList = std::vector<double*>;

    // A 9-value velocity-and-bias state (slot 0) or a 3-value map point (slot 1).
    struct Variable {
        double* values = nullptr;
        bool constant = false;
    };

    struct PoseVariables {
        double* position = nullptr;     // 3, world frame
        double* orientation = nullptr;  // 4, body to world
        bool positionConstant = false;
        bool orientationConstant = false;
    };

    // The camera's pose relative to the key-frame body and its intrinsics. The
    // intrinsics block is registered only when noIntrinsics is false, with
    // intrinsicsCount values, and is always variable: the constant flags
    // concern the position and the orientation only.
    struct CameraVariables {
        double* position = nullptr;
        double* orientation = nullptr;
        double* intrinsics = nullptr;
        std::int32_t intrinsicsCount = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        bool noIntrinsics = true;
    };

    // Gaussian prior on an intrinsics block: mean 1 for the first unitCount
    // entries and 0 for the rest, square-root information weight·I.
    struct IntrinsicsPrior {
        float weight = 0;
        std::int32_t count = 0;
        std::int32_t unitCount = 0;
        double* intrinsics = nullptr;
    };

    // The residual-block kinds; each record ends with its parameter-block
    // pointers in block order and carries its residual and Jacobian function.
    struct ResidualBlock {
        using ReprojectionError = optimization::ReprojectionError;
        using ReprojectionErrorWithDepth = optimization::ReprojectionErrorWithDepth;
        using ReprojectionErrorWithDepthAndVariableIntrinsics =
            optimization::ReprojectionErrorWithDepthAndVariableIntrinsics;
        using ReprojectionErrorWithVariableCamera =
            optimization::ReprojectionErrorWithVariableCamera;
        using PoseGraphConstraint = optimization::PoseGraphConstraint;
        using RobustPoseGraphConstraint = optimization::RobustPoseGraphConstraint;
        using PosePrior = optimization::PosePrior;
        using AbsolutePositionPrior = optimization::AbsolutePositionPrior;
        using GravityPrior = optimization::GravityPrior;
        using GaugeFixConstraint = optimization::GaugeFixConstraint;
        using ImuFactor = optimization::ImuFactor;
        using VioFactor = optimization::VioFactor;
    };

    // Slots 0–3: variables.
    virtual void addVelocityBiasVariable(const Variable& variable, bool withPoses) = 0;
    virtual void addPointVariable(const Variable& variable) = 0;
    virtual void addPoseVariable(const PoseVariables& variables) = 0;
    virtual void addCameraVariables(const CameraVariables& variables) = 0;

    // Slots 4–21: residual blocks, each returning its handle.
    virtual ResidualBlockHandle addMarginalizationPrior(const MarginalizationPrior& prior,
                                                        const VariableList& variables) = 0;
    virtual ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior& prior) = 0;
    virtual ResidualBlockHandle addVelocityBiasPrior(const aft::VelocityBiasPriorBlock& prior) = 0;
    virtual ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& block) = 0;
    virtual ResidualBlockHandle addRecoveredImuFactor(
        const optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>& block) = 0;
    virtual ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& block) = 0;
    virtual ResidualBlockHandle addGaugeFixConstraint(
        const ResidualBlock::GaugeFixConstraint& block) = 0;
    virtual ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& block) = 0;
    virtual ResidualBlockHandle addAbsolutePositionPrior(
        const ResidualBlock::AbsolutePositionPrior& block) = 0;
    virtual ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& block) = 0;
    virtual ResidualBlockHandle addVector4Prior(const aft::Vector4PriorBlock& prior) = 0;
    virtual ResidualBlockHandle addVector3Prior(const aft::Vector3PriorBlock& prior) = 0;
    virtual ResidualBlockHandle addRobustPoseGraphConstraint(
        const ResidualBlock::RobustPoseGraphConstraint& block) = 0;
    virtual ResidualBlockHandle addPoseGraphConstraint(
        const ResidualBlock::PoseGraphConstraint& block) = 0;
    virtual ResidualBlockHandle addReprojectionErrorWithDepthAndVariableIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics& block) = 0;
    virtual ResidualBlockHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera& block) = 0;
    virtual ResidualBlockHandle addReprojectionErrorWithDepth(
        const ResidualBlock::ReprojectionErrorWithDepth& block) = 0;
    virtual ResidualBlockHandle addReprojectionError(
        const ResidualBlock::ReprojectionError& block) = 0;

    // Slot 22: completes the variable layout after the last block.
    virtual void finalizeProblem() = 0;
    // Slot 23: the cost of one block, at the values of the last
    // evaluateResiduals (system solver) or the current values (Ceres).
    virtual double evaluateResidualBlockCost(ResidualBlockHandle handle) = 0;
    // Slot 24: 0 the cost decreased, 1 it did not (also without variables), 2
    // the solver failed. initialDamping −1 keeps the default. The arrays hold
    // the last accepted state afterwards.
    virtual std::int32_t solve(std::int32_t maxIterations, double initialDamping) = 0;
    // Slot 25: evaluates every block at the current values for slot 23.
    virtual void evaluateResiduals() = 0;
    // Slot 26: a pass-through of the map optimiser; no effect.
    virtual void auxiliaryHook(void* first, void* second, void* third) = 0;
    // Slot 27: a dense information-form prior on the listed (leading)
    // variables; false when that fails.
    virtual bool marginalize(VariableList variables, float damping, MarginalizationPrior& out) = 0;
    // Slot 28: one evaluation at the current values; fills each output that is
    // not null (Jacobian, residuals, system matrix, right-hand side −Jᵀr) and
    // returns the cost.
    virtual double linearize(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                             Eigen::MatrixXd* systemMatrix, Eigen::VectorXd* gradient) = 0;
    // Slot 29: removes all variables and blocks.
    virtual void clear() = 0;

    // Slot 30.
    virtual ~ProblemAdapter() = default;
};

}  // namespace slam

namespace aft {

// The system's own adapter, which also reports the kind of its optimiser
// (1 for the Schur-complement problem).
class ProblemAdapterWithGetType : public slam::ProblemAdapter {
public:
    // Slot 31.
    virtual std::int32_t getType() const = 0;
};

}  // namespace aft

#endif
