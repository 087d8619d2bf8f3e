/*
 * Prepares what the drivers of both sides share. The parameter checks run while the arguments for
 * the base constructor are evaluated, so unsupported settings are refused before any base or
 * member exists. The base then receives the label and a bundle adjuster factory, after which the
 * id counter and the key-frame creator are set up.
 */
#include "aft/sync_slam_base.hpp"

#include "aft/map_maintenance_checks.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

constexpr int kVioSideFirstMapPointId = 1;
constexpr int kSlamSideFirstMapPointId = 1000000000;
// The system's own solver: Ceres cannot take the marginalisation prior.
constexpr int kSystemSolverBackEnd = 2;

// The base's label, once the parameters are known to suit this path.
const char* checkedName(const odometry::Parameters& parameters, bool vioSide) {
    util::check(!parameters.slam.useLandmarks, kCheckDriverLandmarks);
    util::check(parameters.slam.mapLoadPath.empty(), kCheckDriverMapLoading);
    util::check(!parameters.slam.icpEnabled, kCheckDriverIcp);
    if (parameters.verbosity < 2)
        return nullptr;
    return vioSide ? "VIO" : "SLAM";
}

SyncSlamBase::BundleAdjusterFactory orSystemSolver(
    const SyncSlamBase::BundleAdjusterFactory& given) {
    // An empty std::function tests false, so the system solver is used only when the caller gave
    // no factory.
    if (given)
        return given;
    return [](const odometry::Parameters& p) {
        return slam::createBundleAdjuster(p, slam::createMapOptimizer(p, kSystemSolverBackEnd));
    };
}

}  // namespace

// The creator is given the address of nextMapPointId, so the counter must stay declared before it:
// members are initialised in declaration order and destroyed in reverse.
SyncSlamBase::SyncSlamBase(const odometry::Parameters& parameters, bool vioSide,
                           slam::DebugPublisher* debugPublisher,
                           const BundleAdjusterFactory& makeBundleAdjuster)
    : slam::SyncSlamBase(checkedName(parameters, vioSide), parameters, debugPublisher,
                         orSystemSolver(makeBundleAdjuster)),
      nextMapPointId(vioSide ? kVioSideFirstMapPointId : kSlamSideFirstMapPointId),
      keyFrameCreator(
          createKeyFrameCreator(&nextMapPointId, this->parameters, vioSide, debugPublisher)) {
    if (this->parameters.slam.useAbsolutePosePrior)
        absolutePoseAligner = createAbsolutePoseAligner(this->parameters);
}

SyncSlamBase::~SyncSlamBase() = default;

}  // namespace aft
