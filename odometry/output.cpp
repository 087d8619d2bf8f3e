/*
 * Fills the odometry's output record from the filter and gives indexed access to its pose trail.
 * `setFromEkf` copies the current state, rebuilds the trail and derives the angular velocity; the
 * getters then read the trail by index. The trail is held by shared pointer, so a change made here
 * is seen by its other holders. Without a trail the size is 0, the two pose setters do nothing and
 * the entry getters throw.
 */
#include "odometry/output.hpp"

#include <algorithm>

#include "odometry/camera_trail.hpp"
#include "odometry/ekf_output_source.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// A missing trail raises an out-of-range error instead of being dereferenced. A negative index
// turns into a huge unsigned one, past the end of any trail.
const Output::PoseTrailPose& trailEntry(const std::shared_ptr<Output::PoseTrail>& trail, int i) {
    if (!trail)
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    return util::at(*trail, static_cast<std::size_t>(i));
}

}  // namespace

// Takes the values from a default-constructed object, so that the defaults are written down only
// in the class. A field that is to be reset must be listed here; `poseTrail` is not, and keeps its
// contents.
void Output::clear() {
    const Output fresh;
    time = fresh.time;
    statusLabel = fresh.statusLabel;
    trackingQuality = fresh.trackingQuality;
    angularVelocity = fresh.angularVelocity;
    acceleration = fresh.acceleration;
    initializedThisStep = fresh.initializedThisStep;
    focalLength = fresh.focalLength;
    stationaryVisual = fresh.stationaryVisual;
    stationaryImu = fresh.stationaryImu;
    zeroVerticalVelocityApplied = fresh.zeroVerticalVelocityApplied;
    hasGlobalPose = fresh.hasGlobalPose;
    pose = fresh.pose;
    velocity = fresh.velocity;
    positionCovariance = fresh.positionCovariance;
    velocityCovariance = fresh.velocityCovariance;
    gyroscopeBiasMean = fresh.gyroscopeBiasMean;
    accelerometerBiasMean = fresh.accelerometerBiasMean;
    accelerometerTransformMean = fresh.accelerometerTransformMean;
    gyroscopeBiasVariance = fresh.gyroscopeBiasVariance;
    accelerometerBiasVariance = fresh.accelerometerBiasVariance;
    accelerometerTransformVariance = fresh.accelerometerTransformVariance;
}

void Output::setGyroscopeBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
    gyroscopeBiasMean = mean;
    gyroscopeBiasVariance = variance;
}

void Output::setAccelerometerBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
    accelerometerBiasMean = mean;
    accelerometerBiasVariance = variance;
}

void Output::setAccelerometerTransform(const Eigen::Vector3d& mean,
                                       const Eigen::Vector3d& variance) {
    accelerometerTransformMean = mean;
    accelerometerTransformVariance = variance;
}

// A missing trail counts as empty, so a loop up to this size never reaches the throwing getters.
int Output::getPoseTrailSize() const {
    return poseTrail ? static_cast<int>(poseTrail->size()) : 0;
}

double Output::getPoseTrailTime(int i) const {
    return trailEntry(poseTrail, i).time;
}

int Output::getPoseTrailFrameNumber(int i) const {
    return trailEntry(poseTrail, i).frameNumber;
}

Eigen::Vector3d Output::getPoseTrailPosition(int i) const {
    return trailEntry(poseTrail, i).position;
}

Eigen::Vector4d Output::getPoseTrailOrientation(int i) const {
    return trailEntry(poseTrail, i).orientation;
}

// Grows the trail when needed: setting index 4 in a trail of 2 makes it 5 long, with default
// entries at 2 and 3. The frame number is not written, so an existing entry keeps its own.
void Output::setPoseTrailPose(int i, double time, const Eigen::Vector3d& position,
                              const Eigen::Vector4d& orientation) {
    if (!poseTrail || i < 0)
        return;
    const std::size_t index = static_cast<std::size_t>(i);
    if (poseTrail->size() <= index)
        poseTrail->resize(index + 1, PoseTrailPose());
    PoseTrailPose& entry = (*poseTrail)[index];
    entry.time = time;
    entry.position = position;
    entry.orientation = orientation;
}

