#ifndef TAVIREL_SLAM_OPTIMIZATION_CERES_ERROR_TERMS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_CERES_ERROR_TERMS_HPP

// The residual-block kinds as Ceres cost functions, for the Ceres problem
// adapter and for tests that build problems for Ceres directly.
//
// Every kind with a shared double evaluation is adapted by one wrapper,
// GenericCeresErrorTerm (GenericCeresErrorTermWithNoiseParameters for the
// two kinds that also read the noise weights): it holds a copy of the record,
// takes its residual count and parameter-block sizes from the record, and
// forwards Evaluate to the record's evaluate<double>. Derivatives with
// respect to an orientation are taken with respect to its four stored
// components x, y, z, w; the problem's quaternion manifold reduces them.
//
// The two variable-intrinsics kinds have their own evaluation (see
// ceres_error_terms.cpp): the map point goes into the camera, is corrected for
// the camera motion during the exposure, projected, passed through the
// camera's projection function with the intrinsics block, compared with the
// observation and weighted.
//
// Each factory returns a term the caller owns (the adapter hands it to its
// problem); a term that keeps a pointer to weights must not outlive them.

#include <memory>
#include <utility>

#include <ceres/sized_cost_function.h>

#include "slam/optimization/imu_factor.hpp"
#include "slam/optimization/orientation_priors.hpp"
#include "slam/optimization/pose_graph_residuals.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/reprojection_residuals.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "slam/optimization/variable_intrinsics_reprojection.hpp"
#include "slam/optimization/vio_factor.hpp"

namespace slam {
namespace optimization {

namespace detail {

template <class Block, class Sequence>
struct SizedCostFunctionOf;

template <class Block, std::size_t... I>
struct SizedCostFunctionOf<Block, std::index_sequence<I...>> {
    using type = ceres::SizedCostFunction<Block::kResidualCount, Block::kBlockSizes[I]...>;
};

// ceres::SizedCostFunction<R, S1, ..., Sk> of a record with kResidualCount R
// and kBlockSizes {S1, ..., Sk}.
template <class Block>
using CeresBaseOf = typename SizedCostFunctionOf<
    Block, std::make_index_sequence<std::tuple_size<decltype(Block::kBlockSizes)>::value>>::type;

}  // namespace detail

template <class Block>
class GenericCeresErrorTerm : public detail::CeresBaseOf<Block> {
public:
    explicit GenericCeresErrorTerm(const Block& block) : block(block) {}

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override {
        return Block::template evaluate<double>(block, parameters, residuals, jacobians);
    }

private:
    Block block;
};

// As GenericCeresErrorTerm, for kinds whose evaluation reads the noise
// weights; the weights are not copied and must outlive the term.
template <class Block>
class GenericCeresErrorTermWithNoiseParameters : public detail::CeresBaseOf<Block> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Block& block, const ResidualWeights& weights)
        : block(block), weights(&weights) {}

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override {
        return Block::template evaluate<double>(block, *weights, parameters, residuals, jacobians);
    }

private:
    Block block;
    const ResidualWeights* weights;
};

using CeresErrorTerm = std::unique_ptr<ceres::CostFunction>;

// Forwarding terms, parameter blocks in the order of the record's
// parameterBlocks().
CeresErrorTerm makeCeresErrorTerm(const AbsolutePositionPrior& block);
CeresErrorTerm makeCeresErrorTerm(const GravityPrior& block);
CeresErrorTerm makeCeresErrorTerm(const PoseGraphConstraint& block);
CeresErrorTerm makeCeresErrorTerm(const RobustPoseGraphConstraint& block);
CeresErrorTerm makeCeresErrorTerm(const PosePrior& block);
CeresErrorTerm makeCeresErrorTerm(const ReprojectionError& block);
CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithDepth& block);
CeresErrorTerm makeCeresErrorTerm(const RecoveredImuBlock& block);
CeresErrorTerm makeCeresErrorTerm(const VioFactor& block);
CeresErrorTerm makeCeresErrorTerm(const GaugeFixConstraint& block, const ResidualWeights& weights);
CeresErrorTerm makeCeresErrorTerm(const ImuFactor& block, const ResidualWeights& weights);

// Variable-intrinsics terms. Depth record: blocks key-frame position,
// key-frame orientation, map point and, for an intrinsics count of 3 or 4,
// the intrinsics. Camera record: those three, the camera position and
// orientation and the intrinsics (count 3 or 4). Any other count throws
// "Tavirel error: unsupported number of intrinsics %d"; a missing projection
// function for a non-zero count throws an internal-check error.
CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithDepthAndVariableIntrinsics& block);
CeresErrorTerm makeCeresErrorTerm(const ReprojectionErrorWithVariableCamera& block);

}  // namespace optimization
}  // namespace slam

#endif
