#include "odometry/filter/tracker_output_intake.hpp"

#include <cmath>

#include <Eigen/LU>

#include "odometry/triangulation/two_view_triangulation.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Fills one view block from the feature's pixel; false when the pixel has no
// normalised coordinates (or the camera has no frame).
bool fillView(const tracker::Frame* frame, const TrackerFeature::Point& point,
              CameraObservation& view) {
    if (!frame || !frame->camera)
        return false;
    view.pixel = Eigen::Vector2d(point.x, point.y);
    if (!frame->camera->pixelToNormalized(view.pixel, view.normalized))
        return false;
    view.measuredNormalized = view.normalized;
    view.rowFraction = frame->getRollingShutter().leftToRight
                           ? view.pixel.x() / static_cast<double>(frame->getWidth())
                           : view.pixel.y() / static_cast<double>(frame->getHeight());
    return true;
}

// Coordinates of the second camera into those of the first.
Eigen::Matrix4d secondToFirst(const std::vector<tracker::Frame*>& frames,
                              const TrackObservation& observation) {
    const tracker::Frame* first =
        util::at(frames, static_cast<std::size_t>(observation.cameraIndex[0]));
    const tracker::Frame* second =
        util::at(frames, static_cast<std::size_t>(observation.cameraIndex[1]));
    return first->getImuToCamera() * second->getImuToCamera().inverse();
}

double readoutTime(const std::vector<tracker::Frame*>& frames, std::int32_t camera) {
    if (camera < 0)
        return 0;
    const tracker::Frame* frame = util::at(frames, static_cast<std::size_t>(camera));
    return frame ? frame->getRollingShutter().rollTime : 0;
}

// Below this squared baseline (m²) two views carry no parallax to triangulate
// from; the two-view triangulation refuses them at the same bound.
constexpr double kMinSquaredBaseline = 1e-6;

// Inverse-depth error (1/m) of device depth at a depth error scale of 1: 1 cm
// at 1 m, growing with the square of the depth, as consumer depth cameras do.
constexpr double kDeviceInverseDepthStd = 0.01;

bool hasBaseline(const Eigen::Matrix4d& secondToFirst) {
    return secondToFirst.topRightCorner<3, 1>().squaredNorm() >= kMinSquaredBaseline;
}

// The standard deviation of a device-depth point's inverse depth in the unit
// of the stereo covariance, unit noise on the normalised coordinates: one
// pixel of the first camera stands for that unit.
double depthPointStd(const std::vector<tracker::Frame*>& frames,
                     const TrackObservation& observation, const Parameters& parameters) {
    const tracker::Frame* first =
        util::at(frames, static_cast<std::size_t>(observation.cameraIndex[0]));
    return static_cast<double>(parameters.tracker.depthErrorScale) * kDeviceInverseDepthStd *
           first->camera->getFocalLength();
}

// A second view without parallax (the depth image of an aligned RGB-D pair)
// only confirms the first; the point is the measured distance along the first
// view's ray, in inverse-depth form. Its Jacobian holds the distance fixed;
// its covariance adds the depth error to unit noise on the first view.
bool setDepthPoint(TrackObservation& observation, double distance, double inverseDepthStd) {
    if (!(distance > 0) || !std::isfinite(distance))
        return false;
    const Eigen::Vector2d& first = observation.cameras[0].normalized;
    const double n = std::sqrt(first.squaredNorm() + 1);
    observation.point = Eigen::Vector3d(first.x(), first.y(), n / distance);
    Eigen::Matrix<double, 3, 4> jacobian = Eigen::Matrix<double, 3, 4>::Zero();
    jacobian(0, 0) = 1;
    jacobian(1, 1) = 1;
    jacobian(2, 0) = first.x() / (n * distance);
    jacobian(2, 1) = first.y() / (n * distance);
    observation.pointJacobian = jacobian;
    observation.pointCovariance = jacobian * jacobian.transpose();
    observation.pointCovariance(2, 2) += inverseDepthStd * inverseDepthStd;
    return observation.point.allFinite() && observation.pointCovariance.allFinite();
}

