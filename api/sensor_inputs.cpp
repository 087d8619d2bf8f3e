// The engine's inputs that are not camera frames: each checks its numbers
// (finite, magnitude at most 1e20, covariances positive definite), is
// recorded when the engine records, stops there in recording-only mode, and
// otherwise goes to odometry::Control when the parameter switch of its kind
// is on. A refused input leaves no trace.

#include <cmath>

#include "api/gnss_vio_output.hpp"
#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "parameters/json_helpers.hpp"
#include "util/warning.hpp"

namespace api {

namespace {

// A unit quaternion within 0.001; others are warned about and dropped.
bool isValidOrientation(const tavirel::Quaternion& q) {
    const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The limit is on the norm, not on its square: a norm of 1.0005 passes and 1.002 is dropped.
    // The quaternion is only judged here, never normalised.
    if (std::isfinite(norm) && std::abs(norm - 1.0) < 0.001)
        return true;
    util::warn(
        "Discarding absolute pose with invalid quaternion [%.3f, %.3f %.3f %.3f], norm %.3f "
        "(should be 1)",
        q.x, q.y, q.z, q.w, norm);
    return false;
}

// Fixes the component order as latitude, longitude, altitude. Nothing is converted, so this is not
// a metric position and must not be mixed with local points.
Eigen::Vector3d wgsVector(const tavirel::WgsCoordinates& c) {
    return Eigen::Vector3d(c.latitude, c.longitude, c.altitude);
}

// Pairs each ray with its local point, in the order of the matches.
odometry::SampleSync::VpsPairs vpsPairs(const std::vector<tavirel::CameraRayTo3DMatch>& matches) {
    odometry::SampleSync::VpsPairs pairs;
    pairs.reserve(matches.size());
    for (const tavirel::CameraRayTo3DMatch& m : matches)
        pairs.emplace_back(fromVector3d(m.ray), fromVector3d(m.point));
    return pairs;
}

// Gives the same type as the overload above, but the second element of each pair holds WGS
// coordinates. Only the argument position in the addVps call tells the two kinds apart.
odometry::SampleSync::VpsPairs vpsPairs(const std::vector<tavirel::CameraRayToWgsMatch>& matches) {
    odometry::SampleSync::VpsPairs pairs;
    pairs.reserve(matches.size());
    for (const tavirel::CameraRayToWgsMatch& m : matches)
        pairs.emplace_back(fromVector3d(m.ray), wgsVector(m.coordinates));
    return pairs;
}

}  // namespace

// Accelerometer samples have no parameter switch: whenever there is an odometry control, the
// sample goes in and processOutputs runs on the calling thread.
void InternalAPIImplementation::addAcc(double time, const tavirel::Vector3d& acceleration) {
    checkFiniteInput(time, "addAcc");
    checkFiniteVector(acceleration, "addAcc");
    if (recorder::Recorder* r = inputRecorder())
        r->recordAcc(time, acceleration);
    if (odometry::Control* c = odometryControl()) {
        c->addAcc(time, fromVector3d(acceleration));
        c->processOutputs();
        // Comes last, so the sample is already recorded and handed to odometry when this throws.
        // The error belongs to an earlier callback on an output thread, and a host that catches it
        // should not add the sample again.
        outputProcessor->rethrowCallbackError();
    }
}

void InternalAPIImplementation::addGyro(double time, const tavirel::Vector3d& angularRate) {
    checkFiniteInput(time, "addGyro");
    checkFiniteVector(angularRate, "addGyro");
    if (recorder::Recorder* r = inputRecorder())
        r->recordGyro(time, angularRate);
    if (odometry::Control* c = odometryControl()) {
        c->addGyro(time, fromVector3d(angularRate));
        c->processOutputs();
        // As in addAcc, an error thrown here does not mean that the sample was refused.
        outputProcessor->rethrowCallbackError();
    }
}

void InternalAPIImplementation::addMagnetometer(double time, const tavirel::Vector3d& field) {
    checkFiniteInput(time, "addMagnetometer");
    checkFiniteVector(field, "addMagnetometer");
    if (recorder::Recorder* r = inputRecorder())
        r->recordMagnetometer(time, field);
    // The switch is read only after recording, so a recording also holds samples that this run did
    // not use. Unlike addAcc and addGyro, this call does not run processOutputs itself.
    odometry::Control* c = odometryControl();
    if (c && debug.parameters.odometry.useMagnetometer)
        c->addMagnetometer(time, fromVector3d(field));
}

void InternalAPIImplementation::addWorldMagneticField(double time, const tavirel::Vector3d& field) {
    checkFiniteInput(time, "addWorldMagneticField");
    checkFiniteVector(field, "addWorldMagneticField");
    if (recorder::Recorder* r = inputRecorder())
        r->recordWorldMagneticField(time, field);
    odometry::Control* c = odometryControl();
    // Only the field goes to odometry; the time is used for the check and the recording. The
    // switch is the same one that admits magnetometer samples.
    if (c && debug.parameters.odometry.useMagnetometer)
        c->addWorldMagneticField(fromVector3d(field));
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    checkFiniteInput(time, "addAltitude");
    checkFiniteInput(altitude, "addAltitude");
    if (recorder::Recorder* r = inputRecorder())
        r->recordAltitude(time, altitude);
    odometry::Control* c = odometryControl();
    if (c && debug.parameters.odometry.useAltitude)
        c->addAltitude(time, altitude);
}

void InternalAPIImplementation::addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                                        const tavirel::Quaternion& orientation,
                                        const tavirel::Matrix3x3& covariance,
                                        double orientationVariance) {
    checkFiniteInput(time, "addGnss");
    checkFiniteVector(coordinates, "addGnss");
    checkFiniteQuaternion(orientation, "addGnss");
    checkFiniteMatrix3(covariance, "addGnss");
    checkFiniteInput(orientationVariance, "addGnss");
    // Runs after the finite check, so the test for a positive definite matrix never sees a NaN.
    checkCovariance(covariance, "addGnss");
    if (recorder)
        recorder->recordGnss(time, coordinates, orientation, covariance, orientationVariance);
    odometry::Control* c = odometryControl();
    // The order matters, because isValidOrientation prints a warning. A bad quaternion is reported
    // even with GNSS switched off, but not without an odometry control. By now the sample is
    // recorded, so a bad quaternion only keeps it from odometry, and its position is dropped along
    // with it.
    if (!c || !isValidOrientation(orientation) || !debug.parameters.odometry.useGnss)
        return;
    // With external poses on, position and orientation travel together as one pose sample, and
    // hasWgs marks the position as WGS coordinates. Otherwise only the position and its covariance
    // are used, and the orientation and its variance are dropped.
    if (debug.parameters.odometry.useExternalPose) {
        slam::ExternalPoseSample pose;
        pose.time = time;
        pose.hasWgs = true;
        pose.wgs = wgsVector(coordinates);
        pose.orientation = fromApiQuaternion(orientation);
        pose.positionCovariance = fromArray3x3(covariance);
        pose.orientationVariance = orientationVariance;
        c->addExternalPose(pose);
    } else {
        c->addGnss(time, wgsVector(coordinates), fromArray3x3(covariance));
    }
}

