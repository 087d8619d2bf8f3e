/*
 * Turns a slice of the map into an optimisation problem on a ProblemAdapter. setProblem drops the
 * previous problem, registers the variables and then adds the residual blocks that refer to them.
 * Variables and blocks get pointers straight into the map's poses, points and states, so these
 * must stay at their addresses while the problem is in use. Handles of reprojection, landmark and
 * relative-pose odometry blocks are recorded with the ids they belong to. saveVariables and
 * restoreVariables copy the remembered values out and back through the same pointers.
 */
#include "slam/map_problem.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "slam/map_optimizer_checks.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

namespace {

// Floor for the depth handed to alignRayToAxis; it caps the inverse depth at 1000.
constexpr float kMinimumRayDepth = 0.001f;

double* positionOf(util::SE3& pose) {
    return pose.translation.data();
}
// Eigen keeps the coefficients in the order x, y, z, w; the four values are registered as one
// variable in that order.
double* orientationOf(util::SE3& pose) {
    return pose.rotation.coeffs().data();
}

// registerVariables and addKeyFrameBlocks both ask this about the anchor key frame. The two
// answers must agree, or the anchor's orientation could end up both held and gauge-constrained, or
// neither.
bool hasMarkerSample(const Map& map, int keyFrameId) {
    for (const KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrameId))
        if (s.kind == KeyFramePoseSample::kSlamSideMarker ||
            s.kind == KeyFramePoseSample::kVioSideMarker)
            return true;
    return false;
}

// The upper factor U of a symmetric positive definite M (UᵀU = M); a matrix
// without one is raised to eigenvalues of at least 1e-6 of its largest.
template <int N>
bool upperFactor(const Eigen::Matrix<double, N, N>& m, Eigen::Matrix<double, N, N>& u) {
    if (!m.allFinite())
        return false;
    // The Cholesky factorisation reads one triangle only; averaging with the transpose lets both
    // halves count.
    const Eigen::Matrix<double, N, N> symmetric = 0.5 * (m + m.transpose());
    Eigen::LLT<Eigen::Matrix<double, N, N>> llt(symmetric);
    if (llt.info() == Eigen::Success && llt.matrixU().toDenseMatrix().allFinite()) {
        u = llt.matrixU();
        return true;
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> eigen(symmetric);
    if (eigen.info() != Eigen::Success)
        return false;
    const double largest = eigen.eigenvalues().maxCoeff();
    // Without a positive eigenvalue, as with a zero matrix, there is no scale to raise the others
    // to, so the factorisation fails.
    if (!(largest > 0) || !std::isfinite(largest))
        return false;
    // Eigenvalues 4, 0 and −1 become 4, 4e-6 and 4e-6: directions without information get a tiny
    // weight and the matrix can be factored.
    const Eigen::Matrix<double, N, 1> raised = eigen.eigenvalues().cwiseMax(1e-6 * largest);
    const Eigen::Matrix<double, N, N> regular =
        eigen.eigenvectors() * raised.asDiagonal() * eigen.eigenvectors().transpose();
    Eigen::LLT<Eigen::Matrix<double, N, N>> second(0.5 * (regular + regular.transpose()));
    if (second.info() != Eigen::Success)
        return false;
    u = second.matrixU();
    return u.allFinite();
}

// The inverse's upper factor chol(Σ⁻¹) of a covariance.
bool inverseFactor(const Eigen::Matrix3d& covariance, Eigen::Matrix3d& u) {
    if (!covariance.allFinite())
        return false;
    // No eigenvalue is raised here, unlike in upperFactor: a covariance that is not positive
    // definite is refused, because a variance lifted from zero to a tiny value would turn into a
    // huge weight.
    Eigen::LLT<Eigen::Matrix3d> llt(0.5 * (covariance + covariance.transpose()));
    if (llt.info() != Eigen::Success)
        return false;
    // A variance of 0.04 gives an information of 25 and a factor of 5, one over the standard
    // deviation of 0.2.
    const Eigen::Matrix3d information = llt.solve(Eigen::Matrix3d::Identity());
    return upperFactor<3>(information, u);
}

}  // namespace

// The first nine values are a row-major 3×3 block for rotation, the next nine one for position,
// while the result has position first. Position keeps its full matrix, divided by a². Rotation
// keeps only its Frobenius norm, applied equally to three axes and divided by b²: an identity
// block with b = 1 gives √3 ≈ 1.73 on the diagonal and a factor of about 1.32. All-zero values
// return false, and the output is written only on success.
bool poseGraphSqrtInformation(const LinkStatistics& values, float a, float b,
                              Eigen::Matrix<float, 6, 6>& sqrtInformation) {
    Eigen::Matrix3d rotation, position;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            rotation(r, c) = values[std::size_t(r * 3 + c)];
            position(r, c) = values[std::size_t(9 + r * 3 + c)];
        }
    const double a2 = double(a) * a, b2 = double(b) * b;
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    m.topLeftCorner<3, 3>() = position / a2;
    m.bottomRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * (rotation.norm() / b2);
    Eigen::Matrix<double, 6, 6> u;
    if (!upperFactor<6>(m, u))
        return false;
    sqrtInformation = u.cast<float>();
    return true;
}

