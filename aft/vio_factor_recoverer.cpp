/*
 * Condenses a slice of a map into one factor between two key frames. recover copies the slice into
 * a private sub-map, scales down the VIO factors already there, may optimise the copy,
 * marginalises all but the two end states and converts the dense prior, scaling the result up
 * again. The order of the kept variables, last key frame before first, runs through the prior and
 * the conversion and must stay the same in both. publishDebug draws the sub-map that recover left
 * behind.
 */
#include "aft/vio_factor_recoverer.hpp"

#include <algorithm>
#include <vector>

#include "aft/marginalization_prior.hpp"
#include "aft/vio_factor_conversion.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"

namespace aft {
namespace mapCullingHelpers {

namespace {

// Key frame 42 is published as −99958, apart from the map's own ids.
constexpr int kDebugKeyFrameIdShift = 100000;
constexpr std::uint32_t kDebugKeyFrameFlag = 256;
constexpr std::uint32_t kDebugKeptKeyFrameFlag = 64;
constexpr std::uint32_t kDebugMapPointFlag = 1024;
// The system's own solver: the only back end that marginalises.
constexpr int kSystemSolverBackEnd = 2;

// Gives the recovery solver its own iteration limit and initial damping; the caller's parameters
// stay as they are.
odometry::Parameters recoveryParameters(const odometry::Parameters& given) {
    odometry::Parameters parameters = given;
    parameters.slam.optimizerMaxIterations = given.slam.vioFactorRecoveryIterations;
    parameters.slam.optimizerInitialDamping = 1e-4f;
    return parameters;
}

class VioFactorRecovererImpl : public VioFactorRecoverer {
public:
    // The optimiser is created from the member, so `parameters` must stay declared before it.
    explicit VioFactorRecovererImpl(const odometry::Parameters& given)
        : parameters(recoveryParameters(given)),
          optimizer(slam::createMapOptimizer(parameters, kSystemSolverBackEnd)) {}

    bool recover(const slam::Map& map, const slam::MapSlice& slice, int firstKeyFrameId,
                 int lastKeyFrameId, slam::optimization::VioFactor& out, util::SE3* lastPoseOut,
                 bool optimizeFirst) override;