void InternalAPIImplementation::addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                                        const tavirel::Matrix3x3& covariance) {
    checkFiniteInput(time, "addGnss");
    checkFiniteVector(coordinates, "addGnss");
    checkFiniteMatrix3(covariance, "addGnss");
    checkCovariance(covariance, "addGnss");
    // Converted once, ahead of the recorder, because the recorded accuracy is derived from the
    // same matrix that odometry receives.
    const Eigen::Matrix3d matrix = fromArray3x3(covariance);
    if (recorder)
        recorder->recordGnss(time, coordinates, covariance, accuracyFromCovariance(matrix));
    odometry::Control* c = odometryControl();
    // Without an orientation there is no pose to build, so this overload takes the plain GNSS path
    // even when useExternalPose is on.
    if (c && debug.parameters.odometry.useGnss)
        c->addGnss(time, wgsVector(coordinates), matrix);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    double time, const std::vector<tavirel::CameraRayTo3DMatch>& matches, int cameraIndex) {
    checkFiniteInput(time, "addFrameCameraRaysTo3D");
    // All matches are checked before the first use of any, so one bad match refuses the whole set:
    // if the third of three has a NaN, the first two are not recorded either. An empty list passes
    // and goes on as an empty set.
    for (const tavirel::CameraRayTo3DMatch& m : matches) {
        checkFiniteVector(m.ray, "addFrameCameraRaysTo3D");
        checkFiniteVector(m.point, "addFrameCameraRaysTo3D");
    }
    if (recorder::Recorder* r = inputRecorder())
        r->recordVps(time, matches, cameraIndex);
    odometry::Control* c = odometryControl();
    // Local pairs go in the second argument and the WGS pairs stay empty. Both arguments have the
    // same type, so the compiler would not notice a swap.
    if (c && debug.parameters.odometry.useVps)
        c->addVps(time, vpsPairs(matches), {}, cameraIndex);
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(
    double time, const std::vector<tavirel::CameraRayToWgsMatch>& matches, int cameraIndex) {
    checkFiniteInput(time, "addFrameCameraRaysToWgs");
    for (const tavirel::CameraRayToWgsMatch& m : matches) {
        checkFiniteVector(m.ray, "addFrameCameraRaysToWgs");
        checkFiniteVector(m.coordinates, "addFrameCameraRaysToWgs");
    }
    if (recorder::Recorder* r = inputRecorder())
        r->recordVps(time, matches, cameraIndex);
    odometry::Control* c = odometryControl();
    // The mirror image of addFrameCameraRaysTo3D: the local pairs stay empty and the WGS pairs
    // fill the third argument.
    if (c && debug.parameters.odometry.useVps)
        c->addVps(time, {}, vpsPairs(matches), cameraIndex);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
    checkFiniteInput(time, "addTrigger");
    // Recorded as a plain JSON object: time 1.5 with tag 7 becomes
    // {"time":1.5,"trigger":{"tag":7}}. The double braces around the tag make the inner value an
    // object.
    if (recorder)
        recorder->recordJson(nlohmann::json{{"time", time}, {"trigger", {{"tag", tag}}}});
    if (odometry::Control* c = odometryControl()) {
        c->addTrigger(time, tag);
        // Runs the outputs at once, so the trigger does not have to wait for the next
        // accelerometer or gyroscope sample to do so.
        c->processOutputs();
    }
}

void InternalAPIImplementation::addAbsolutePose(const tavirel::Pose& pose,
                                                const tavirel::Matrix3x3& positionCovariance,
                                                double orientationVariance) {
    checkFinitePose(pose, "addAbsolutePose");
    checkFiniteMatrix3(positionCovariance, "addAbsolutePose");
    checkFiniteInput(orientationVariance, "addAbsolutePose");
    checkCovariance(positionCovariance, "addAbsolutePose");
    if (recorder)
        recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    // Tested before the control is fetched, so the warning about a bad quaternion also appears
    // when there is no odometry control, unlike in addGnss. The pose is recorded by then and is
    // only withheld from odometry.
    if (!isValidOrientation(pose.orientation))
        return;
    odometry::Control* c = odometryControl();
    if (!c || !debug.parameters.odometry.useExternalPose)
        return;
    slam::ExternalPoseSample sample;
    sample.time = pose.time;
    // Marks the position as one in local coordinates. addGnss fills the same sample type with
    // hasWgs instead, and both end in addExternalPose.
    sample.hasLocalPosition = true;
    sample.localPosition = fromVector3d(pose.position);
    sample.orientation = fromApiQuaternion(pose.orientation);
    sample.positionCovariance = fromArray3x3(positionCovariance);
    sample.orientationVariance = orientationVariance;
    c->addExternalPose(sample);
}

void InternalAPIImplementation::addVelocity(double time, const tavirel::Vector3d& velocity,
                                            const tavirel::Matrix3x3& covariance) {
    checkFiniteInput(time, "addVelocity");
    checkFiniteVector(velocity, "addVelocity");
    checkFiniteMatrix3(covariance, "addVelocity");
    // As with positions, the covariance must pass before the recorder or odometry sees the
    // velocity.
    checkCovariance(covariance, "addVelocity");
    if (recorder)
        recorder->recordVelocity(time, velocity, covariance);
    odometry::Control* c = odometryControl();
    if (c && debug.parameters.odometry.useVelocity)
        c->addVelocity(time, fromVector3d(velocity), fromArray3x3(covariance));
}

void InternalAPIImplementation::addSpeed(double time, double speed, double variance) {
    checkFiniteInput(time, "addSpeed");
    checkFiniteInput(speed, "addSpeed");
    checkFiniteInput(variance, "addSpeed");
    if (recorder)
        recorder->recordSpeed(time, speed, variance);
    odometry::Control* c = odometryControl();
    if (c && debug.parameters.odometry.useSpeed)
        c->addSpeed(time, speed, variance);
}

// Unlike the other inputs, this one makes no recorder call: a sample that passes the check goes to
// odometry or nowhere.
void InternalAPIImplementation::addLidarSample(const util::LidarSample& sample) {
    checkFiniteLidarSample(sample, "addLidarSample");
    odometry::Control* c = odometryControl();
    if (!c || !debug.parameters.odometry.useLidar)
        return;
    std::shared_ptr<util::LidarSample> pooled;
    {
        // The lock covers only taking an object from the pool. The copy that follows may be large
        // and runs outside it, so other callers are not held up meanwhile.
        std::lock_guard<std::mutex> lock(lidarPoolMutex);
        pooled = lidarPool.next();
    }
    *pooled = sample;
    // Odometry receives shared ownership of the pooled copy, not a reference to the caller's
    // sample. The pointer is moved, so this function keeps no owner of its own.
    c->addLidar(std::move(pooled));
}

}  // namespace api
