/*
 * Sets up a least-squares problem from a map and a slice on a chosen solver back end, and runs
 * solving, marginalisation, linearisation and outlier tests on it. Each of the first three calls
 * starts by rebuilding the shared problem, which keeps a record with block handles for what it
 * added. The outlier tests take no slice: they walk those records and ask the adapter for the cost
 * of each handle, so they have to follow the call whose problem they are meant to judge. The
 * factories at the end turn a back-end number into an adapter and its kind, and wrap the two in
 * the implementation.
 */
#include "slam/map_optimizer.hpp"

#include <utility>

#include "aft/adapter/create_problem_adapter.hpp"
#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer_checks.hpp"
#include "slam/map_problem.hpp"
#include "slam/map_slice.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

MapOptimizer::~MapOptimizer() = default;

namespace {

constexpr int kCeresKind = 1;

class MapOptimizerImpl : public MapOptimizer {
public:
    // Within the constructor `parameters` is the argument and hides the member of the same name,
    // which keeps the slam part alone. The adapter is dereferenced here, so the back end must
    // carry one.
    MapOptimizerImpl(const odometry::Parameters& parameters, MapOptimizerBackEnd backEnd)
        : parameters(parameters.slam),
          weights(parameters),
          adapter(std::move(backEnd.adapter)),
          kind(backEnd.kind),
          problem(parameters, weights, *adapter, kind == kCeresKind) {
        if (parameters.slam.useVioAbsolutePrior &&
            (parameters.slam.useAbsolutePosePrior || parameters.slam.useLandmarks))
            util::warn(
                "Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
                "-useLandmarks");
    }

    int optimize(Map& map, const MapSlice* slice) override {
        problem.setProblem(map, slice, nullptr);
        // The order matters: the save covers the variables of the problem just set, and has to
        // precede the solve, which overwrites them in place.
        problem.saveVariables();
        const int result = adapter->solve(int(parameters.optimizerMaxIterations),
                                          double(parameters.optimizerInitialDamping));
        // A solve that brought no decrease still counts as usable; any status other than these two
        // is reported as kFailed.
        if (result != kDecreased && result != kNotDecreased) {
            // Whatever the solver left behind must not be tracked against or
            // saved.
            problem.restoreVariables();
            return kFailed;
        }
        // Refreshes the residuals at the solved values for the outlier tests. A failed solve
        // returns earlier and skips this.
        adapter->evaluateResiduals();
        return result;
    }

    bool marginalize(Map& map, const MapSlice* slice, const std::vector<VariableId>& variables,
                     float regularization, MarginalizationPrior& out) override {
        // The set must be complete before setProblem, which receives it by pointer. Other kinds
        // are left out here and caught by the check in the second loop, when the problem has
        // already been rebuilt.
        marginalisedKeyFrames.clear();
        for (const VariableId& v : variables)
            if (v.kind == VariableId::kKeyFrame)
                marginalisedKeyFrames.insert(v.id);
        problem.setProblem(map, slice, &marginalisedKeyFrames);
        ProblemAdapter::VariableList list;
        for (const VariableId& v : variables) {
            util::check(v.kind == VariableId::kKeyFrame, kCheckMarginalizedVariableKind);
            KeyFrame& keyFrame = map.getKeyFrame(v.id, true);
            // The list holds addresses inside the map's key frames, two or three for each: two key
            // frames of which one has a velocity/bias give 2 + 3 = 5 entries, in the order of
            // `variables`.
            list.push_back(keyFrame.pose.translation.data());
            list.push_back(keyFrame.pose.rotation.coeffs().data());
            if (map.hasVelocityBias(v.id))
                list.push_back(map.getVelocityBias(v.id).values.data());
        }
        return adapter->marginalize(std::move(list), regularization, out);
    }

    void findReprojectionOutliers(const Map& map, const ReprojectionCallback& callback) override {
        const float threshold = parameters.reprojectionOutlierThreshold;
        const double squared = double(threshold * threshold);
        for (const ReprojectionBlockRecord& r : problem.reprojections()) {
            // Observations may have been removed since the problem was built; their records are
            // passed over without a callback.
            if (!map.hasObservation(r.keyFrameId, r.mapPointId))
                continue;
            const double cost = adapter->evaluateResidualBlockCost(r.handle);
            const double dimension = r.hasDepth ? 3 : 2;
            // Dividing by the dimension lets residuals with and without depth share one threshold.
            // With threshold 3 (squared 9) and cost 10, a block with depth gives 20 / 3 = 6.7 and
            // is kept, one without gives 20 / 2 = 10 and is an outlier.
            callback(r.keyFrameId, r.mapPointId, r.cameraId, 2 * cost / dimension > squared);
        }
    }

