// The SLAM input of a key frame: the candidate part (tracker data, feature
// distances, camera velocity, score) when the frame becomes a candidate, and
// the submission part (pose trail with uncertainties, lidar cloud, pose
// sample) when the chosen candidate leaves the delay queue.

#include <stdexcept>

#include <Eigen/Dense>

#include "odometry/pipeline/ekf_vio_adapter.hpp"
#include "odometry/pipeline/session_impl.hpp"
#include "odometry/pipeline/slam_handler_impl.hpp"
#include "odometry/pipeline/slam_pose_sample.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Also drops the -1 that fillCandidate leaves on features without a usable track point.
constexpr double kMinScoreDistance = 2e-6;
constexpr double kMinScoreDepth = 1e-6;
constexpr float kNoScore = -1e6f;
// Vertical variance factor of upright frames (the square of 0.1).
constexpr double kUprightVerticalScale = 0.01;

}  // namespace

// Turns the bias-corrected gyroscope reading into world axes, adds the lever-arm velocity of the
// camera centre to the filter's velocity, then rotates both into camera axes. The layout, angular
// in rows 0 to 2 and linear in rows 3 to 5, is what scoreCandidate unpacks, so the two must change
// together.
Eigen::Matrix<double, 6, 1> SlamHandler::cameraVelocity(const Eigen::Matrix4d& imuToCamera,
                                                        const Eigen::Vector3d& gyroscope,
                                                        const EKF& ekf) {
    const Eigen::Vector4d q = ekf.getOrientation();
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
    const Eigen::Matrix3d c3 = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d omega = r.transpose() * (gyroscope - ekf.getGyroscopeBias());
    // Camera centre in IMU coordinates: the point x that solves c3 * x + t = 0, with t the
    // translation of imuToCamera.
    const Eigen::Vector3d centre = -c3.transpose() * imuToCamera.topRightCorner<3, 1>();
    const Eigen::Vector3d u = r.transpose() * centre;
    // A camera mounted away from the IMU moves even when the IMU only turns: at 2 rad/s with a 0.1
    // m arm perpendicular to the axis, the cross product adds 0.2 m/s.
    const Eigen::Vector3d w = omega.cross(u) + ekf.getVelocity();
    const Eigen::Matrix4d p = util::poseToMatrixTimesInverse(ekf.getPosition(), q, imuToCamera);
    const Eigen::Matrix3d p3 = p.topLeftCorner<3, 3>();
    Eigen::Matrix<double, 6, 1> out;
    out << p3.transpose() * omega, p3.transpose() * w;
    return out;
}

// Scores a frame by the negated mean image speed of its tracked points, so a calmer view scores
// higher. It reads the camera velocity and stereo distances, so fillCandidate must have filled the
// input first. Without a camera or a single usable feature the result is kNoScore.
float SlamHandler::scoreCandidate(const slam::Slam::Input& input) {
    if (!input.frameSet || input.frameSet->frames.empty() || !input.frameSet->frames[0] ||
        !input.frameSet->frames[0]->camera)
        return kNoScore;
    const tracker::Camera& camera = *input.frameSet->frames[0]->camera;
    const Eigen::Vector3d angular = input.cameraVelocity.head<3>();
    const Eigen::Vector3d linear = input.cameraVelocity.tail<3>();
    double sum = 0;
    int count = 0;
    for (const tracker::Feature& feature : input.trackerOutput.tracks) {
        const double d = feature.stereoDistance;
        if (d < kMinScoreDistance)
            continue;
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(feature.point[0].x, feature.point[0].y), ray))
            continue;
        const Eigen::Vector3d x = d * ray;
        // Points behind the camera or almost in its plane would flip or blow up the division by
        // depth below.
        if (x.z() < kMinScoreDepth)
            continue;
        // Velocity of a static point relative to the moving camera. Its sideways part over depth
        // is an image speed at unit focal length: with the camera moving sideways at 0.5 m/s, a
        // point 2 m straight ahead gives 0.25, and a score of -12.5 if it is the only one.
        const Eigen::Vector3d e = -linear - angular.cross(x);
        sum += (e.head<2>() / x.z()).norm();
        ++count;
    }
    if (count == 0)
        return kNoScore;
    return -50.0f * static_cast<float>(sum) / static_cast<float>(count);
}