bool triangulateStereo(TrackObservation& observation, const Eigen::Matrix4d& transform) {
    return triangulateTwoView(observation.cameras[0].normalized, observation.cameras[1].normalized,
                              transform, observation.point, &observation.pointCovariance,
                              &observation.pointJacobian);
}

// The working observation of one feature, or false when it gives none.
bool makeObservation(TrackerFeature& feature, const std::vector<tracker::Frame*>& frames,
                     const Parameters& all, TrackObservation& observation) {
    const ParametersOdometry& parameters = all.odometry;
    observation = TrackObservation();
    observation.cameraIndex = {feature.cameraIndex[0],
                               hasView(feature, 1) ? feature.cameraIndex[1] : -1};
    bool anyView = false;
    for (int v = 0; v < 2; ++v) {
        const std::int32_t camera = observation.cameraIndex[static_cast<std::size_t>(v)];
        if (camera < 0)
            continue;
        if (!fillView(util::at(frames, static_cast<std::size_t>(camera)),
                      feature.point[static_cast<std::size_t>(v)],
                      observation.cameras[static_cast<std::size_t>(v)]))
            return false;
        anyView = true;
    }
    if (!anyView)
        return false;
    if (!parameters.useStereoTrackTriangulation || observation.cameraIndex[0] < 0 ||
        observation.cameraIndex[1] < 0)
        return true;

    const Eigen::Matrix4d transform = secondToFirst(frames, observation);
    if (!hasBaseline(transform)) {
        // Without a measured distance such a view adds nothing: the feature
        // stays a one-camera observation instead of being lost.
        if (!setDepthPoint(observation, feature.stereoDistance,
                           depthPointStd(frames, observation, all))) {
            observation.cameras[1] = CameraObservation();
            observation.cameraIndex[1] = -1;
            feature.cameraIndex[1] = -1;
            feature.stereoDistance = -1.0f;
            feature.status[1] = tracker::kStatusNone;
            return true;
        }
    } else if (!triangulateStereo(observation, transform)) {
        return false;
    }
    if (feature.stereoDistance < 0) {
        feature.stereoDistance = static_cast<float>(util::toInverseDepth(observation.point).norm());
    }
    observation.pointValid = true;
    if (parameters.limitStereoDistance && feature.stereoDistance > parameters.maxStereoDistance) {
        observation.pointValid = false;
        observation.cameraIndex[1] = -1;
        feature.cameraIndex[1] = -1;
        feature.stereoDistance = -1.0f;
        feature.status[1] = tracker::kStatusNone;
    }
    return true;
}

// The stereo point of an observation whose coordinates the rolling-shutter
// step may have corrected.
void refineStereo(TrackObservation& observation, float stereoDistance,
                  const std::vector<tracker::Frame*>& frames, const Parameters& all) {
    const ParametersOdometry& parameters = all.odometry;
    const Eigen::Vector2d& first = observation.cameras[0].normalized;
    const Eigen::Vector3d bearing = Eigen::Vector3d(first.x(), first.y(), 1).normalized();
    const double distance = stereoDistance;
    if (parameters.stereoPointFromFeatureDistance) {
        observation.cameraIndex[1] = -1;
        observation.point = Eigen::Vector3d(first.x(), first.y(), 1 / (distance * bearing.z()));
        // A distance the tracker did not know leaves no point.
        if (!(distance > 0) || !observation.point.allFinite())
            observation.pointValid = false;
    } else if (parameters.rollingShutterCorrection &&
               readoutTime(frames, observation.cameraIndex[0]) > 0) {
        const Eigen::Matrix4d transform = secondToFirst(frames, observation);
        if (!hasBaseline(transform)) {
            // A depth-measured point follows the corrected first view.
            if (!setDepthPoint(observation, distance, depthPointStd(frames, observation, all)))
                observation.pointValid = false;
        } else if (!(readoutTime(frames, observation.cameraIndex[1]) > 0)) {
            // A global-shutter second camera: its view follows the corrected
            // first one at the known distance.
            const Eigen::Vector3d inSecond =
                transform.topLeftCorner<3, 3>().transpose() *
                (distance * bearing - transform.topRightCorner<3, 1>());
            observation.cameras[1].normalized = inSecond.head<2>() / inSecond.z();
        }
        // Stale stereo data must not outlive a failed re-triangulation.
        if (hasBaseline(transform) && !triangulateStereo(observation, transform))
            observation.pointValid = false;
    }
    const float scale = parameters.stereoCovarianceScale;
    if (observation.pointValid && !(scale == 1.0f))
        rescaleStereoCovariance(observation.point, bearing, scale, observation.pointCovariance);
}