    void publishDebug(slam::DebugPublisher& publisher) const override {
        if (!subMap)
            return;
        for (const auto& entry : subMap->keyFrames()) {
            const slam::KeyFrame& keyFrame = entry.second;
            const bool kept =
                std::find(keep.begin(), keep.end(),
                          slam::VariableId{slam::VariableId::kKeyFrame, keyFrame.id}) != keep.end();
            publisher.publishKeyFrame(keyFrame.id - kDebugKeyFrameIdShift, keyFrame.time,
                                      util::SE3::matrix(keyFrame.pose),
                                      kDebugKeyFrameFlag | (kept ? kDebugKeptKeyFrameFlag : 0u));
        }
        for (const auto& entry : subMap->mapPoints())
            publisher.publishMapPoint(entry.first, entry.second.position, kDebugMapPointFlag);
    }

private:
    // Whether the marginalisation can keep key frame `id`: in the slice, free,
    // not the anchor, with a velocity/bias state (the factor's functions need
    // one). A slice that fails this would make the solver refuse the prior.
    static bool keepable(const slam::Map& map, const slam::MapSlice& slice, int id) {
        const slam::VariableId v{slam::VariableId::kKeyFrame, id};
        return std::find(slice.variables.begin(), slice.variables.end(), v) !=
                   slice.variables.end() &&
               !slice.isFixed(v) && slice.anchorKeyFrameId != id && map.hasVelocityBias(id);
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<slam::VariableId> keep;
    slam::MarginalizationPrior prior;
    slam::MapSlice optimizeSlice;
    slam::MapSlice marginalizeSlice;
    std::unique_ptr<slam::Map> subMap;
};

// `map` is only read: scaling and optimising touch the copy. The checks come before the copy, so a
// call they refuse leaves the earlier sub-map in place.
bool VioFactorRecovererImpl::recover(const slam::Map& map, const slam::MapSlice& slice,
                                     int firstKeyFrameId, int lastKeyFrameId,
                                     slam::optimization::VioFactor& out, util::SE3* lastPoseOut,
                                     bool optimizeFirst) {
    // The prior's variables: N's 15 tangent coordinates, then P's.
    keep = {{slam::VariableId::kKeyFrame, lastKeyFrameId},
            {slam::VariableId::kKeyFrame, firstKeyFrameId}};
    // The prior needs two separate blocks of 15 coordinates, so equal ids are refused.
    if (firstKeyFrameId == lastKeyFrameId || !keepable(map, slice, firstKeyFrameId) ||
        !keepable(map, slice, lastKeyFrameId))
        return false;
    if (!subMap)
        subMap = slam::createMap();
    slam::MapSlice::copySubMap(slice, map, *subMap);

    // The VIO factors already in the copy weigh 1/s of themselves in the
    // marginalisation; the result is scaled back by s.
    const double s = 4.0 * double(parameters.slam.poseGraphPositionScale);
    for (auto& entry : subMap->keyFrames()) {
        const slam::KeyFrame& keyFrame = entry.second;
        if (keyFrame.previous == nullptr)
            continue;
        slam::OdometryLink* link = subMap->findOdometryLink(keyFrame.previous->id, keyFrame.id);
        if (link == nullptr || link->kind() != slam::OdometryLink::kVioFactor)
            continue;
        slam::optimization::VioFactor scaled = link->vioFactor();
        // Matrix and offset shrink together, which scales the whole residual. With a position
        // scale of 2, s is 8: the residual falls to an eighth and its squared cost to 1/64.
        scaled.sqrtInformation /= s;
        scaled.residualOffset /= s;
        link->setVioFactor(scaled);
    }

    if (optimizeFirst) {
        optimizeSlice = slice;
        // Replaces whatever anchor the slice had; the marginalisation below starts again from the
        // slice as given.
        optimizeSlice.anchorKeyFrameId = firstKeyFrameId;
        optimizeSlice.fixAnchorOrientation = false;
        if (optimizer->optimize(*subMap, &optimizeSlice) == slam::MapOptimizer::kFailed)
            return false;
    }
    const slam::KeyFrame& first = subMap->getKeyFrame(firstKeyFrameId, true);
    const slam::KeyFrame& last = subMap->getKeyFrame(lastKeyFrameId, true);
    // Written before the marginalisation, so it may be set although the call then returns false.
    if (lastPoseOut != nullptr)
        *lastPoseOut = last.pose;

    // The solver keeps only variables that lead its layout: N and P go first,
    // the slice's other variables follow in their order.
    marginalizeSlice = slice;
    // With P = 4, N = 7 and slice variables 4, 5, 6, 7 the layout becomes 7, 4, 5, 6.
    marginalizeSlice.variables = keep;
    for (const slam::VariableId& v : slice.variables) {
        if (v != keep[0] && v != keep[1])
            marginalizeSlice.variables.push_back(v);
    }
    if (!optimizer->marginalize(*subMap, &marginalizeSlice, keep,
                                parameters.slam.vioFactorRecoveryDamping, prior))
        return false;
    // The conversion takes a fixed 30 by 30 matrix and a vector of 30, so another size or form is
    // turned down first.
    if (prior.form != slam::MarginalizationPrior::kInformationForm || prior.matrix.rows() != 30 ||
        prior.matrix.cols() != 30 || prior.vector.size() != 30)
        return false;
    slam::optimization::VioFactor result = out;
    // The start state is passed first here although the prior has the end state's coordinates
    // first. Both states come from the copy, where the prior was formed.
    if (!vioFactorFromMarginalPrior(prior.matrix, prior.vector, first.pose,
                                    subMap->getVelocityBias(firstKeyFrameId).values, last.pose,
                                    subMap->getVelocityBias(lastKeyFrameId).values, result))
        return false;
    result.sqrtInformation *= s;
    result.residualOffset *= s;
    out = result;
    return true;
}

}  // namespace

std::unique_ptr<VioFactorRecoverer> createVioFactorRecoverer(
    const odometry::Parameters& parameters) {
    return std::make_unique<VioFactorRecovererImpl>(parameters);
}

}  // namespace mapCullingHelpers
}  // namespace aft