// Finds the rotation that takes the ray through a normalised point onto the z axis. For (1, 0) the
// unit ray is (0.71, 0, 0.71), its cross product with z is (0, 0.71, 0), and the result is a turn
// of −45° about y.
void alignRayToAxis(const Eigen::Vector2d& normalized, float depth, float minimumDepth,
                    Eigen::Matrix3f& rotation, float& inverseDepth) {
    const Eigen::Vector3d u = Eigen::Vector3d(normalized.x(), normalized.y(), 1).normalized();
    const Eigen::Vector3d cross = Eigen::Vector3d::UnitZ().cross(u);
    const double sine = cross.norm();
    // Rounding can push the sine just above 1, where asin would return NaN.
    const double angle = std::asin(std::min(sine, 1.0));
    // Close to the axis the cross product is too short to give a dependable direction, so up to
    // 0.001 rad the rotation is left out.
    if (std::abs(angle) <= 0.001 || sine == 0) {
        rotation.setIdentity();
    } else {
        rotation = Eigen::AngleAxisd(-angle, cross / sine).toRotationMatrix().cast<float>();
    }
    // A depth of 4 gives 0.25; zero or a negative depth falls back to the minimum, so that 0.001
    // gives 1000.
    inverseDepth = 1.0f / std::max(depth, minimumDepth);
}

// The position part is required and decides the return value; the orientation part is optional.
// Both blocks are inverse square roots of covariances, multiplied by their scale, so a larger
// scale makes the prior stronger.
bool absolutePoseSqrtInformation(const AbsolutePoseSample& sample, const util::SE3& mean,
                                 float positionScale, float rotationScale, bool ignoreZ,
                                 Eigen::Matrix<float, 6, 6>& sqrtInformation) {
    // The prior's position error is taken in the mean's frame.
    const Eigen::Matrix3d r = util::SE3::rotationMatrix(util::SE3::normalized(mean));
    const Eigen::Matrix3d positionCovariance = r.transpose() * sample.positionCovariance * r;
    Eigen::Matrix3d positionFactor;
    if (!inverseFactor(positionCovariance, positionFactor))
        return false;
    sqrtInformation.setZero();
    sqrtInformation.topLeftCorner<3, 3>() = (positionFactor * positionScale).cast<float>();
    Eigen::Matrix3d rotationFactor;
    // Without a usable orientation covariance the lower-right block stays zero and the prior
    // constrains position alone.
    if (sample.hasOrientation && inverseFactor(sample.orientationCovariance, rotationFactor))
        sqrtInformation.bottomRightCorner<3, 3>() = (rotationFactor * rotationScale).cast<float>();
    // Row 2 of an upper factor has only its z entry, so clearing it drops that residual. Rows 0
    // and 1 keep their coupling to z. The axis meant is the z axis of the mean's frame, in which
    // the covariance was expressed above.
    if (ignoreZ)
        sqrtInformation.row(2).setZero();
    return true;
}

MapProblem::MapProblem(const odometry::Parameters& parameters, const ResidualWeights& weights,
                       ProblemAdapter& adapter, bool switchableLoopClosures)
    : slamParameters(parameters.slam),
      weights(weights),
      adapter(adapter),
      switchableLoopClosures(switchableLoopClosures) {}

// Keeps the address and length, not the values. The order of these calls becomes the layout of
// savedValues.
void MapProblem::remember(double* values, int size) {
    variableStorage.emplace_back(values, size);
}

// Values are laid end to end: a key frame with a velocity-bias state takes 3 + 4 + 9 = 16 doubles.
// A second call replaces the first snapshot.
void MapProblem::saveVariables() {
    savedValues.clear();
    for (const auto& entry : variableStorage)
        savedValues.insert(savedValues.end(), entry.first, entry.first + entry.second);
}

void MapProblem::restoreVariables() {
    std::size_t at = 0;
    for (const auto& entry : variableStorage) {
        // With nothing saved since setProblem, the first entry already fails this test and the map
        // keeps its current values.
        if (at + std::size_t(entry.second) > savedValues.size())
            return;
        std::copy(savedValues.begin() + long(at), savedValues.begin() + long(at) + entry.second,
                  entry.first);
        at += std::size_t(entry.second);
    }
}

// A row time of zero is treated like missing motion, since the time offset would be zero for any
// pixel row. Null then lets addObservationResidual choose the simpler depth block.
const KeyFrameMotion* MapProblem::motionOf(const Map& map, int keyFrameId) const {
    if (!map.hasKeyFrameMotion(keyFrameId))
        return nullptr;
    const KeyFrameMotion& motion = map.getKeyFrameMotion(keyFrameId);
    return motion.rowTime != 0 ? &motion : nullptr;
}

// Entries are made in registerVariables and dropped by the next setProblem. The pointer is stored
// in residual blocks, so it is good only between the two.
const optimization::IntrinsicsProjection* MapProblem::projectionOf(const Map&, int cameraId) const {
    return &util::unorderedMapAt(intrinsicsProjections, cameraId);
}

