// The VPS update: every match of a sample (a camera ray and the world point
// it sees) is a fixed-point reprojection into the trail frame nearest to the
// sample in time, gated and applied on its own.

#include "odometry/filter/vps_update.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/filter/track_ordering.hpp"
#include "odometry/filter/visual_update.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

const Eigen::Vector2f kNoPixel(-1.0f, -1.0f);

bool hasCamera(const tracker::Frame* frame) {
    return frame && frame->camera;
}

// The match's point in the pixels of its camera at the filter's pose.
Eigen::Vector2f projectPoint(const EKF& ekf, const tracker::Frame& frame, int pose,
                             const Eigen::Vector3d& point) {
    // The pose is read from the filter at the time of the call, so the same point gives different
    // pixels before and after the sample's updates.
    const Eigen::Matrix4d worldToCamera = util::inversePoseToMatrixTimes(
        ekf.getCamPosePosition(pose), ekf.getCamPoseOrientation(pose), frame.getImuToCamera());
    const Eigen::Vector3d ray = (worldToCamera * point.homogeneous()).head<3>();
    Eigen::Vector2d pixel;
    if (!frame.camera->rayToPixel(ray, pixel))
        return kNoPixel;
    return pixel.cast<float>();
}

}  // namespace

// Applies the matches one after another, so that each is built on the filter state the earlier
// ones left. The checks that return early come before the shuffle and the first update, so a
// discarded sample changes neither the filter nor the random engine.
std::int32_t updateWithVpsSample(const ExternalUpdateContext& context, EKF& ekf, CameraTrail& trail,
                                 const std::vector<tracker::Frame*>& frames,
                                 const VpsSample& sample, FrameDebugData* debug) {
    const ParametersOdometry& o = context.parameters.odometry;
    // No trail frame to attach the sample to.
    if (trail.getFrameCount() == 0)
        return kVpsTooFar;
    const int nearest = trail.findClosestFrame(sample.time);
    const double difference = std::abs(sample.time - trail.getTime(nearest));
    // Used in the warnings only. With the newest frames at 10.0 s and 10.1 s, a sample at 10.25 s
    // has a difference of 0.15 and an age of -0.15, and is kept.
    const double age = trail.getTime(0) - sample.time;
    const std::vector<VpsEntry>& matches = sample.points;
    if (matches.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).\n",
                   age, difference);
        return kVpsNoMatches;
    }
    if (difference > kVpsMaxFrameTimeDifference) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).\n", age,
                   difference);
        return kVpsTooFar;
    }
    const tracker::Frame* scaling = nullptr;
    // The first frame with a camera gives the focal length for the whole sample, whichever cameras
    // its matches name.
    for (const tracker::Frame* frame : frames) {
        if (hasCamera(frame)) {
            scaling = frame;
            break;
        }
    }
    if (!scaling)
        return kVpsNoFrames;
    const double focalLength = scaling->camera->getFocalLength();
    // Dividing by the focal length brings the deviations to the scale of the normalised
    // coordinates the rows use: 2 at a focal length of 500 becomes 0.004.
    double gateDeviation = o.vpsGateSigma / focalLength;
    const double noiseDeviation = o.vpsUpdateNoiseStd / focalLength;

    std::vector<std::uint64_t> order(matches.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The order influences the result, since each applied match moves the state and each rejection
    // changes the gate. The loops below all walk this one order.
    shuffleCandidates(order, context.engine);

    // Filter poses start one frame later than the trail: frame 3 is pose 2, and the newest frame
    // gives -1, so the index must stay signed.
    const int pose = nearest - 1;
    // A trail longer than the filter's would address entries past its state.
    if (pose >= ekf.getCamPoseCount())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    // The index is checked before it is used as a subscript, and the positive z rules out a
    // division by zero below. Every loop over the matches must skip by this same test, or the
    // debug entries would no longer line up with their matches.
    const auto usable = [&](const VpsEntry& match) {
        return match.cameraIndex >= 0 &&
               static_cast<std::size_t>(match.cameraIndex) < frames.size() &&
               hasCamera(frames[static_cast<std::size_t>(match.cameraIndex)]) && match.ray.z() > 0;
    };
    // Debug entries of the usable matches, in the order of the updates below.
    const std::size_t firstDebugEntry = debug ? debug->vps.size() : 0;
    // All predictions are taken before the first update. The updated pixel and status stored here
    // are placeholders that the two later loops overwrite.
    if (debug) {
        for (const std::uint64_t k : order) {
            const VpsEntry& match = matches[k];
            if (!usable(match))
                continue;
            const tracker::Frame& frame = *frames[static_cast<std::size_t>(match.cameraIndex)];
            VpsDebugEntry entry;
            Eigen::Vector2d pixel;
            entry.measuredPixel = frame.camera->rayToPixel(match.ray, pixel)
                                      ? Eigen::Vector2f(pixel.cast<float>())
                                      : kNoPixel;
            entry.predictedPixel = projectPoint(ekf, frame, pose, match.point);
            entry.updatedPixel = entry.predictedPixel;
            entry.status = kVpsMatchApplied;
            entry.cameraIndex = match.cameraIndex;
            debug->vps.push_back(entry);
        }
    }

    FixedPointRows& rows = context.rows;
    int applied = 0;
    std::size_t debugEntry = firstDebugEntry;
    for (const std::uint64_t k : order) {
        const VpsEntry& match = matches[k];
        // Tested apart from `usable` so that a bad index is warned about; the other unusable
        // matches are skipped silently.
        if (match.cameraIndex < 0 || static_cast<std::size_t>(match.cameraIndex) >= frames.size()) {
            util::warn("VPS per-sample camera index %d is not valid, skipping.\n",
                       match.cameraIndex);
            continue;
        }
        if (!usable(match))
            continue;
        // The rows object is shared through the context, so it is emptied to keep the previous
        // match out of this update.
        rows.clear();
        // A ray (0.2, -0.1, 2) is measured as (0.1, -0.05).
        rows.add({nearest, static_cast<std::uint64_t>(match.cameraIndex)},
                 match.ray.head<2>() / match.ray.z());
        std::int32_t status = kVpsMatchNoRows;
        if (rows.build(ekf, frames, match.point) == kTrackJacobianSuccess) {
            // With a growth of 1.5, two rejections leave the next match a gate 2.25 times the
            // initial one. The noise deviation stays as it was, and rows that could not be built
            // leave the gate alone.
            if (rows.testAndApply(ekf, gateDeviation, noiseDeviation) == EKF::kGateAccepted) {
                ++applied;
                status = kVpsMatchApplied;
            } else {
                // Each rejection widens the gate for the rest of the sample.
                gateDeviation *= o.vpsGateGrowth;
                status = kVpsMatchRejected;
            }
        }
        if (debug)
            debug->vps[debugEntry++].status = status;
    }
    ekf.symmetrizeCovariance();

    if (debug) {
        debugEntry = firstDebugEntry;
        // Runs after the last update, so every entry shows the final state; the pixel of a
        // rejected match can move too, through the matches that were applied.
        for (const std::uint64_t k : order) {
            const VpsEntry& match = matches[k];
            if (!usable(match))
                continue;
            const tracker::Frame& frame = *frames[static_cast<std::size_t>(match.cameraIndex)];
            debug->vps[debugEntry++].updatedPixel = projectPoint(ekf, frame, pose, match.point);
        }
    }
    return applied > 0 ? kVpsApplied : kVpsNothingApplied;
}

}  // namespace odometry