// Uncertainty of pose b once pose a is taken as known, so it describes the step between the two
// and not the drift they share. Columns 0 to 2 hold the rotation part, columns 3 to 5 the position
// covariance turned by the given rotation.
Eigen::Matrix<double, 3, 6> SlamHandler::poseUncertainty(const EKF& ekf, const CameraTrail& trail,
                                                         int a, int b,
                                                         const Eigen::Matrix3d& rotation,
                                                         bool flatten) {
    const Eigen::MatrixXd& covariance = ekf.getCovariance();
    const EkfStateLayout& layout = ekf.getStateLayout();
    const int ia = layout.camPositionIndex(a);
    const int ib = layout.camPositionIndex(b);
    using Block = Eigen::Matrix<double, 7, 7>;
    const Block aa = covariance.block<7, 7>(ia, ia);
    const Block ab = covariance.block<7, 7>(ia, ib);
    const Block ba = covariance.block<7, 7>(ib, ia);
    const Block bb = covariance.block<7, 7>(ib, ib);
    // Schur complement of the joint covariance. The orthogonal decomposition still yields a
    // solution when the block of pose a is singular, where a plain inverse would fail.
    const Block conditional = bb - ba * aa.completeOrthogonalDecomposition().solve(ab);
    // The four quaternion components are reduced to one number, the Frobenius norm of their block,
    // which is then used for all three rotation axes.
    const double s = conditional.block<4, 4>(3, 3).norm();
    Eigen::Matrix3d position = conditional.topLeftCorner<3, 3>();
    if (flatten) {
        const CameraTrail::TrailFrame* fa = trail.getFrame(a);
        const CameraTrail::TrailFrame* fb = trail.getFrame(b);
        // Both frames must still be in the trail and both must have had the zero vertical velocity
        // applied; otherwise the position covariance stays as it is.
        if (fa && fb && fa->zeroVerticalVelocityApplied && fb->zeroVerticalVelocityApplied) {
            const Eigen::Matrix3d d = Eigen::Vector3d(1, 1, kUprightVerticalScale).asDiagonal();
            position = d * position * d;
        }
    }
    Eigen::Matrix<double, 3, 6> out;
    out.leftCols<3>() = s * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = rotation * position * rotation.transpose();
    return out;
}

// Fills what has to be captured while the frame is current and resets the pose trail and pose
// sample, which fillSubmission sets later. Distances are written to the input's own copy of the
// tracks, not to the step's tracker output.
void SlamHandlerImpl::fillCandidate(slam::Slam::Input& input, const Step& step, int frameNumber) {
    input.poseTrail.clear();
    input.trackerOutput = step.trackerOutput;
    input.frameSet = step.sample.frames;
    input.externalPoseAnchored = step.externalPoses && step.externalPoses->isAnchored();
    input.frameNumber = frameNumber;
    input.poseSample = slam::SlamPoseSample();
    const tracker::FrameSet& frameSet = *step.sample.frames;
    input.cameraVelocity =
        cameraVelocity(frameImuToCamera(*frameSet.frames.at(0)), step.gyroscope, step.ekf);
    for (tracker::Feature& feature : input.trackerOutput.tracks) {
        Eigen::Vector3d point;
        // Set before the early exits below, so a skipped feature cannot keep a distance copied
        // from the tracker output.
        feature.stereoDistance = -1.0f;
        if (!step.adapter.getTrackPointWithLimits(feature.id, parameters, false, point))
            continue;
        const int camera = feature.cameraIndex[0];
        if (camera < 0 || static_cast<std::size_t>(camera) >= step.trackerFrames.size() ||
            !step.trackerFrames[camera])
            continue;
        Eigen::Matrix4d pose;
        step.adapter.getCurrentCameraPose(pose, frameImuToCamera(*step.trackerFrames[camera]));
        // Straight-line distance from the camera centre, not depth along the optical axis;
        // scoreCandidate accordingly multiplies it by the pixel's ray.
        feature.stereoDistance = static_cast<float>((point - pose.topRightCorner<3, 1>()).norm());
    }
}

namespace {

const tracker::Frame& firstTrackerFrame(const std::vector<tracker::Frame*>& frames) {
    if (frames.empty() || !frames[0])
        throw std::out_of_range("invalid vector subscript");
    return *frames[0];
}

}  // namespace