// Unlike `setPoseTrailPose` this never grows the trail: an index past the end is ignored.
void Output::updatePoseTrailPose(int i, double time, const Eigen::Vector3d& position,
                                 const Eigen::Vector4d& orientation) {
    if (!poseTrail || i < 0 || static_cast<std::size_t>(i) >= poseTrail->size())
        return;
    PoseTrailPose& entry = (*poseTrail)[static_cast<std::size_t>(i)];
    entry.time = time;
    entry.position = position;
    entry.orientation = orientation;
}

// The caller's trail is cleared, refilled in place and then kept. Passing null drops the trail
// held so far.
void Output::setFromEkf(const EkfOutputSource& ekf, const CameraTrail& cameraTrail,
                        std::shared_ptr<PoseTrail> trail) {
    velocity = ekf.getVelocity();
    positionCovariance = ekf.getPositionCovariance();
    velocityCovariance = ekf.getVelocityCovariance();
    gyroscopeBiasMean = ekf.getGyroscopeBias();
    accelerometerBiasMean = ekf.getAccelerometerBias();
    accelerometerTransformMean = ekf.getAccelerometerTransform();
    gyroscopeBiasVariance = ekf.getGyroscopeBiasVariance();
    accelerometerBiasVariance = ekf.getAccelerometerBiasVariance();
    accelerometerTransformVariance = ekf.getAccelerometerTransformVariance();
    pose.position = ekf.getPosition();
    pose.orientation = ekf.getOrientation();

    const int poseCount = ekf.getPoseCount();
    const int frameCount = cameraTrail.getFrameCount();
    if (trail) {
        trail->clear();
        // Filter trail pose k belongs to camera-trail frame k + 1: both must exist.
        const int end = std::min(poseCount, frameCount) - 1;
        // With 6 poses and 5 frames `end` is 4, so poses 1 to 3 are stored with the times of
        // frames 2 to 4. Pose 0 is left out: entry 0 of the trail is camera frame 2. When either
        // count is 2 or less the trail stays empty.
        for (int k = 1; k < end; ++k) {
            PoseTrailPose entry;
            entry.time = cameraTrail.getTime(k + 1);
            entry.frameNumber = cameraTrail.getFrameNumber(k + 1);
            entry.position = ekf.getCamPosePosition(k);
            entry.orientation = ekf.getCamPoseOrientation(k);
            trail->push_back(entry);
        }
    }
    poseTrail = std::move(trail);

    // Zeroed first, so that a start with too few frames or poses reports no rotation instead of
    // the previous rate.
    angularVelocity.setZero();
    if (frameCount >= 2 && poseCount >= 2) {
        // Frame 0 goes with the current pose and frame 1 with filter pose 0, so this is the time
        // between the two orientations compared below. A turn of 0.1 rad in 0.05 s gives 2 rad/s.
        const double dt = cameraTrail.getTime(0) - cameraTrail.getTime(1);
        // World-to-device orientations, earlier first: the device's rate in world axes,
        // as the output front end reports it.
        angularVelocity = util::angularVelocityFromOrientations(ekf.getCamPoseOrientation(0),
                                                                pose.orientation, dt)
                              .cast<float>();
    }
}

// Labels 0 and 1 both report INIT. A label outside 0 to 3 is an error, not a fallback status, so a
// new label needs its own case here.
tavirel::TrackingStatus toTrackingStatus(int label) {
    switch (label) {
        case 0:
        case 1:
            return tavirel::TrackingStatus::INIT;
        case 2:
            return tavirel::TrackingStatus::TRACKING;
        case 3:
            return tavirel::TrackingStatus::LOST_TRACKING;
        default:
            util::throwError("invalid label");
    }
}

}  // namespace odometry
