// The SLAM-result update: map points of the SLAM map as fixed points
// reprojected into the matched trail frames, state points reset to map
// points, or the matched key-frame poses as a pose list.

#include "odometry/filter/slam_result_update.hpp"

#include <map>

#include <Eigen/Geometry>

#include "odometry/filter/track_ordering.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Key frames are matched in their first camera.
constexpr std::uint64_t kKeyFrameCamera = 0;

// The inputs of one call.
struct SlamCall {
    const ExternalUpdateContext& context;
    EKF& ekf;
    CameraTrail& trail;
    const std::vector<tracker::Frame*>& frames;
    const slam::Slam::Result& result;
    const std::vector<SlamMatchedFrame>& matched;

    const tracker::Frame& firstFrame() const {
        util::check(!frames.empty() && frames[0] && frames[0]->camera, util::kCheckSlamResultFrame);
        return *frames[0];
    }
    const Eigen::Matrix4d& keyFramePose(const SlamMatchedFrame& entry) const {
        return util::at(result.keyFrames, entry.keyFrameIndex).pose;
    }
};

// Matched frames outside the filter's trail would address state entries past
// the trail.
void checkMatchedFrames(const EKF& ekf, const std::vector<SlamMatchedFrame>& matched) {
    for (const SlamMatchedFrame& entry : matched) {
        if (entry.trailIndex < 0 || entry.trailIndex > ekf.getCamPoseCount())
            util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
}

// Mode 1: the map point's projections by the key frames' own matrices are
// the measurements in their trail frames. A key frame that has the point
// behind it gives no rows.
void collectKeyFrameProjections(const SlamCall& call, const slam::SlamMapPoint& point,
                                FixedPointRows& rows) {
    for (std::size_t i = 0; i < call.matched.size(); ++i) {
        const SlamMatchedFrame& entry = call.matched[i];
        Eigen::Vector4d v = call.keyFramePose(entry) * point.position.homogeneous();
        v /= v(3);
        if (!(v.z() > 0)) {
            if (i == 0 && call.context.pointBehindKeyFrame.tick())
                util::warn("should not happen");
            continue;
        }
        rows.add({entry.trailIndex, kKeyFrameCamera}, v.head<2>() / v.z());
    }
}

// Mode 2: the map point's stored observations in the matched key frames.
void collectStoredObservations(const SlamCall& call, const slam::SlamMapPoint& point,
                               const std::map<std::uint64_t, std::size_t>& matchedByKeyFrame,
                               FixedPointRows& rows) {
    for (const slam::SlamMapPoint::Observation& observation : point.observations) {
        const auto it = matchedByKeyFrame.find(observation.keyFrameIndex);
        if (it == matchedByKeyFrame.end())
            continue;
        const slam::SlamKeyFramePose& keyFrame =
            util::at(call.result.keyFrames, observation.keyFrameIndex);
        const slam::SlamKeyFramePose::Observation& seen =
            util::at(keyFrame.observations, observation.observationIndex);
        rows.add({call.matched[it->second].trailIndex, kKeyFrameCamera},
                 Eigen::Vector2d(static_cast<double>(seen.x), static_cast<double>(seen.y)));
    }
}

// Map points in a seeded random order, each gated and applied on its own, up
// to the configured number; returns how many were applied.
int updateWithMapPoints(const SlamCall& call, int mode) {
    const ParametersSlam& s = call.context.parameters.slam;
    const double scale = 1 / call.firstFrame().camera->getFocalLength();
    const double gateDeviation = static_cast<double>(s.slamMapPointGateSigma) * scale;
    const double noiseDeviation = static_cast<double>(s.slamMapPointNoiseStd) * scale;
    std::map<std::uint64_t, std::size_t> matchedByKeyFrame;
    if (mode == kSlamUpdateMapPoints) {
        for (std::size_t i = 0; i < call.matched.size(); ++i)
            matchedByKeyFrame[call.matched[i].keyFrameIndex] = i;
    }
    std::vector<std::uint64_t> order(call.result.mapPoints.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    shuffleCandidates(order, call.context.engine);

    FixedPointRows& rows = call.context.rows;
    int applied = 0;
    for (const std::uint64_t k : order) {
        const slam::SlamMapPoint& point = call.result.mapPoints[k];
        rows.clear();
        if (mode == kSlamUpdateMapPoints) {
            // Points of current tracks reach the filter through the tracks.
            if (point.trackId >= 0)
                continue;
            collectStoredObservations(call, point, matchedByKeyFrame, rows);
        } else {
            collectKeyFrameProjections(call, point, rows);
        }
        if (rows.empty())
            continue;
        if (rows.build(call.ekf, call.frames, point.position) != kTrackJacobianSuccess)
            continue;
        if (rows.testAndApply(call.ekf, gateDeviation, noiseDeviation) != EKF::kGateAccepted)
            continue;
        if (++applied >= s.maxSlamMapPointUpdates)
            break;
    }
    return applied;
}

// The newest matched pose from SLAM, with the filter's own tilt.
void resetPoseFromSlam(const SlamCall& call) {
    const SlamMatchedFrame& entry = util::at(call.matched, 0);
    const Eigen::Matrix4d& imuToCamera = call.firstFrame().getImuToCamera();
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    util::inverseTimesMatrixToPose(call.keyFramePose(entry), imuToCamera, position, orientation);
    const int pose = entry.trailIndex - 1;
    const Eigen::Vector4d aligned =
        util::alignOrientationYaw(orientation, call.ekf.getCamPoseOrientation(pose));
    call.ekf.setPose(position, aligned, pose);
}

// Mode 4: the map points of tracks become (or reset) the tracks' state
// points.
void resetStatePoints(const SlamCall& call) {
    for (const slam::SlamMapPoint& point : call.result.mapPoints) {
        if (point.trackId < 0)
            continue;
        // A track that already holds a slot keeps it: a second slot would
        // hold the same track twice.
        int slot = -1;
        const std::vector<std::int32_t>& slots = call.trail.getTrackSlots();
        for (std::size_t i = 0; i < slots.size() && slot < 0; ++i) {
            if (slots[i] == point.trackId)
                slot = static_cast<int>(i);
        }
        if (slot < 0)
            slot = call.trail.assignTrackSlot(point.trackId);
        if (slot < 0)
            return;
        call.ekf.resetStatePoint(slot, point.position);
    }
}

Eigen::Matrix4f asFloat(const Eigen::Matrix4d& m) {
    return m.cast<float>();
}

// Modes 5 and 6: the matched key-frame poses as filter pose measurements,
// either as SLAM has them or, relative to the filter, as SLAM's motion from
// the oldest listed key frame applied to the filter's pose there.
void updateWithPoseList(const SlamCall& call, bool pair) {
    const ParametersSlam& s = call.context.parameters.slam;
    if (pair && !(s.slamPairPoseUpdate && call.result.vioLinkRefined))
        return;
    std::vector<const SlamMatchedFrame*> collected;
    for (std::size_t i = 0; i < call.matched.size(); ++i) {
        const SlamMatchedFrame& entry = call.matched[i];
        // The pair must be the result's two newest key frames.
        if (pair && entry.keyFrameIndex != i)
            return;
        collected.push_back(&entry);
        if (pair && collected.size() == 2)
            break;
    }
    if (collected.size() < 2)
        return;
    const Eigen::Matrix4d& imuToCamera = call.firstFrame().getImuToCamera();
    DebugAPI* debugAPI = call.context.debugAPI;
    if (debugAPI)
        debugAPI->beginSlamPoses();

    std::vector<EKF::PoseMeasurement> poses(collected.size());
    const bool relative = s.slamPosesRelativeToFilter;
    // The reference is the last collected key frame.
    const SlamMatchedFrame& reference = *collected.back();
    const Eigen::Matrix4d& referenceKeyFrame = call.keyFramePose(reference);
    EKF::PoseMeasurement& referencePose = poses.back();
    referencePose.poseIndex = reference.trailIndex - 1;
    Eigen::Matrix4d referenceCamera;
    if (relative) {
        referencePose.position = call.ekf.getCamPosePosition(referencePose.poseIndex);
        referencePose.orientation = call.ekf.getCamPoseOrientation(referencePose.poseIndex);
        referenceCamera = util::inversePoseToMatrixTimes(referencePose.position,
                                                         referencePose.orientation, imuToCamera);
    } else {
        referenceCamera = referenceKeyFrame;
        util::inverseTimesMatrixToPose(referenceKeyFrame, imuToCamera, referencePose.position,
                                       referencePose.orientation);
    }
    if (debugAPI)
        debugAPI->reportSlamPose(asFloat(referenceCamera.inverse()));
    const Eigen::Matrix4d motion = referenceKeyFrame.inverse() * referenceCamera;
    for (std::size_t k = collected.size() - 1; k-- > 0;) {
        const SlamMatchedFrame& entry = *collected[k];
        const Eigen::Matrix4d& keyFrame = call.keyFramePose(entry);
        const Eigen::Matrix4d camera = relative ? Eigen::Matrix4d(keyFrame * motion) : keyFrame;
        EKF::PoseMeasurement& pose = poses[k];
        pose.poseIndex = entry.trailIndex - 1;
        util::inverseTimesMatrixToPose(camera, imuToCamera, pose.position, pose.orientation);
        if (debugAPI)
            debugAPI->reportSlamPose(asFloat(camera.inverse()));
    }

    const double variance = static_cast<double>(s.slamPoseUpdateVariance);
    if (s.slamAbsolutePoseUpdate) {
        call.ekf.updatePoses(poses, variance, s.slamPoseUpdateWithOrientation);
    } else {
        call.ekf.updateRelativePoses(poses, variance, s.slamPoseUpdateWithOrientation);
    }
}

}  // namespace

void checkSlamUpdateParameters(const Parameters& parameters) {
    const ParametersSlam& s = parameters.slam;
    util::check(s.slamOdometryUpdateMode == kSlamUpdateNone || s.maxSlamMapPointUpdates >= 1,
                util::kCheckSlamMapPointUpdateLimit);
}

void updateWithSlamResult(const ExternalUpdateContext& context, EKF& ekf, CameraTrail& trail,
                          const std::vector<tracker::Frame*>& frames,
                          const slam::Slam::Result& result,
                          const std::vector<SlamMatchedFrame>& matched) {
    if (!result.localized)
        return;
    checkMatchedFrames(ekf, matched);
    const SlamCall call{context, ekf, trail, frames, result, matched};
    const int mode = context.parameters.slam.slamOdometryUpdateMode;
    switch (mode) {
        case kSlamUpdateMapPointsInKeyFrames:
        case kSlamUpdateMapPoints:
            if (updateWithMapPoints(call, mode) == 0)
                resetPoseFromSlam(call);
            break;
        case kSlamUpdateStatePoints:
            resetStatePoints(call);
            break;
        case kSlamUpdatePoses:
            updateWithPoseList(call, false);
            break;
        case kSlamUpdatePosePair:
            updateWithPoseList(call, true);
            break;
        default:
            // Mode 3 feeds SLAM points to the visual update as located tracks.
            break;
    }
}

}  // namespace odometry