// Key frames in marginalisedKeyFrames get their velocity-bias variable registered as grouped; a
// null set groups none.
void MapProblem::setProblem(Map& map, const MapSlice* slice, const IdSet* marginalisedKeyFrames) {
    problemSlice.setFromMap(map, slice);
    adapter.clear();
    registeredVariables.clear();
    reprojectionBlocks.clear();
    landmarkBlocks.clear();
    odometryLinkBlocks.clear();
    intrinsicsProjections.clear();
    variableStorage.clear();
    // The snapshot goes together with the variable list that defines its layout; if it were kept,
    // restoreVariables could write old values into different variables.
    savedValues.clear();

    Flags flags;
    flags.usePosePrior = slamParameters.useAbsolutePosePrior;
    // With either of these options the pose prior also needs a non-zero alignment status.
    if (slamParameters.useAftOptimizer || slamParameters.aftVio)
        flags.usePosePrior = flags.usePosePrior && map.alignmentStatus() != 0;
    // A single key frame with a velocity-bias state switches the whole problem: the flag selects
    // which gravity prior is used and whether the anchor's orientation may be held.
    for (const VariableId& v : problemSlice.variables)
        if (v.kind == VariableId::kKeyFrame && map.hasVelocityBias(v.id)) {
            flags.vioStates = true;
            break;
        }
    flags.holdAnchorOrientation = problemSlice.fixAnchorOrientation && flags.vioStates;

    stereoWeight.setZero();
    if (map.cameraCount() >= 2) {
        auto camera = map.cameras().begin();
        const util::SE3& c0 = camera->second.pose;
        const util::SE3& c1 = (++camera)->second.pose;
        // Composing one camera pose with the inverse of the other gives the transform between the
        // first two cameras in the map's order; the length of its translation is the baseline.
        const double baseline = util::SE3::compose(c1, util::SE3::inverse(c0)).translation.norm();
        const double sigma = slamParameters.reprojectionNoise;
        stereoWeight.diagonal() << float(1 / sigma), float(1 / sigma),
            float(baseline / slamParameters.disparityNoiseScale / sigma);
    }

    // Has to run before blocks are added: they ask isRegistered, and the intrinsics prior looks
    // into intrinsicsProjections, both of which are filled here.
    registerVariables(map, marginalisedKeyFrames, flags);

    for (const VariableId& v : problemSlice.variables) {
        if (v.kind == VariableId::kCamera) {
            const Camera& camera = map.getCamera(v.id);
            // Only intrinsics that are variables can take a prior.
            if (slamParameters.optimizeCameraIntrinsics && !problemSlice.isFixed(v) &&
                intrinsicsProjections.count(v.id) != 0) {
                ProblemAdapter::IntrinsicsPrior prior;
                prior.weight = weights.intrinsicsPriorWeight;
                prior.count = camera.model->parameterCount();
                prior.unitCount =
                    slamParameters.intrinsicsPriorVariant ==
                            odometry::ParametersSlam::IntrinsicsPriorVariant::ONE_PARAMETER
                        ? 1
                        : 2;
                prior.intrinsics = map.getCamera(v.id).model->parameters();
                adapter.addIntrinsicsPrior(prior);
            }
        } else if (v.kind == VariableId::kKeyFrame) {
            addKeyFrameBlocks(map, map.getKeyFrame(v.id, true), flags);
        }
    }
    // The prior is added only if its variables are registered, which is settled by now.
    if (map.hasMarginalizationPrior())
        addMarginalizationPriorBlock(map);
    addReprojectionBlocks(map);
    adapter.finalizeProblem();
}

