#ifndef TAVIREL_SLAM_MAP_OPTIMIZER_HPP
#define TAVIREL_SLAM_MAP_OPTIMIZER_HPP

// The one component through which every SLAM-side optimisation runs. Given a
// map and a slice it builds the least-squares problem on a problem adapter
// (the Ceres adapter or the system's own solver), solves it in place on the
// map's storage and afterwards answers which reprojection, landmark and
// odometry-link residuals are outliers. It also marginalises key frames into
// a dense prior and linearises a problem. It does not choose what to
// optimise, nor what to do with outliers: its callers do.
//
// A failed solve (status 2) leaves the slice's variables as they were before
// it, so that no NaN or diverged value stays in the map.
//
// Each owner (bundle adjuster, pose optimiser, loop closure, marginalisers,
// factor recoverer, ...) has its own optimiser and uses it on its own thread
// with exclusive access to the map. The outlier tests refer to the most
// recent problem built; with the system solver their costs are those of the
// last successful optimize.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "aft/marginalization_prior.hpp"
#include "aft/problem_adapter.hpp"
#include "slam/map_records.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct MapSlice;

class MapOptimizer {
public:
    // 0 the cost decreased, 1 nothing optimised or no decrease, 2 failed.
    enum Status : int { kDecreased = 0, kNotDecreased = 1, kFailed = 2 };

    // Reserved for a debug publisher; never reported by this implementation.
    struct DebugObservation {
        int keyFrameId = -1;
        int mapPointId = -1;
        int cameraId = -1;
    };

    using ReprojectionCallback =
        std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using OdometryLinkCallback = std::function<void(int fromKeyFrameId, int toKeyFrameId, bool)>;
    using LandmarkCallback =
        std::function<void(int keyFrameId, int landmarkId, int cameraId, bool outlier)>;

    virtual ~MapOptimizer();

    // Builds the problem of `slice` (null or empty: the whole map) and solves
    // it in place. Returns a Status.
    virtual int optimize(Map& map, const MapSlice* slice) = 0;
    // Marginalises the listed key frames (each must be a key frame: internal
    // check 1082 otherwise) out of the slice's problem into `out`, a dense
    // prior over the listed variables' position, rotation and (when present)
    // velocity/bias; false when the back end cannot or fails. Only the
    // system solver marginalises; Ceres raises its internal check.
    virtual bool marginalize(Map& map, const MapSlice* slice,
                             const std::vector<VariableId>& variables, float regularization,
                             MarginalizationPrior& out) = 0;
    // Every reprojection residual of the last problem whose observation still
    // exists: outlier when 2·cost / dimension exceeds the squared
    // slam.reprojectionOutlierThreshold.
    virtual void findReprojectionOutliers(const Map& map, const ReprojectionCallback& callback) = 0;
    // Every relative-pose odometry link of the last problem: consistent when
    // 2·cost is at most slam.odometryLinkOutlierThreshold.
    virtual void checkOdometryLinks(const Map& map, const OdometryLinkCallback& callback) = 0;
    // Every landmark observation of the last problem that still exists:
    // outlier when some corner's cost exceeds the squared threshold.
    virtual void findLandmarkOutliers(const Map& map, const LandmarkCallback& callback) = 0;
    virtual void forEachDebugObservation(
        const Map& map, const std::function<void(const DebugObservation&)>& callback) = 0;
    // Forwarded to the adapter's reserved operation.
    virtual void passThrough(void* first, void* second, void* third) = 0;
    // Builds the problem and evaluates it once at the current values; each
    // output that is not null is filled. Returns the cost.
    virtual double linearize(Map& map, const MapSlice* slice, Eigen::MatrixXd* jacobian,
                             Eigen::VectorXd* residuals, Eigen::MatrixXd* systemMatrix,
                             Eigen::VectorXd* gradient) = 0;
    // 1 Ceres, 3 or 4 the system solver.
    virtual int backEndKind() const = 0;
};

// A problem adapter with its back-end kind.
struct MapOptimizerBackEnd {
    std::unique_ptr<ProblemAdapter> adapter;
    int kind = 0;
};

// backEnd 0 chooses by slam.useAftOptimizer (2, else 1); 1 Ceres; 2, 3 or 4
// the system solver with variant backEnd − 2, in single precision with
// slam.optimizerSinglePrecision. Another value: "built without support %d";
// a system adapter of an unknown type: "unexpected".
MapOptimizerBackEnd createMapOptimizerBackEnd(const odometry::Parameters& parameters, int backEnd);

// The map optimiser on the back end that createMapOptimizerBackEnd makes.
// Warns once when useVioAbsolutePrior meets useAbsolutePosePrior or
// useLandmarks (the VIO prior is then left out).
std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters& parameters,
                                                 int backEnd);

// The map optimiser on a given adapter of the given kind (1: loop-closure
// links keep their switch variable; 3 or 4: the system solver, see
// map_problem.hpp).
std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters& parameters,
                                                 MapOptimizerBackEnd backEnd);

}  // namespace slam

#endif
