// Applying a SLAM result: the key frames still in the camera trail, the
// optional filter update, the world correction of the outputs, the mesh and
// the map points in odometry coordinates.

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/pipeline/session_impl.hpp"
#include "odometry/pipeline/slam_handler_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

bool SlamHandlerImpl::applyResult(const Step& step, Pending& entry, bool& trackingLost) {
    if (!entry.result || !entry.result->future.valid())
        throw std::future_error(std::future_errc::no_state);
    const std::shared_ptr<const slam::Slam::Result> result = entry.result->future.get();
    if (!result)
        return false;
    trackingLost = result->trackingLost;
    matched.clear();
    matchedFrameNumbers.clear();
    for (std::size_t j = 0; j < result->keyFrames.size(); ++j) {
        const int frameNumber = result->keyFrames[j].frameNumber;
        const int k = step.trail.findFrame(frameNumber);
        if (k < 0)
            continue;
        SlamMatchedFrame m;
        m.trailIndex = k;
        m.keyFrameIndex = j;
        m.frameNumber = frameNumber;
        matched.push_back(m);
        matchedFrameNumbers.push_back(frameNumber);
    }
    if (matched.empty())
        return false;
    localized = result->localized;

    const ParametersSlam& s = parameters.slam;
    if ((s.fixedMap || s.slamEnabled) && s.slamOdometryUpdateMode != 0) {
        step.visualUpdate.updateWithSlamResult(step.ekf, step.trail, step.trackerFrames, *result,
                                               matched);
        step.trail.setSlamProtectedFrames(matchedFrameNumbers);
    }

    // A map whose scale has left the odometry's keeps the correction it had.
    const SlamMatchedFrame& first = matched.front();
    const Eigen::Matrix4d odometryPose = odometryCameraPose(step.ekf, first.trailIndex - 1);
    const slam::SlamKeyFramePose& newest = result->keyFrames[first.keyFrameIndex];
    if (mapScaleAgrees(*result, first.keyFrameIndex, odometryPose))
        transformer.updateCorrection(odometryPose, newest.pose,
                                     parameters.slam.slamCorrectionThreshold);
    rememberOdometryCentre(*result, newest.frameNumber, odometryPose);

    if (result->mesh)
        mesh = result->mesh;

    lookup.clear();
    mapPoints.clear();
    const Eigen::Matrix<double, 3, 4> a = transformer.worldCorrection.topRows<3>();
    for (std::size_t c = 0; c < result->mapPoints.size(); ++c) {
        const slam::SlamMapPoint& point = result->mapPoints[c];
        if (point.trackId >= 0)
            lookup[point.trackId] = c;
        SlamPoint copy;
        copy.mapPointId = point.id;
        copy.trackId = point.trackId;
        copy.position = a * point.position.homogeneous();
        mapPoints.push_back(copy);
    }
    return true;
}

namespace {

// Below this much odometry motion between two key frames their distance says
// nothing about scale.
constexpr double kScaleCheckMinSpan = 0.1;
// The map's key frames may lie this much nearer or farther apart than the
// odometry put them before the map is taken for having lost its scale.
constexpr double kScaleCheckTolerance = 0.1;

Eigen::Vector3d cameraCentre(const Eigen::Matrix4d& worldToCamera) {
    return -worldToCamera.topLeftCorner<3, 3>().transpose() * worldToCamera.topRightCorner<3, 1>();
}

}  // namespace

// The map's own motion between the result's newest key frame and its oldest
// one the odometry placed earlier. SLAM has its scale from the odometry (and
// stereo depth); a map whose key frames lie markedly nearer or farther apart
// than the odometry's would drag the outputs along a shrunken or stretched
// path.
bool SlamHandlerImpl::mapScaleAgrees(const slam::Slam::Result& result, std::size_t newestIndex,
                                     const Eigen::Matrix4d& odometryPose) const {
    const Eigen::Vector3d mapNewest = cameraCentre(result.keyFrames[newestIndex].pose);
    const Eigen::Vector3d odometryNewest = cameraCentre(odometryPose);
    for (std::size_t j = result.keyFrames.size(); j-- > newestIndex + 1;) {
        const slam::SlamKeyFramePose& older = result.keyFrames[j];
        const auto it = odometryCentres.find(older.frameNumber);
        if (it == odometryCentres.end())
            continue;
        const double odometrySpan = (odometryNewest - it->second).norm();
        if (odometrySpan < kScaleCheckMinSpan)
            return true;
        const double mapSpan = (mapNewest - cameraCentre(older.pose)).norm();
        return std::abs(mapSpan - odometrySpan) <= kScaleCheckTolerance * odometrySpan;
    }
    return true;
}

// Where the odometry had the newest key frame when its result came back: the
// frame leaves the camera trail before the next results list it as an older
// key frame. Only frames a result still lists are kept.
void SlamHandlerImpl::rememberOdometryCentre(const slam::Slam::Result& result, int frameNumber,
                                             const Eigen::Matrix4d& odometryPose) {
    int oldest = frameNumber;
    for (const slam::SlamKeyFramePose& k : result.keyFrames)
        oldest = std::min(oldest, k.frameNumber);
    odometryCentres.erase(odometryCentres.begin(), odometryCentres.lower_bound(oldest));
    odometryCentres[frameNumber] = cameraCentre(odometryPose);
}

Eigen::Matrix4d SlamHandlerImpl::odometryCameraPose(const EKF& ekf, int poseIndex) const {
    util::check(transformer.cameraMatrixKnown, util::kCheckSlamCameraMatrix);
    return util::inversePoseToMatrixTimes(ekf.getCamPosePosition(poseIndex),
                                          ekf.getCamPoseOrientation(poseIndex),
                                          transformer.cameraMatrix);
}

}  // namespace odometry