// Fixed variables are registered too, only marked constant, so that residuals can still refer to
// them. What is registered here is also remembered for saveVariables, except the landmark corners.
void MapProblem::registerVariables(Map& map, const IdSet* marginalisedKeyFrames,
                                   const Flags& flags) {
    const bool marginalizationPrior = map.hasMarginalizationPrior();
    for (const VariableId& v : problemSlice.variables) {
        // A variable named twice is registered once: adapters refuse a second
        // registration of the same storage.
        if (!registeredVariables.insert(v).second)
            continue;
        const bool fixed = problemSlice.isFixed(v);
        switch (v.kind) {
            case VariableId::kKeyFrame: {
                KeyFrame& keyFrame = map.getKeyFrame(v.id, true);
                const bool isAnchor = v.id == problemSlice.anchorKeyFrameId;
                // The anchor's position is constant in any case; its orientation has three
                // outcomes. With flags.holdAnchorOrientation set, no marker sample and no
                // marginalisation prior it is held. Without the prior but with a marker, or with
                // the flag unset, it is free and addKeyFrameBlocks adds a gauge constraint. With
                // the prior it is free and gets no gauge constraint.
                const bool orientationHeld = isAnchor && flags.holdAnchorOrientation &&
                                             !hasMarkerSample(map, v.id) && !marginalizationPrior;
                ProblemAdapter::PoseVariables pose;
                pose.position = positionOf(keyFrame.pose);
                pose.orientation = orientationOf(keyFrame.pose);
                pose.positionConstant = fixed || isAnchor;
                pose.orientationConstant = fixed || orientationHeld;
                adapter.addPoseVariable(pose);
                remember(pose.position, 3);
                remember(pose.orientation, 4);
                if (map.hasVelocityBias(v.id)) {
                    double* state = map.getVelocityBias(v.id).values.data();
                    const bool grouped =
                        marginalisedKeyFrames != nullptr && marginalisedKeyFrames->count(v.id) != 0;
                    // The nine state values are held whenever the anchor's orientation is held,
                    // not only for fixed key frames.
                    adapter.addVelocityBiasVariable({state, fixed || orientationHeld}, grouped);
                    remember(state, 9);
                }
                break;
            }
            case VariableId::kMapPoint: {
                double* position = map.getMapPoint(v.id).position.data();
                adapter.addPointVariable({position, fixed});
                remember(position, 3);
                break;
            }
            case VariableId::kCamera: {
                Camera& camera = map.getCamera(v.id);
                Camera::Model* model = camera.model.get();
                // A camera without a model counts as having no parameters and is registered with
                // its pose alone.
                const int count = model != nullptr ? model->parameterCount() : 0;
                const bool variableIntrinsics = slamParameters.optimizeCameraIntrinsics && !fixed &&
                                                count >= 1 &&
                                                slamParameters.useSecondViewObservations;
                ProblemAdapter::CameraVariables variables;
                variables.position = positionOf(camera.pose);
                variables.orientation = orientationOf(camera.pose);
                variables.intrinsics = variableIntrinsics ? model->parameters() : nullptr;
                variables.intrinsicsCount = variableIntrinsics ? count : 0;
                variables.positionConstant = fixed || !slamParameters.optimizeCameraPositions;
                variables.orientationConstant = fixed || !slamParameters.optimizeCameraOrientations;
                variables.noIntrinsics = !variableIntrinsics;
                adapter.addCameraVariables(variables);
                remember(variables.position, 3);
                remember(variables.orientation, 4);
                if (variableIntrinsics) {
                    remember(variables.intrinsics, count);
                    // The projection takes its parameters from theta rather than from the model,
                    // so it can be evaluated at trial values. It captures the raw model pointer,
                    // so the model must outlive the problem. When the model cannot project the
                    // point, it returns false and leaves the projected pixel unwritten.
                    intrinsicsProjections[v.id] = [model](const double* n, const double* theta,
                                                          double* projected, double* dn,
                                                          double* dtheta) {
                        Eigen::Vector2d pixel;
                        if (!model->normalizedToPixel(Eigen::Vector2d(n[0], n[1]), pixel, theta, dn,
                                                      dtheta))
                            return false;
                        projected[0] = pixel.x();
                        projected[1] = pixel.y();
                        return true;
                    };
                }
                break;
            }
            default:
                break;
        }
    }
    // Covers the landmarks of the whole map, not just the slice. The corners are constant, so they
    // are neither remembered for restoring nor entered in registeredVariables.
    if (slamParameters.useLandmarks) {
        for (auto& entry : map.landmarks())
            for (Eigen::Vector3d& corner : entry.second.corners)
                adapter.addPointVariable({corner.data(), true});
    }
}

// Adds what hangs on one key frame: landmark corners, the odometry link to its predecessor, loop
// closures, pose samples, gravity and the gauge constraint. Map points are handled separately in
// addReprojectionBlocks. A link is added only when the key frame at its other end is registered.
void MapProblem::addKeyFrameBlocks(Map& map, KeyFrame& keyFrame, const Flags& flags) {
    const int id = keyFrame.id;
    if (slamParameters.useLandmarks)
        addLandmarkBlocks(map, keyFrame);
    const bool prior = map.hasMarginalizationPrior();
    if (!slamParameters.disableImuPreIntegration) {
        if (keyFrame.previous != nullptr) {
            const int previousId = keyFrame.previous->id;
            OdometryLink* link = map.findOdometryLink(previousId, id);
            if (link != nullptr && isRegistered({VariableId::kKeyFrame, previousId}))
                addOdometryLinkFactor(map, keyFrame, *link);
        } else if (flags.vioStates && !prior) {
            // A key frame without a predecessor has no link to lean on, so gravity gives it a
            // reference for its tilt. This is skipped when a marginalisation prior exists.
            addGravityPrior(keyFrame, weights.gravityPriorWeight);
        }
    }
    for (auto& entry : map.loopClosureLinks(id)) {
        if (!isRegistered({VariableId::kKeyFrame, entry.first}))
            continue;
        LoopClosureLink& link = entry.second;
        // Scaling a copy keeps the map's statistics unchanged, so building the problem again does
        // not compound the weight. The statistics act as information, so a link weight of 4
        // doubles the square-root factor.
        LinkStatistics values = link.statistics;
        for (float& value : values)
            value *= slamParameters.loopClosureLinkWeight;
        // Passing the address of the link's weight lets it serve as the switch variable, so a
        // solved switch value ends up in the map.
        addPoseGraphLink(keyFrame, map.getKeyFrame(entry.first, true), link.relativePose, values,
                         &link.weight);
    }
    addPoseSampleBlocks(map, keyFrame, flags);
    // The counterpart for problems without velocity-bias states: it applies to key frames with or
    // without a predecessor. A sigma of 0.1 gives a weight of 10; zero or less turns it off.
    if (slamParameters.gravityPriorSigma > 0 && !flags.vioStates &&
        !slamParameters.disableImuPreIntegration)
        addGravityPrior(keyFrame, 1.0f / slamParameters.gravityPriorSigma);
    // Mirrors the orientationHeld test in registerVariables. Change both together, or the anchor's
    // rotation may lose its reference or be constrained twice.
    if (id == problemSlice.anchorKeyFrameId &&
        !(flags.holdAnchorOrientation && !hasMarkerSample(map, id)) && !prior) {
        ProblemAdapter::ResidualBlock::GaugeFixConstraint gauge;
        gauge.referenceOrientation = keyFrame.vioPose.rotation.coeffs().cast<float>();
        gauge.orientation = orientationOf(keyFrame.pose);
        adapter.addGaugeFixConstraint(gauge);
    }
}