void convertVelocityDebug(const tracker::Camera& camera,
                          std::vector<CameraTrail::VelocityDebugEntry>& entries) {
    const double focalLength = camera.getFocalLength();
    std::size_t kept = 0;
    for (CameraTrail::VelocityDebugEntry entry : entries) {
        Eigen::Vector2d measured, corrected;
        if (!camera.rayToPixel(
                Eigen::Vector3d(entry.measuredNormalized.x(), entry.measuredNormalized.y(), 1),
                measured) ||
            !camera.rayToPixel(Eigen::Vector3d(entry.normalized.x(), entry.normalized.y(), 1),
                               corrected))
            continue;
        entry.measuredNormalized = measured;
        entry.normalized = corrected;
        entry.velocity *= focalLength;
        entries[kept++] = entry;
    }
    entries.resize(kept);
}

}  // namespace

void rescaleStereoCovariance(const Eigen::Vector3d& point, const Eigen::Vector3d& bearing,
                             float scale, Eigen::Matrix3d& covariance) {
    Eigen::Matrix3d toCartesian, toInverse;
    const Eigen::Vector3d cartesian = util::toInverseDepth(point, &toCartesian);
    util::toInverseDepth(cartesian, &toInverse);
    const Eigen::Matrix3d sigma = toCartesian * covariance * toCartesian.transpose();
    const double along = static_cast<float>(bearing.dot(sigma * bearing));
    const double factor = static_cast<double>(scale) * static_cast<double>(scale) - 1;
    const Eigen::Matrix3d scaled = sigma + factor * along * bearing * bearing.transpose();
    covariance = toInverse * scaled * toInverse.transpose();
}

void addTrackerOutputToTrail(CameraTrail& trail, std::vector<TrackerFeature>& features,
                             Output& output, std::vector<std::uint64_t>& candidates,
                             const std::vector<tracker::Frame*>& frames,
                             const Parameters& parameters, FrameDebugData* debug) {
    const ParametersOdometry& o = parameters.odometry;
    const tracker::Frame* firstFrame = util::at(frames, 0);
    if (firstFrame && firstFrame->camera)
        output.focalLength = static_cast<float>(firstFrame->camera->getFocalLength());
    candidates.clear();

    CameraTrail::ObservationMap& newest = trail.getFrame(0)->observations;
    TrackObservation observation;
    for (std::size_t i = 0; i < features.size(); ++i) {
        TrackerFeature& feature = features[i];
        if (!makeObservation(feature, frames, parameters, observation))
            continue;
        // A repeated id keeps its first observation.
        newest.try_emplace(feature.id, observation);
        const std::int32_t firstCamera = observation.cameraIndex[0] >= 0
                                             ? observation.cameraIndex[0]
                                             : observation.cameraIndex[1];
        trail.updateTrackVelocities(feature.id, readoutTime(frames, firstCamera),
                                    debug ? &debug->velocities : nullptr);
        TrackObservation& stored = newest.at(feature.id);
        if (o.useStereoTrackTriangulation && stored.cameraIndex[0] >= 0 &&
            stored.cameraIndex[1] >= 0 && stored.pointValid)
            refineStereo(stored, feature.stereoDistance, frames, parameters);
        candidates.push_back(i);
    }
    trail.removeLostTracks(true);

    if (!debug)
        return;
    trail.getTracks(debug->tracks);
    if (firstFrame && firstFrame->camera)
        convertVelocityDebug(*firstFrame->camera, debug->velocities);
}

}  // namespace odometry
