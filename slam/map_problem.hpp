#ifndef TAVIREL_SLAM_MAP_PROBLEM_HPP
#define TAVIREL_SLAM_MAP_PROBLEM_HPP

// The map optimiser's problem building: turns a map, a slice and, for
// marginalisation, a set of key-frame ids into variables and residual blocks
// on a problem adapter. Variables are registered by address into the map's
// own records, so a solve changes the map in place. For each reprojection,
// landmark and relative-pose odometry-link residual it records the handle the
// adapter returned, so that the optimiser can test those residuals later.
//
// Which residual represents what:
// - key frames: pose variables (the anchor's position constant, its
//   orientation held or tied by a gauge fix), velocity/bias states;
// - map points and landmark corners (constant): point variables;
// - cameras: pose variables and, when calibrated, intrinsics with a prior;
// - observations: reprojections, with depth when measured;
// - odometry links: pose-graph constraints, IMU, recovered-IMU or VIO
//   factors by kind; loop-closure links: switchable pose-graph constraints;
// - pose samples: absolute pose priors, velocity priors, VIO pose priors;
// - gravity priors on the first VIO key frame or on every key frame without
//   inertial states; the map's marginalisation prior.
//
// The system solver has no switch variables: on it a loop-closure link is a
// plain pose-graph constraint weighted by its current switch value, which
// stays as it is.
//
// Owned by one map optimiser and used on its thread.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "aft/marginalization_prior.hpp"
#include "aft/problem_adapter.hpp"
#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "slam/optimization/variable_intrinsics_reprojection.hpp"

namespace slam {

using BlockHandle = ProblemAdapter::ResidualBlockHandle;

struct ReprojectionBlockRecord {
    int keyFrameId = 0;
    int mapPointId = 0;
    int cameraId = 0;
    bool hasDepth = false;
    BlockHandle handle = 0;
};

struct LandmarkBlockRecord {
    int keyFrameId = 0;
    int landmarkId = 0;
    int cameraId = 0;
    std::vector<BlockHandle> handles;
};

struct OdometryLinkBlockRecord {
    int fromKeyFrameId = 0;
    int toKeyFrameId = 0;
    BlockHandle handle = 0;
};

// M = blockdiag(B2 / a², (‖B1‖_F / b²)·I₃) of the 18 link values (B1 the
// rotation block, values 0–8; B2 the position block, 9–17), position first,
// and its upper-triangular factor U with UᵀU = M. An M without a Cholesky
// factor is regularised (eigenvalues raised to 1e-6 of the largest); false,
// U untouched, when nothing is left to factor (all zero, negative or not
// finite).
bool poseGraphSqrtInformation(const LinkStatistics& values, float a, float b,
                              Eigen::Matrix<float, 6, 6>& sqrtInformation);

// The rotation R that turns the unit ray of the normalised point onto the
// optical axis (identity within 0.001 rad) and the inverse depth
// 1 / max(depth, minimumDepth).
void alignRayToAxis(const Eigen::Vector2d& normalized, float depth, float minimumDepth,
                    Eigen::Matrix3f& rotation, float& inverseDepth);

// The square-root information of an absolute pose sample as a pose prior
// about `mean`: position rows chol(Σp⁻¹) of the position error in the mean's
// frame, rotation rows chol(Σr⁻¹), each times its scale; a sample without
// orientation has zero rotation rows, ignoreZ zeroes the third position row.
// False when the position covariance has no inverse factor.
bool absolutePoseSqrtInformation(const AbsolutePoseSample& sample, const util::SE3& mean,
                                 float positionScale, float rotationScale, bool ignoreZ,
                                 Eigen::Matrix<float, 6, 6>& sqrtInformation);

class MapProblem {
public:
    // `switchableLoopClosures`: the adapter registers switch variables.
    MapProblem(const odometry::Parameters& parameters, const ResidualWeights& weights,
               ProblemAdapter& adapter, bool switchableLoopClosures);

    // Clears the adapter and builds the problem; `slice` null or empty means
    // the whole map; the velocity/bias states of `marginalisedKeyFrames` (may
    // be null) join the pose group of the elimination order. Errors leave a
    // partial problem that the next call clears.
    void setProblem(Map& map, const MapSlice* slice, const IdSet* marginalisedKeyFrames);

    // The values of every registered variable, to put back after a failed
    // solve.
    void saveVariables();
    void restoreVariables();

    const MapSlice& slice() const { return problemSlice; }
    bool isRegistered(const VariableId& v) const { return registeredVariables.count(v) != 0; }
    const std::vector<ReprojectionBlockRecord>& reprojections() const { return reprojectionBlocks; }
    const std::vector<LandmarkBlockRecord>& landmarks() const { return landmarkBlocks; }
    const std::vector<OdometryLinkBlockRecord>& odometryLinks() const { return odometryLinkBlocks; }
    const ProblemAdapter::VariableList& priorVariableList() const { return priorVariables; }

private:
    struct Flags {
        bool usePosePrior = false;
        bool vioStates = false;
        bool holdAnchorOrientation = false;
    };

    void registerVariables(Map& map, const IdSet* marginalisedKeyFrames, const Flags& flags);
    void addKeyFrameBlocks(Map& map, KeyFrame& keyFrame, const Flags& flags);
    void addLandmarkBlocks(Map& map, KeyFrame& keyFrame);
    void addPoseSampleBlocks(Map& map, KeyFrame& keyFrame, const Flags& flags);
    void addMarginalizationPriorBlock(Map& map);
    void addReprojectionBlocks(Map& map);
    void addOdometryLinkFactor(Map& map, KeyFrame& keyFrame, const OdometryLink& link);
    BlockHandle addPoseGraphLink(KeyFrame& from, KeyFrame& to, const util::SE3& relativePose,
                                 const LinkStatistics& values, double* switchVariable);
    BlockHandle addObservationResidual(Map& map, KeyFrame& keyFrame, const KeyFrameMotion* motion,
                                       double* point, int cameraId, const Eigen::Vector2f& pixel,
                                       bool hasDepth, float depth, bool variableIntrinsics,
                                       const optimization::IntrinsicsProjection* projection);
    void addGravityPrior(KeyFrame& keyFrame, float weight);
    const KeyFrameMotion* motionOf(const Map& map, int keyFrameId) const;
    const optimization::IntrinsicsProjection* projectionOf(const Map& map, int cameraId) const;
    bool cameraFixed(int cameraId) const {
        return problemSlice.isFixed({VariableId::kCamera, cameraId});
    }
    void remember(double* values, int size);

    const odometry::ParametersSlam slamParameters;
    const ResidualWeights weights;
    ProblemAdapter& adapter;
    const bool switchableLoopClosures;

    MapSlice problemSlice;
    VariableIdSet registeredVariables;
    std::vector<ReprojectionBlockRecord> reprojectionBlocks;
    std::vector<LandmarkBlockRecord> landmarkBlocks;
    std::vector<OdometryLinkBlockRecord> odometryLinkBlocks;
    // Node-based: the records hold pointers to the functions.
    std::unordered_map<int, optimization::IntrinsicsProjection> intrinsicsProjections;
    ProblemAdapter::VariableList priorVariables;
    MarginalizationPrior marginalizationPrior;
    // Stereo weights of depth reprojections.
    Eigen::Matrix3f stereoWeight = Eigen::Matrix3f::Zero();

    // The registered storage and its saved values.
    std::vector<std::pair<double*, int>> variableStorage;
    std::vector<double> savedValues;
};

}  // namespace slam

#endif