// Makes one record per usable observation, with the handles of its corner residuals. The record is
// kept even if no corner yields a block.
void MapProblem::addLandmarkBlocks(Map& map, KeyFrame& keyFrame) {
    const int id = keyFrame.id;
    const KeyFrameMotion* motion = motionOf(map, id);
    for (const LandmarkObservation& observation : map.keyFrameLandmarkObservations(id)) {
        if (!observation.valid || !observation.hasDefinition)
            continue;
        LandmarkBlockRecord record;
        record.keyFrameId = id;
        record.landmarkId = observation.landmarkId;
        record.cameraId = observation.cameraId;
        Landmark& landmark = map.getLandmark(observation.landmarkId);
        const bool variableIntrinsics =
            slamParameters.optimizeCameraIntrinsics && !cameraFixed(observation.cameraId);
        const optimization::IntrinsicsProjection* projection =
            variableIntrinsics ? projectionOf(map, observation.cameraId) : nullptr;
        for (std::size_t i = 0; i < observation.cornerPixels.size(); ++i) {
            // Corner i of the landmark belongs to pixel i and depth i of the observation, so the
            // three lists must share one order.
            Eigen::Vector3d& corner = util::at(landmark.corners, i);
            // The −1 is only a filler: addObservationResidual does not read the depth when
            // hasDepth is false.
            const float depth = observation.hasDepth ? util::at(observation.cornerDepths, i) : -1;
            const BlockHandle handle =
                addObservationResidual(map, keyFrame, motion, corner.data(), observation.cameraId,
                                       observation.cornerPixels[i], observation.hasDepth, depth,
                                       variableIntrinsics, projection);
            // A corner whose pixel cannot be normalised is left out, so a position in the handle
            // list need not equal the corner's index.
            if (handle != 0)
                record.handles.push_back(handle);
        }
        landmarkBlocks.push_back(std::move(record));
    }
}

// A break inside this switch ends only the current sample; the loop goes on with the next one, so
// one unusable sample does not cost the key frame its other priors.
void MapProblem::addPoseSampleBlocks(Map& map, KeyFrame& keyFrame, const Flags& flags) {
    const int id = keyFrame.id;
    for (const KeyFramePoseSample& sample : map.keyFramePoseSamples(id)) {
        switch (sample.kind) {
            case KeyFramePoseSample::kAbsolutePose: {
                if (!flags.usePosePrior)
                    break;
                ProblemAdapter::ResidualBlock::PosePrior prior;
                prior.meanPosition = sample.sample.position;
                prior.meanOrientation = sample.sample.orientation;
                const util::SE3 mean(prior.meanPosition, Eigen::Quaterniond(prior.meanOrientation));
                if (!absolutePoseSqrtInformation(
                        sample.sample, mean, slamParameters.absolutePosePriorPositionScale,
                        slamParameters.absolutePosePriorRotationScale,
                        slamParameters.absolutePosePriorIgnoreZ, prior.sqrtInformation)) {
                    util::warn(
                        "Absolute pose sample of key frame %d skipped: its position "
                        "covariance is not positive definite",
                        id);
                    break;
                }
                prior.position = positionOf(keyFrame.pose);
                prior.orientation = orientationOf(keyFrame.pose);
                adapter.addPosePrior(prior);
                break;
            }
            case KeyFramePoseSample::kFrameMarker:
                if (map.hasVelocityBias(id))
                    adapter.addVelocityBiasPrior({1, map.getVelocityBias(id).values.data()});
                break;
            case KeyFramePoseSample::kSlamSideMarker: {
                // This prior pulls the pose towards vioPose. It gives way when absolute poses or
                // landmarks are enabled, and is also off without IMU pre-integration.
                if (!slamParameters.useVioAbsolutePrior || slamParameters.useAbsolutePosePrior ||
                    slamParameters.useLandmarks || slamParameters.disableImuPreIntegration)
                    break;
                ProblemAdapter::ResidualBlock::PosePrior prior;
                prior.meanPosition = keyFrame.vioPose.translation;
                prior.meanOrientation = keyFrame.vioPose.rotation.coeffs();
                prior.sqrtInformation.setZero();
                // Rows 0 to 2 weigh position and rows 3 to 5 rotation, each by one over its sigma:
                // 0.5 gives 2.
                for (int i = 0; i < 3; ++i) {
                    prior.sqrtInformation(i, i) =
                        1.0f / slamParameters.vioAbsolutePriorPositionSigma;
                    prior.sqrtInformation(3 + i, 3 + i) =
                        1.0f / slamParameters.vioAbsolutePriorRotationSigma;
                }
                prior.position = positionOf(keyFrame.pose);
                prior.orientation = orientationOf(keyFrame.pose);
                adapter.addPosePrior(prior);
                break;
            }
            case KeyFramePoseSample::kVioSideMarker:
                if (!map.hasMarginalizationPrior())
                    adapter.addVelocityBiasPrior({0, map.getVelocityBias(id).values.data()});
                break;
            default:
                util::throwError("unsupported %d", sample.kind);
        }
    }
}