// Completes an input prepared by fillCandidate, whose frame number decides where the trail starts.
// Returns false, before touching the lidar cloud or the measurement queues, when no trail entry
// remains.
bool SlamHandlerImpl::fillSubmission(slam::Slam::Input& input, const Step& step, int n) {
    const Eigen::Matrix4d c = frameImuToCamera(firstTrackerFrame(step.trackerFrames));
    const Eigen::Matrix3d c3 = c.topLeftCorner<3, 3>();
    input.poseTrail.clear();
    const int frames = step.trail.getFrameCount();
    const bool delay = parameters.slam.delayFrames != 0;
    for (int i = 0; i + 1 < frames; ++i) {
        // With a delay, the trail has moved on since the candidate was taken. For key frame 12 and
        // trail numbers 14, 13, 12, 10 at indices 1 to 4, the first two are skipped and the entry
        // for 12 comes first.
        if (delay && step.trail.getFrameNumber(i + 1) > input.frameNumber)
            continue;
        slam::SlamPoseTrailEntry entry;
        // The oldest entry has no older pose to be compared with, so it keeps its default
        // uncertainty. With 5 trail frames, i runs from 0 to 3 and only 0 to 2 get one.
        if (i + 1 < frames - 1) {
            const Eigen::Matrix3d r =
                c3 * util::quaternionToRotationMatrix(step.ekf.getCamPoseOrientation(i + 1));
            entry.uncertainty =
                poseUncertainty(step.ekf, step.trail, i, i + 1, r, parameters.odometry.uprightHold);
        }
        util::check(transformer.cameraMatrixKnown, util::kCheckSlamCameraMatrix);
        // Filter pose i belongs to trail frame i + 1, except that the first entry takes the
        // current pose, index -1, together with the frame number n.
        const int pose = i == 0 ? -1 : i;
        entry.time = step.ekf.getCamPoseTime(pose);
        entry.frameNumber = i == 0 ? n : step.trail.getFrameNumber(i + 1);
        entry.cameraPose = util::inversePoseToMatrixTimes(step.ekf.getCamPosePosition(pose),
                                                          step.ekf.getCamPoseOrientation(pose),
                                                          transformer.cameraMatrix);
        input.poseTrail.push_back(entry);
    }
    if (input.poseTrail.empty())
        return false;
    const slam::SlamPoseTrailEntry& newest = input.poseTrail.front();
    // Cleared even when no lidar samples follow, so that points from an earlier use of this input
    // are not submitted again.
    input.lidarCloud.positions.clear();
    input.lidarCloud.normals.clear();
    input.lidarCloud.colors.clear();
    if (!step.lidar.samples().empty()) {
        step.adapter.updateTrackData(step.trackerFrames);
        pointClouds.computeLidarCloud(step.adapter, step.lidar.samples(), input.lidarCloud,
                                      newest.frameNumber, newest.time, newest.cameraPose);
    }
    fillPoseSample(input, step);
    return true;
}

// Both queues are consumed up to the key frame's time; an external pose wins
// over a GNSS fix.
void SlamHandlerImpl::fillPoseSample(slam::Slam::Input& input, const Step& step) {
    const double t = input.poseTrail.front().time;
    if (step.externalPoses) {
        if (std::optional<ExternalPoseMeasurement> m = step.externalPoses->popPoseUpTo(t))
            input.poseSample =
                toSlamPoseSample(*m, step.adapter, false, step.trackerFrames, parameters);
    }
    if (step.gnss) {
        // Taken even when an external pose has already filled the sample, so that fixes do not
        // pile up in the queue. An external pose outside the trail leaves the sample invalid, and
        // the fix then takes its place.
        std::optional<GnssEnuSample> fix = step.gnss->takeSampleAt(t);
        if (fix && !input.poseSample.valid) {
            ExternalPoseMeasurement m;
            m.time = fix->time;
            m.position = fix->position;
            m.positionCovariance = fix->covariance;
            // Placeholders: the GNSS flag passed below keeps toSlamPoseSample from reading the
            // orientation or its variance.
            m.orientation = Eigen::Vector4d::Zero();
            m.orientationVariance = 0;
            input.poseSample =
                toSlamPoseSample(m, step.adapter, true, step.trackerFrames, parameters);
        }
    }
}

}  // namespace odometry