    void checkOdometryLinks(const Map&, const OdometryLinkCallback& callback) override {
        for (const OdometryLinkBlockRecord& r : problem.odometryLinks()) {
            const double cost = adapter->evaluateResidualBlockCost(r.handle);
            // The flag has the opposite sense to the other two tests: true means the link agrees.
            // The threshold is compared as it stands, not squared.
            callback(r.fromKeyFrameId, r.toKeyFrameId,
                     double(parameters.odometryLinkOutlierThreshold) >= 2 * cost);
        }
    }

    void findLandmarkOutliers(const Map& map, const LandmarkCallback& callback) override {
        const float threshold = parameters.reprojectionOutlierThreshold;
        const double squared = double(threshold * threshold);
        for (const LandmarkBlockRecord& r : problem.landmarks()) {
            if (!map.hasLandmarkObservation(r.keyFrameId, r.landmarkId, r.cameraId))
                continue;
            bool outlier = false;
            // One block above the limit is enough, and the remaining handles are then not
            // evaluated. A record without handles is no outlier.
            for (const BlockHandle handle : r.handles)
                outlier = outlier || adapter->evaluateResidualBlockCost(handle) > squared;
            callback(r.keyFrameId, r.landmarkId, r.cameraId, outlier);
        }
    }

    void forEachDebugObservation(const Map&,
                                 const std::function<void(const DebugObservation&)>&) override {}

    void passThrough(void* first, void* second, void* third) override {
        adapter->auxiliaryHook(first, second, third);
    }

    double linearize(Map& map, const MapSlice* slice, Eigen::MatrixXd* jacobian,
                     Eigen::VectorXd* residuals, Eigen::MatrixXd* systemMatrix,
                     Eigen::VectorXd* gradient) override {
        // This replaces the problem of an earlier optimize, so outlier tests called afterwards
        // walk the records of this slice.
        problem.setProblem(map, slice, nullptr);
        return adapter->linearize(jacobian, residuals, systemMatrix, gradient);
    }

    int backEndKind() const override { return kind; }

private:
    const odometry::ParametersSlam parameters;
    const ResidualWeights weights;
    std::unique_ptr<ProblemAdapter> adapter;
    const int kind;
    // Built from the weights and the adapter, so it must stay declared after them: members are
    // initialised in declaration order and destroyed in reverse.
    MapProblem problem;
    IdSet marginalisedKeyFrames;
};

}  // namespace

MapOptimizerBackEnd createMapOptimizerBackEnd(const odometry::Parameters& parameters, int backEnd) {
    if (backEnd == 0)
        backEnd = parameters.slam.useAftOptimizer ? 2 : 1;
    MapOptimizerBackEnd out;
    if (backEnd == 1) {
        out.adapter = createCeresProblemAdapter(parameters);
        out.kind = kCeresKind;
        return out;
    }
    if (backEnd >= 2 && backEnd <= 4) {
        auto adapter = aft::createProblemAdapter(
            ResidualWeights(parameters), parameters.slam.optimizerSinglePrecision, backEnd - 2);
        // The kind follows from the type the adapter reports, not from the number asked for. It is
        // read before the move below, which leaves `adapter` null.
        const int type = adapter->getType();
        if (type == 1)
            out.kind = 3;
        else if (type == 2)
            out.kind = 4;
        else
            util::throwError("unexpected");
        out.adapter = std::move(adapter);
        return out;
    }
    // Reached by negative numbers and by 5 and above, since 0 was resolved at the top.
    util::throwError("built without support %d", backEnd);
}

std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters& parameters,
                                                 int backEnd) {
    return createMapOptimizer(parameters, createMapOptimizerBackEnd(parameters, backEnd));
}

std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters& parameters,
                                                 MapOptimizerBackEnd backEnd) {
    return std::make_unique<MapOptimizerImpl>(parameters, std::move(backEnd));
}

}  // namespace slam