// Constrains tilt only. g is the world's z axis turned into the key frame by the inverse of its
// vioPose rotation; turning the world about z leaves g unchanged, so heading plays no part in it.
// The two basis columns span the plane perpendicular to g. For an identity rotation g is (0, 0,
// 1), the axis is x, and the columns are (0, 1, 0) and (−1, 0, 0).
void MapProblem::addGravityPrior(KeyFrame& keyFrame, float weight) {
    const Eigen::Vector3d g =
        keyFrame.vioPose.rotation.normalized().conjugate() * Eigen::Vector3d::UnitZ();
    // The axis on which g has the smallest component (x before y before z).
    int axis = 0;
    // The smallest component of a unit vector is at most 0.58 in size, so the cross product with
    // that axis is at least 0.82 long and can be normalised without trouble.
    for (int i = 1; i < 3; ++i)
        if (std::abs(g[i]) < std::abs(g[axis]))
            axis = i;
    const Eigen::Vector3d e1 = g.cross(Eigen::Vector3d::Unit(axis)).normalized();
    // Needs no normalising, since g and e1 are perpendicular unit vectors.
    const Eigen::Vector3d e2 = g.cross(e1);
    ProblemAdapter::ResidualBlock::GravityPrior prior;
    prior.tangentBasis.col(0) = e1.cast<float>();
    prior.tangentBasis.col(1) = e2.cast<float>();
    prior.direction = Eigen::Vector3f::UnitZ();
    prior.sqrtInformation = Eigen::Matrix2f::Identity() * weight;
    prior.orientation = orientationOf(keyFrame.pose);
    adapter.addGravityPrior(prior);
}

// Used for loop closures, which pass a switch variable, and for relative-pose odometry links,
// which pass null. A return value of 0 means that no block was added.
BlockHandle MapProblem::addPoseGraphLink(KeyFrame& from, KeyFrame& to,
                                         const util::SE3& relativePose,
                                         const LinkStatistics& values, double* switchVariable) {
    // The scale divides, so with a fixed map the factor 0.2 makes the position information 25
    // times larger and its square root 5 times larger.
    const float a = slamParameters.poseGraphPositionScale * (slamParameters.fixedMap ? 0.2f : 1.0f);
    const float b = slamParameters.poseGraphRotationScale;
    Eigen::Matrix<float, 6, 6> u;
    if (!poseGraphSqrtInformation(values, a, b, u)) {
        util::warn("Pose-graph link %d-%d skipped: its weights have no square root", from.id,
                   to.id);
        return 0;
    }
    if (switchVariable != nullptr && switchableLoopClosures) {
        ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint block;
        block.relativePosition = relativePose.translation;
        block.relativeOrientation = relativePose.rotation.coeffs();
        block.sqrtInformation = u;
        // A prior variance of 0.25 gives a weight of 2.
        block.switchPriorWeight = 1.0f / std::sqrt(slamParameters.switchPriorVariance);
        block.positionA = positionOf(from.pose);
        block.orientationA = orientationOf(from.pose);
        block.positionB = positionOf(to.pose);
        block.orientationB = orientationOf(to.pose);
        block.switchVariable = switchVariable;
        // The switch is remembered here rather than in registerVariables, so that restoreVariables
        // also resets it along with the poses.
        remember(switchVariable, 1);
        return adapter.addRobustPoseGraphConstraint(block);
    }
    ProblemAdapter::ResidualBlock::PoseGraphConstraint block;
    block.relativePosition = relativePose.translation;
    // The switch value is limited to the range 0 to 1 and multiplies the square root: at 0.5 the
    // residuals are halved and their squared cost falls to a quarter, while 1.4 counts as 1.
    block.relativeOrientation = relativePose.rotation.coeffs();
    // Without a switch variable the link weighs what its switch says now.
    block.sqrtInformation =
        switchVariable != nullptr ? u * float(std::clamp(*switchVariable, 0.0, 1.0)) : u;
    block.positionA = positionOf(from.pose);
    block.orientationA = orientationOf(from.pose);
    block.positionB = positionOf(to.pose);
    block.orientationB = orientationOf(to.pose);
    return adapter.addPoseGraphConstraint(block);
}

