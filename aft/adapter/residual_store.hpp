#ifndef TAVIREL_AFT_ADAPTER_RESIDUAL_STORE_HPP
#define TAVIREL_AFT_ADAPTER_RESIDUAL_STORE_HPP

// The residual blocks of one problem of the system's own adapter: a copy of
// each block record, by kind, with references to the variable records of its
// parameter blocks; the one dense marginalisation prior; the list of (tag,
// index) pairs in order of addition; and the problem's copy of the weights.
// Owned by the adapter; one thread.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "aft/adapter/variable_record.hpp"
#include "aft/marginalization_prior.hpp"
#include "aft/prior_blocks.hpp"
#include "slam/optimization/imu_factor.hpp"
#include "slam/optimization/orientation_priors.hpp"
#include "slam/optimization/pose_graph_residuals.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/reprojection_residuals.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "slam/optimization/vio_factor.hpp"

namespace aft {

// The kind tags of the store.
enum BlockTag : std::int32_t {
    kTagReprojectionError = 0,
    kTagReprojectionErrorWithDepth = 1,
    kTagPoseGraphConstraint = 4,
    kTagRobustPoseGraphConstraint = 5,
    kTagVector3Prior = 6,
    kTagVector4Prior = 7,
    kTagPosePrior = 8,
    kTagAbsolutePositionPrior = 9,
    kTagImuFactor = 10,
    kTagRecoveredImuFactor = 11,
    kTagVioFactor = 12,
    kTagVelocityBiasPrior = 13,
    kTagGravityPrior = 14,
    kTagGaugeFixConstraint = 16,
    kTagMarginalizationPrior = 17,
};

// Number of parameter blocks of a kind.
template <class Kind>
struct BlockVariableCount {
    static constexpr int value = int(Kind::kBlockSizes.size());
};
template <>
struct BlockVariableCount<Vector3PriorBlock> {
    static constexpr int value = 1;
};
template <>
struct BlockVariableCount<Vector4PriorBlock> {
    static constexpr int value = 1;
};
template <>
struct BlockVariableCount<VelocityBiasPriorBlock> {
    static constexpr int value = 1;
};

template <class Kind>
struct StoredBlock {
    Kind record;
    std::array<const VariableRecord*, BlockVariableCount<Kind>::value> variables{};
};

struct ResidualStore {
    slam::ResidualWeights weights;

    std::vector<StoredBlock<slam::optimization::ReprojectionError>> reprojectionErrors;
    std::vector<StoredBlock<slam::optimization::ReprojectionErrorWithDepth>>
        reprojectionErrorsWithDepth;
    std::vector<StoredBlock<slam::optimization::PoseGraphConstraint>> poseGraphConstraints;
    std::vector<StoredBlock<Vector3PriorBlock>> vector3Priors;
    std::vector<StoredBlock<Vector4PriorBlock>> vector4Priors;
    std::vector<StoredBlock<slam::optimization::PosePrior>> posePriors;
    std::vector<StoredBlock<slam::optimization::AbsolutePositionPrior>> absolutePositionPriors;
    std::vector<StoredBlock<slam::optimization::ImuFactor>> imuFactors;
    std::vector<StoredBlock<slam::optimization::RecoveredImuBlock>> recoveredImuFactors;
    std::vector<StoredBlock<slam::optimization::VioFactor>> vioFactors;
    std::vector<StoredBlock<VelocityBiasPriorBlock>> velocityBiasPriors;
    std::vector<StoredBlock<slam::optimization::GravityPrior>> gravityPriors;
    std::vector<StoredBlock<slam::optimization::GaugeFixConstraint>> gaugeFixConstraints;

    bool hasMarginalizationPrior = false;
    slam::MarginalizationPrior marginalizationPrior;
    std::vector<const VariableRecord*> priorVariables;
    // ½·bᵀH⁺b of an information-form prior: the constant that makes its
    // quadratic model ½δᵀHδ − bᵀδ non-negative, with minimum 0.
    double priorCostOffset = 0;
    // Per-evaluation scratch of the prior, sized when it is added: the
    // tangent differences and the derivatives of the quaternion ones.
    std::vector<double> priorDelta;
    std::vector<Eigen::Matrix<double, 3, 4>> priorDeltaJacobians;

    // (tag, index in the kind's array), one per block in order of addition.
    std::vector<std::pair<std::int32_t, std::int32_t>> tags;

    void clear() {
        reprojectionErrors.clear();
        reprojectionErrorsWithDepth.clear();
        poseGraphConstraints.clear();
        vector3Priors.clear();
        vector4Priors.clear();
        posePriors.clear();
        absolutePositionPriors.clear();
        imuFactors.clear();
        recoveredImuFactors.clear();
        vioFactors.clear();
        velocityBiasPriors.clear();
        gravityPriors.clear();
        gaugeFixConstraints.clear();
        hasMarginalizationPrior = false;
        marginalizationPrior = slam::MarginalizationPrior();
        priorVariables.clear();
        priorCostOffset = 0;
        tags.clear();
    }
};

}  // namespace aft

#endif
