// Applying a SLAM result: the key frames still in the camera trail, the
// optional filter update, the world correction of the outputs, the mesh and
// the map points in odometry coordinates.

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

    const SlamMatchedFrame& first = matched.front();
    transformer.updateCorrection(odometryCameraPose(step.ekf, first.trailIndex - 1),
                                 result->keyFrames[first.keyFrameIndex].pose,
                                 parameters.slam.slamCorrectionThreshold);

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

Eigen::Matrix4d SlamHandlerImpl::odometryCameraPose(const EKF& ekf, int poseIndex) const {
    util::check(transformer.cameraMatrixKnown, util::kCheckSlamCameraMatrix);
    return util::inversePoseToMatrixTimes(ekf.getCamPosePosition(poseIndex),
                                          ekf.getCamPoseOrientation(poseIndex),
                                          transformer.cameraMatrix);
}

}  // namespace odometry