// The caller has already checked that previous is set and registered. Only relative-pose links are
// recorded in odometryLinkBlocks; the other kinds add their factor without keeping a handle.
void MapProblem::addOdometryLinkFactor(Map& map, KeyFrame& keyFrame, const OdometryLink& link) {
    KeyFrame& previous = *keyFrame.previous;
    // Fills the pointers shared by the inertial factors: A is the earlier key frame, B the later
    // one. It asks for the velocity-bias state of both, which a relative-pose link does not need.
    const auto fill = [&](optimization::TwoStateBlocks& blocks) {
        blocks.positionA = positionOf(previous.pose);
        blocks.orientationA = orientationOf(previous.pose);
        blocks.velocityBiasA = map.getVelocityBias(previous.id).values.data();
        blocks.positionB = positionOf(keyFrame.pose);
        blocks.orientationB = orientationOf(keyFrame.pose);
        blocks.velocityBiasB = map.getVelocityBias(keyFrame.id).values.data();
    };
    switch (link.kind()) {
        case OdometryLink::kRelativePose: {
            LinkStatistics values = link.statistics();
            for (float& value : values)
                value *= slamParameters.odometryLinkWeight;
            OdometryLinkBlockRecord record;
            record.fromKeyFrameId = previous.id;
            record.toKeyFrameId = keyFrame.id;
            record.handle =
                addPoseGraphLink(previous, keyFrame, link.relativePose(), values, nullptr);
            if (record.handle != 0)
                odometryLinkBlocks.push_back(record);
            break;
        }
        case OdometryLink::kImuSample: {
            ProblemAdapter::ResidualBlock::ImuFactor block;
            // The times are subtracted before narrowing to float, so that large time stamps do not
            // cost the short interval its precision.
            block.deltaTime = float(keyFrame.time - previous.time);
            block.angularVelocity = link.imuSample().angularVelocity;
            block.acceleration = link.imuSample().acceleration;
            fill(block);
            adapter.addImuFactor(block);
            break;
        }
        case OdometryLink::kRecoveredImuFactor: {
            optimization::RecoveredImuBlock block;
            block.factor = link.recoveredImuFactor();
            fill(block);
            adapter.addRecoveredImuFactor(block);
            break;
        }
        case OdometryLink::kVioFactor: {
            // Works on its own block because fill writes this problem's pointers into it; the
            // factor stored in the link stays free of them.
            ProblemAdapter::ResidualBlock::VioFactor block = link.vioFactor();
            fill(block);
            adapter.addVioFactor(block);
            break;
        }
        default:
            util::throwInternalError(kCheckOdometryLinkKind);
    }
}

// Collects the prior's variables in the map's order: position, orientation and, where present, the
// velocity-bias state of each key frame. The prior is tied to this sequence, so it must not be
// rearranged. The list is a member cleared at the start, so an early return leaves nothing that
// reaches the next problem.
void MapProblem::addMarginalizationPriorBlock(Map& map) {
    priorVariables.clear();
    for (const VariableId& v : map.marginalizationPriorVariables()) {
        // A prior over a variable outside the problem would tie values that
        // are not solved for: it is left out whole.
        if (!isRegistered(v))
            return;
        util::check(v.kind == VariableId::kKeyFrame, kCheckPriorVariableKind);
        KeyFrame& keyFrame = map.getKeyFrame(v.id, true);
        priorVariables.push_back(positionOf(keyFrame.pose));
        priorVariables.push_back(orientationOf(keyFrame.pose));
        if (map.hasVelocityBias(v.id))
            priorVariables.push_back(map.getVelocityBias(v.id).values.data());
    }
    // Held in a member, like the pointer list, so that both live on after this call.
    marginalizationPrior = map.marginalizationPrior();
    adapter.addMarginalizationPrior(marginalizationPrior, priorVariables);
}

// Starts from the map points in the slice and visits the key frames observing each. A key frame
// outside the problem contributes nothing, even if the map holds its observation.
void MapProblem::addReprojectionBlocks(Map& map) {
    std::vector<int> observers;
    for (const VariableId& v : problemSlice.variables) {
        if (v.kind != VariableId::kMapPoint)
            continue;
        // A copy: the map's list is scratch that the next query overwrites.
        const auto range = map.getObservingKeyFrameIds(v.id);
        observers.assign(range.begin(), range.end());
        double* point = map.getMapPoint(v.id).position.data();
        for (const int keyFrameId : observers) {
            if (!isRegistered({VariableId::kKeyFrame, keyFrameId}))
                continue;
            KeyFrame& keyFrame = map.getKeyFrame(keyFrameId, true);
            const MapPointObservation& observation = map.getObservation(keyFrameId, v.id);
            const KeyFrameMotion* motion = motionOf(map, keyFrameId);
            // One observation can hold several key points, for instance in different cameras. Each
            // becomes its own block, and they share the observation's depth.
            for (const KeyPointReference& keyPoint : observation.keyPoints) {
                const bool variableIntrinsics =
                    slamParameters.optimizeCameraIntrinsics && !cameraFixed(keyPoint.cameraId);
                const optimization::IntrinsicsProjection* projection =
                    variableIntrinsics ? projectionOf(map, keyPoint.cameraId) : nullptr;
                const BlockHandle handle = addObservationResidual(
                    map, keyFrame, motion, point, keyPoint.cameraId,
                    Eigen::Vector2f(keyPoint.x, keyPoint.y), observation.useDepth,
                    observation.depth, variableIntrinsics, projection);
                if (handle != 0)
                    reprojectionBlocks.push_back(
                        {keyFrameId, v.id, keyPoint.cameraId, observation.useDepth, handle});
            }
        }
    }
}

