/*
 * Turns the filter's state into the session's output: pose, pose trail, angular velocity, status
 * and the list of point features. buildOutput first syncs the transformer's own filter from the
 * main one and reads the pose from that copy, so the SLAM correction is already in it; trail poses
 * still missing are taken from the main filter and corrected one by one. A requested time before
 * the filter's can be met by interpolating back along the trail. fillPointFeatures merges SLAM's
 * map points with the features of the visual update, and frameStep calls it after the SLAM step.
 */
#include <utility>

#include <Eigen/Geometry>

#include "odometry/pipeline/session_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

constexpr int kLabelTracking = 2;
constexpr int kLabelInitialising = 1;

// Walks the pose trail from the newest entry to the first one older than t,
// shifting the newer poses down, and interpolates the output pose there.
void interpolateToTime(double t, double filterTime, Output& output) {
    Output::PoseTrail& entries = *output.poseTrail;
    Output::PoseTrailPose newer = output.getPose();
    newer.time = filterTime;
    for (Output::PoseTrailPose& entry : entries) {
        if (t <= entry.time) {
            // The slot takes the newer pose and hands its own on to the next slot. With the filter
            // at 10.0, entries at 9.9 and 9.8 and t = 9.85, the first slot becomes 10.0 and the
            // 9.9 pose is the upper end of the interpolation.
            std::swap(entry.position, newer.position);
            std::swap(entry.orientation, newer.orientation);
            std::swap(entry.time, newer.time);
            continue;
        }
        const double span = newer.time - entry.time;
        // Here entry.time < t <= newer.time, so s lies in (0, 1]: 9.85 between 9.8 and 9.9 gives
        // 0.5. The test on span keeps a zero interval out of the division.
        const double s = span > 0 ? (t - entry.time) / span : t - entry.time;
        output.setPosition(entry.position + s * (newer.position - entry.position));
        output.setOrientation(util::slerp(entry.orientation, newer.orientation, s));
        output.angularVelocity =
            util::angularVelocityFromOrientations(entry.orientation, newer.orientation, span)
                .cast<float>();
        return;
    }
}

}  // namespace

void Session::buildOutput(double time, Output& output, bool interpolate) {
    output.time = time;
    transformer.syncFromFilter(*ekf);
    output.setFromEkf(transformer.filter(), trail, transformer.poseTrailPool.nextOrUnpooled());

    // The front frame of the trail has no trail pose of its own, so pose i belongs to frame i + 1.
    const int n = trail.getFrameCount() - 1;
    if (output.getPoseTrailSize() < n) {
        util::check(transformer.cameraMatrixKnown, util::kCheckOutputCameraMatrix);
        for (int i = 0; i < n; ++i) {
            Eigen::Vector3d p;
            Eigen::Vector4d q;
            transformer.correctPose(ekf->getCamPosePosition(i), ekf->getCamPoseOrientation(i), p,
                                    q);
            output.setPoseTrailPose(i, trail.getFrameTime(i + 1), p, q);
            (*output.poseTrail)[static_cast<std::size_t>(i)].frameNumber =
                trail.getFrameNumber(i + 1);
        }
    }
    if (output.getPoseTrailSize() > 0) {
        double filterTime = 0;
        util::check(ekf->getTime(filterTime), util::kCheckOutputBeforeStart);
        if (interpolate && filterTime > time) {
            interpolateToTime(time, filterTime, output);
        } else if (output.getPoseTrailSize() > 1) {
            // Entry 0 may be a clone of the current pose made in this same step, with no time
            // between them, so the rate is taken against entry 1.
            output.angularVelocity = util::angularVelocityFromOrientations(
                                         output.getPoseTrailOrientation(1), output.getOrientation(),
                                         filterTime - output.getPoseTrailTime(1))
                                         .cast<float>();
        }
    }

    output.statusLabel = trackingQuality->getTrackingLabel();
    output.trackingQuality = trackingQuality->getQuality();
    // When SLAM is to provide the global reference, good tracking is still reported as
    // initialising until that reference exists.
    if (output.statusLabel == kLabelTracking && slam->providesGlobalReference() && !globalReference)
        output.statusLabel = kLabelInitialising;
    // Only a default: frameStep writes the tracker's verdict over it after this call.
    output.stationaryVisual = false;
    output.stationaryImu = ekf->isStationary();
    if (state->enu.fixed) {
        output.hasEnuFrame = true;
        output.enuFrame = state->enu.frame;
        // Needs the angular velocity set above, so this has to stay after the trail part.
        output.hasGlobalPose =
            gnss &&
            gnss->getGlobalOutput(*ekf, output.angularVelocity.cast<double>(), output.globalPose);
    }
    output.initialized = globalReference;
}

void Session::fillPointFeatures(std::vector<PointFeature>& list) const {
    list.clear();
    for (const SlamPoint& point : slam->getMapPoints()) {
        int camera = 0, frame = 0;
        Eigen::Vector2f pixel(-1, -1);
        const bool found = trail.findRecentTrackReference(point.trackId, camera, pixel, frame);
        // The point's track was last seen in an older frame, not the current one. Points with no
        // track reference at all are kept, with pixel (-1, -1).
        if (found && frame != 0)
            continue;
        PointFeature record;
        // Points without a track get the negated map-point id, so map point 7 becomes -7 and stays
        // apart from track 7.
        record.id = point.trackId >= 0 ? point.trackId : -point.mapPointId;
        record.status = 3;
        record.pixel = found ? pixel : Eigen::Vector2f(-1, -1);
        record.position = point.position;
        list.push_back(record);
    }
    const SlamPointIndex& lookup = slam->getMapPointLookup();
    for (const PointFeature& record : pointFeatures) {
        // The lookup is keyed by track id; a feature that SLAM already maps is left out, so that
        // one track does not appear twice.
        if (lookup.find(record.id) == lookup.end())
            list.push_back(record);
    }
    if (transformer.pointTransform != Eigen::Matrix4d::Identity()) {
        const Eigen::Matrix<double, 3, 4> b = transformer.pointTransform.topRows<3>();
        for (PointFeature& record : list)
            record.position = b * record.position.homogeneous();
    }
}

}  // namespace odometry