// Chooses one of four blocks. With depth, the aligned-ray block is used if neither variable
// intrinsics nor row motion is involved, otherwise the general depth block. Without depth,
// variable intrinsics select the variable-camera block and anything else the plain one. Returns 0
// when no block is added, which callers must not record.
BlockHandle MapProblem::addObservationResidual(
    Map& map, KeyFrame& keyFrame, const KeyFrameMotion* motion, double* point, int cameraId,
    const Eigen::Vector2f& pixel, bool hasDepth, float depth, bool variableIntrinsics,
    const optimization::IntrinsicsProjection* projection) {
    Camera& camera = map.getCamera(cameraId);
    Camera::Model& model = *camera.model;
    const int count = model.parameterCount();
    // Variable intrinsics need all three: the caller's request, a projection function and at least
    // one parameter. Otherwise the residual is formed in normalised coordinates.
    const bool vi = variableIntrinsics && projection != nullptr && count >= 1;
    Eigen::Vector2d normalized;
    // The normalised point is needed even for residuals in pixels, because the depth blocks derive
    // the ray from it, so a pixel the model cannot unproject ends here.
    if (!model.pixelToNormalized(pixel, normalized))
        return 0;
    // The offset grows with the distance from the reference row: with row 240 as reference and a
    // row time of 0.00003, a pixel at row 340 gives −0.003 and one at row 140 gives +0.003.
    const float rowTerm =
        motion != nullptr ? -(pixel.y() - motion->referenceRow) * motion->rowTime : 0.0f;
    const float sigma = slamParameters.reprojectionNoise;
    // Residuals in normalised coordinates are weighted with the model's focal
    // length over the pixel noise; residuals in model pixels (variable
    // intrinsics) with the pixel noise alone.
    const Eigen::Matrix2f focal = model.focalLengthMatrix() / sigma;
    const Eigen::Matrix2f pixelWeight =
        vi ? Eigen::Matrix2f(Eigen::Matrix2f::Identity() / sigma) : focal;
    // Must match the weight chosen above: pixels go with the pixel weight, normalised coordinates
    // with the focal one.
    const Eigen::Vector2f observation = vi ? pixel : normalized.cast<float>();
    if (hasDepth) {
        // The aligned-ray block has no field for motion or intrinsics, so it fits only when both
        // are out of play.
        if (!vi && motion == nullptr) {
            ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth block;
            alignRayToAxis(normalized, depth, kMinimumRayDepth, block.rayRotation,
                           block.inverseDepth);
            block.sqrtInformation = stereoWeight;
            block.cameraPose = camera.pose;
            block.keyFramePosition = positionOf(keyFrame.pose);
            block.keyFrameOrientation = orientationOf(keyFrame.pose);
            block.mapPoint = point;
            return adapter.addReprojectionErrorWithDepth(block);
        }
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics block;
        block.observation = observation;
        // Converts a distance along the ray into an inverse z depth. For the normalised point
        // (0.75, 0) the ray is 1.25 long at z = 1, so a distance of 2.5 means z = 2 and the result
        // is 0.5. The aligned-ray block needs no such factor, since its rotated ray lies on the z
        // axis.
        block.inverseDepth = float(std::sqrt(1 + normalized.squaredNorm()) / depth);
        block.sqrtInformation.setZero();
        // The image part depends on the kind of residual, while the depth part is taken from
        // stereoWeight in both cases.
        block.sqrtInformation.topLeftCorner<2, 2>() = pixelWeight;
        block.sqrtInformation(2, 2) = stereoWeight(2, 2);
        block.cameraTranslation = camera.pose.translation;
        block.cameraRotation = camera.pose.rotation.coeffs();
        // Without variable intrinsics the count is 0 and the pointers are null; the block is then
        // used only for its row motion.
        block.intrinsicsCount = vi ? count : 0;
        block.projection = vi ? projection : nullptr;
        block.timeOffset = rowTerm;
        block.motion = motion;
        block.keyFramePosition = positionOf(keyFrame.pose);
        block.keyFrameOrientation = orientationOf(keyFrame.pose);
        block.mapPoint = point;
        block.intrinsics = vi ? model.parameters() : nullptr;
        return adapter.addReprojectionErrorWithDepthAndVariableIntrinsics(block);
    }
    if (vi) {
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera block;
        block.observation = pixel;
        block.sqrtInformation = pixelWeight;
        block.timeOffset = rowTerm;
        // The motion may be null here and in the plain block below; the time offset is then 0.
        block.motion = motion;
        block.intrinsicsCount = count;
        block.projection = projection;
        block.keyFramePosition = positionOf(keyFrame.pose);
        block.keyFrameOrientation = orientationOf(keyFrame.pose);
        block.mapPoint = point;
        block.cameraPosition = positionOf(camera.pose);
        block.cameraOrientation = orientationOf(camera.pose);
        block.intrinsics = model.parameters();
        return adapter.addReprojectionErrorWithVariableCamera(block);
    }
    ProblemAdapter::ResidualBlock::ReprojectionError block;
    block.observation = normalized.cast<float>();
    block.sqrtInformation = focal;
    block.timeOffset = rowTerm;
    block.motion = motion;
    block.keyFramePosition = positionOf(keyFrame.pose);
    block.keyFrameOrientation = orientationOf(keyFrame.pose);
    block.mapPoint = point;
    // The camera's pose is passed as pointers to the registered variables, so these residuals can
    // move the camera unless registerVariables marked it constant.
    block.cameraPosition = positionOf(camera.pose);
    block.cameraOrientation = orientationOf(camera.pose);
    return adapter.addReprojectionError(block);
}

}  // namespace slam
