#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/filter/tracker_output_intake.hpp"
#include "odometry/frame_debug_data.hpp"
#include "odometry/pipeline/session_impl.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

constexpr double kAccGyroWarningGap = 0.025;
// The longest IMU gap the filter integrates as one step. After a longer one
// (a clock jump, a long drop) the motion in between is unknown; a frame set
// this far from its IMU sample belongs to another stretch of the clock.
constexpr double kMaxImuGap = 0.5;
constexpr int kLabelTracking = 2;
constexpr int kLabelLost = 3;
// Chi-square 0.99 quantile of three degrees of freedom.
constexpr double kZeroVelocityGate = 11.34;
// Standard deviation (m/s) below which the visual zero velocity is not taken.
constexpr double kVisualZeroVelocityFloor = 1e-3;
// How far (m/s) the filter's velocity may stray at rest through what it has
// not learned yet (accelerometer bias, tilt) before it counts as motion.
constexpr double kRestVelocityFloor = 0.01;
// Speed (m/s) above which a back end given up counts as moving: its
// replacement starts in motion instead of at rest.
constexpr double kMovingSpeed = 0.2;
// Standard deviation (m/s) of each velocity component of a back end started
// in motion: at least this, or that share of the last healthy speed.
constexpr double kMotionStartVelocityStd = 1.0;
constexpr double kMotionStartSpeedShare = 0.5;

}  // namespace

int Session::process(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                     Output& output) {
    // A session that asked to be replaced does nothing more.
    if (rebuild)
        return 0;
    const double t = sample.imu.time;
    double filterTime = 0;
    // Integrating across a clock jump or a long drop would throw the state far
    // off; the back end starts again instead.
    if (ekf->getTime(filterTime) && std::abs(t - filterTime) > kMaxImuGap) {
        handOverAcrossGap();
        return abandon(t, output, "IMU gap", false);
    }

    if (sample.frames)
        fps->addFrame(sample.frames->frameTime);
    dropNonFinite(sample, poses);
    if (!initializeStep(sample, usablePoses, output))
        return 0;
    routeAbsoluteInputs(sample);

    if (std::abs(sample.imu.accelerometerTime - t) > kAccGyroWarningGap)
        util::warn("Large acc-gyro timestamp difference: %.3f",
                   std::abs(sample.imu.accelerometerTime - t));
    ekf->predict(t, sample.imu.angularRate, sample.imu.acceleration);
    ekf->normalizeQuaternions(true);
    // Trail poses are clones of the current one, and updates only shrink the
    // covariance, so keeping the current quaternion's scale free of variance
    // keeps every one free of it.
    if (state->options.projectQuaternionCovariance)
        ekf->projectQuaternionCovariance(true);
    auxiliaryUpdates(sample, usablePoses, output);

    pointFeatures.clear();
    if (!sample.frames)
        return 0;
    // The synchroniser pairs a frame set with the nearest IMU sample, however
    // far: one from another stretch of the clock is no measurement of now.
    if (std::abs(sample.frames->time - t) > kMaxImuGap) {
        if (state->farFrameWarning.tick())
            util::warn("Frame set at %.3f s paired with the IMU sample at %.3f s: skipped",
                       sample.frames->time, t);
        return 0;
    }
    return frameStep(sample, output);
}

bool Session::initializeStep(SyncedSample& sample,
                             const std::vector<slam::ExternalPoseSample>& poses, Output& output) {
    if (!state->vioInit) {
        state->vioInit = VioInit::create(parameters, std::nullopt, std::nullopt);
        if (DebugAPI* hook = state->debugAPI())
            state->vioInit->setDebugAPI(hook);
    }
    VioInit& init = *state->vioInit;
    if (init.isInitialized())
        return true;
    for (const slam::ExternalPoseSample& pose : poses) {
        ExternalPoseMeasurement measurement;
        convertExternalPose(measurement, state->enu, parameters.imuToOutput, pose);
        init.addPose(measurement);
    }
    if (sample.hasGnss) {
        GnssEnuSample fix;
        convertGnssSample(fix, state->enu, sample.gnss);
        init.addGnss(fix);
    }
    if (sample.hasMagnetometer && magnetometer) {
        Eigen::Vector3d field;
        double declination = 0;
        int trailIndex = 0;
        magnetometer->calibrate(field, declination, trailIndex, sample.magnetometer, trail);
        init.addMagnetometer(sample.magnetometer.time, field, declination);
    }
    const int result = init.process(*ekf, sample);
    if (result == VioInit::kNotReady)
        return false;
    if (motionStart.carriesState)
        resumeAcrossGap();
    else if (motionStart.moving)
        startInMotion();
    if (result == VioInit::kStartedAnchored) {
        globalReference = true;
        output.initializedThisStep = true;
        if (state->externalPoses)
            state->externalPoses->setAnchored();
    }
    return true;
}

void Session::auxiliaryUpdates(const SyncedSample& sample,
                               const std::vector<slam::ExternalPoseSample>& poses, Output& output) {
    const ParametersOdometry& o = parameters.odometry;
    const double t = sample.imu.time;
    if (magnetometer && sample.hasMagnetometer)
        magnetometer->update(sample.magnetometer, *ekf, trail);
    if (sample.hasVelocity && o.useVelocity &&
        (!o.velocityGateWhileTracking || trackingQuality->getTrackingLabel() != 2)) {
        const double s = o.velocityCovarianceScale;
        ekf->updateVelocity(sample.velocity.velocity, sample.velocity.covariance * (s * s));
    }
    if (sample.hasSpeed && o.useSpeed) {
        const double variance = sample.speed.variance > 0 ? sample.speed.variance
                                                          : o.defaultSpeedStd * o.defaultSpeedStd;
        ekf->updateSpeed(sample.speed.speed, variance);
    }
    restCheck.push(sample.imu.angularRate, sample.imu.acceleration);
    if (o.useStationarityDetection) {
        stationarity.push(sample.imu.acceleration);
        ekf->setStationary(stationarity.isStationary());
    }
    if (o.useStartupZeroVelocity && mayAssumeRest(sample))
        ekf->applyStartupZeroVelocity();
    if (o.limitSpeed && ekf->getHorizontalSpeed() > o.speedLimit)
        ekf->updateHorizontalSpeed(o.targetSpeed, o.speedLimitVariance);
    addAltitude(sample, poses);
    if (o.uprightHold) {
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(ekf->getOrientation());
        const double u = -r(2, 2);
        const float limit = std::cos(static_cast<float>(o.uprightAngleDegrees * M_PI / 180.0));
        const bool upright = u >= limit;
        if (!uprightTimerStarted) {
            uprightTimerStarted = true;
            uprightStart = t;
        }
        if (upright && t > uprightStart + o.uprightHoldTime) {
            ekf->updateVerticalVelocity(0.0f, o.uprightVerticalVelocityVariance);
            ekf->normalizeQuaternions(false);
            output.zeroVerticalVelocityApplied = true;
        } else if (!upright) {
            uprightStart = t;
        }
    }
    if (o.conditionOnLastPosePeriod > 0)
        condition(true);
}

int Session::frameStep(SyncedSample& sample, Output& output) {
    const ParametersOdometry& o = parameters.odometry;
    const double t = sample.imu.time;
    tracker::FrameSet& frameSet = *sample.frames;
    CameraTrail::TrailFrame* front = trail.getFrame(0);
    front->frameNumber = frameSet.tag;
    front->time = t;
    front->frameTime = frameSet.frameTime;
    if (duplicateCheck && !duplicateCheck->accept(sample.frames, trail, *trackerControl))
        return 0;

    frameSet.getTrackerFrames(trackerFrames);
    if (!trackerFrames.empty() && trackerFrames[0]) {
        transformer.cameraMatrix = trackerFrames[0]->getImuToCamera();
        transformer.cameraMatrixKnown = true;
    }
    const double gap = parameters.tracker.lostTracksFrameGap;
    if (gap > 0 && hasPreviousFrame && frameSet.time - previousFrameTime > gap)
        trail.removeLostTracks(false);
    hasPreviousFrame = true;
    previousFrameTime = frameSet.time;

    adapter->updateTrackData(trackerFrames);
    trackerControl->apply(*adapter, sample.frames, trackerOutput);
    pointClouds->assignFeatureDepths(frameSet, trackerFrames, trackerOutput);

    // With the session's IMU rest check the IMU must agree that the device
    // still rests: the tracker keeps its verdict for a while after the device
    // has started to move, and zero velocities applied then hold the filter
    // back (its own velocity, which they keep near zero, cannot tell).
    const bool imuAgrees = restCheck.frameAgreesWithRest(trackerOutput.stationary);
    const bool imuAtRest = imuAgrees || !state->options.imuRestCheck;
    if (o.trackerZeroVelocity && trackerOutput.stationary && trackerOutput.timeDelta > 0 &&
        !motionStart.moving && imuAtRest &&
        atRestByFilter(zeroVelocityVariance(trackerOutput.timeDelta))) {
        const double m = trackerOutput.timeDelta;
        ekf->updateZeroVelocity(zeroVelocityVariance(m));
        if (o.stationaryGyroVariance > 0)
            ekf->updateStationaryGyro(sample.imu.angularRate, o.stationaryGyroVariance / m);
        ekf->normalizeQuaternions(false);
    }

    const unsigned interval = o.keyFrameInterval > 0 ? o.keyFrameInterval : 1;
    const bool key = frameSet.tag % static_cast<int>(interval) == 0 || trail.getFrameCount() < 2;
    const bool update = forceUpdate || (key && trackerOutput.viewChanged);
    const bool append = visualPart(key, update, frameSet);
    if (!ekf->getState().allFinite())
        return abandon(t, output, "non-finite filter state", true);
    if (const char* reason = divergenceReason())
        return abandon(t, output, reason, true);

    // The trail keeps a copy of the front frame, and the filter a clone of the
    // current pose for it.
    if (append) {
        const int dropped = trail.addFrame(frameSet.tag, t, frameSet.frameTime);
        ekf->augmentPoseTrail(dropped - 1);
    }
    if (output.zeroVerticalVelocityApplied)
        trail.getFrame(0)->zeroVerticalVelocityApplied = true;

    bool trackingLost = false;
    const SlamHandler::Step slamStep{sample.imu.angularRate,
                                     *ekf,
                                     trail,
                                     *adapter,
                                     pointFeatures,
                                     state->externalPoses.get(),
                                     gnss.get(),
                                     *visualUpdate,
                                     trackingQuality->getTrackingLabel(),
                                     sample,
                                     trackerFrames,
                                     trackerOutput,
                                     lidar,
                                     append || update};
    const bool slamResult = slam->process(slamStep, forceUpdate, trackingLost);
    // A frame that SLAM took as a key-frame candidate must stay in the trail:
    // it counts as updated, so the next frame does not replace it.
    if (forceUpdate)
        previousUpdate = true;
    if (trackingLost)
        trackingQuality->markLost(t);
    if (slamResult && slam->isLocalized() && slam->providesGlobalReference())
        globalReference = true;
    if (!slam->active())
        pointCloudStep(sample);
    if (frameSet.debugData)
        recordMapPoints(*frameSet.debugData);

    output.tag = frameSet.tag;
    buildOutput(t, output, false);
    output.stationaryVisual = trackerOutput.stationary;
    output.stationaryImu = ekf->isStationary();
    if (trackingQuality->isTrackingGood())
        startPosition = ekf->getPosition();
    std::shared_ptr<std::vector<PointFeature>> cloud = state->pointCloudPool.nextOrUnpooled();
    fillPointFeatures(*cloud);
    output.pointCloud = cloud;
    output.slamShared = slam->getMesh();
    if (!output.getPosition().allFinite() || !output.getOrientation().allFinite())
        return abandon(t, output, "non-finite output pose", true);
    lastGoodOutput = output;
    hasLastGoodOutput = true;
    healthyMotion.speed = ekf->getSpeed();
    return slamResult ? 2 : 1;
}

bool Session::visualPart(bool key, bool update, const tracker::FrameSet& frameSet) {
    const ParametersOdometry& o = parameters.odometry;
    if (!o.waitForFrames)
        return true;
    // At rest a full trail stays as it is: new frames would only push out the
    // views with parallax.
    if (ekf->isStationary() && trail.getFrameCount() >= o.cameraTrailLength + 1)
        return !slam->isLocalized() && parameters.slam.useSlam;
    // A frame taken without an update stands in for the newest one only until
    // the next frame replaces it, so that key frames stay in the trail.
    if (!previousUpdate && trail.getFrameCount() >= 2) {
        trail.removeSecondFrame();
        ekf->dropNewestTrailPose();
    }
    previousUpdate = update;
    FrameDebugData* debug = frameSet.debugData.get();
    addTrackerOutputToTrail(trail, trackerOutput.tracks, intakeRecord, candidates, trackerFrames,
                            parameters, debug);
    const bool first = !trackerFrames.empty() && trackerFrames[0];
    if (ekfInit && !ekfInit->isDone() && first) {
        const bool applied = ekfInit->process(*ekf, trail, *trackerFrames[0]->camera, trackerOutput,
                                              trackerFrames, frameSet);
        updateResult = VisualUpdateResult();
        updateResult.processedCount = o.trackingScoreUpdateTarget;
        updateResult.acceptedCount = applied ? o.trackingScoreUpdateTarget : 0;
    } else if (!(o.useVisualUpdate && (key || o.everyFrameVisualUpdate))) {
        updateResult = VisualUpdateResult();
    } else {
        visualUpdate->update(*ekf, trail, adapter.get(), trackerFrames, trackerOutput.tracks,
                             slam->getMapPoints(), slam->getMapPointLookup(), pointFeatures, key,
                             trackingQuality->isTrackingGood(), candidates, updateResult,
                             debug ? &debug->visualUpdates : nullptr);
        for (std::int32_t id : updateResult.rejectedTrackIds)
            trackerControl->removeTrack(id);
    }
    if (key)
        trackingQuality->update(trackingScore(), trail.getTime(0), fps->getFps());
    // The newest frame's tracks as world points, for outputs of every frame.
    if (o.everyFramePointClouds && first && trackerFrames[0]->camera)
        pointClouds->collectTrackPoints(*adapter, trail, *trackerFrames[0]->camera, trackerFrames,
                                        frameSet, pointFeatures);
    return true;
}

// Where SLAM's map points fall in this frame set's images, after its update,
// and which of them the frame's tracks are.
void Session::recordMapPoints(FrameDebugData& debug) {
    adapter->updateTrackData(trackerFrames);
    const std::vector<SlamPoint>& mapPoints = slam->getMapPoints();
    projectSlamMapPoints(*adapter, trackerFrames, mapPoints, debug.slamMapPointPixels);
    const SlamPointIndex& lookup = slam->getMapPointLookup();
    for (const tracker::Feature& track : trackerOutput.tracks) {
        const auto found = lookup.find(track.id);
        debug.trackMapPoints.push_back(found == lookup.end() ? -1
                                                             : static_cast<int>(found->second));
    }
}

// Unchanged bearings bound the velocity only to what the tracker's angle
// tolerance resolves, millimetres per second at best; a tighter zero velocity
// makes the filter overconfident at rest (and a mono filter diverge once it
// moves), so the variance is kept at or above that floor.
double Session::zeroVelocityVariance(double timeDelta) const {
    return std::max(parameters.odometry.velocityPriorSigma / timeDelta,
                    kVisualZeroVelocityFloor * kVisualZeroVelocityFloor);
}

// The tracker calls the view unchanged until the bearings have moved by its
// angle tolerance, so it still reports rest for a moment after the device
// starts to move. A zero velocity that tight, applied then, would be
// explained by a large accelerometer bias and throw the filter off; it is
// applied only while the filter's own velocity agrees with rest.
bool Session::atRestByFilter(double variance) const {
    const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    const Eigen::Vector3d v = ekf->getVelocity();
    const Eigen::Matrix3d s =
        ekf->getVelocityCovariance() / scale +
        (variance + kRestVelocityFloor * kRestVelocityFloor) * Eigen::Matrix3d::Identity();
    return v.dot(s.ldlt().solve(v)) <= kZeroVelocityGate;
}

float Session::trackingScore() const {
    if (trackerOutput.stationary)
        return 1.0f;
    const ParametersOdometry& o = parameters.odometry;
    const float used = static_cast<float>(updateResult.acceptedCount);
    const float attempted = static_cast<float>(updateResult.processedCount);
    const float target = static_cast<float>(o.trackingScoreUpdateTarget);
    const bool good = used >= target * o.trackingScoreUpdateFraction &&
                      attempted * o.trackingScoreAttemptRatio > attempted - used;
    return good ? 1.0f : 0.0f;
}

// A diverged filter goes on accepting most tracks (it triangulates them from
// its own poses), so the tracking score keeps saying TRACKING; the detector
// looks at what the state has become instead.
const char* Session::divergenceReason() {
    const EkfStateLayout& layout = ekf->getStateLayout();
    const Eigen::VectorXd& x = ekf->getState();
    DivergenceEvidence evidence;
    evidence.gyroscopeBias = x.segment<3>(layout.bga);
    evidence.accelerometerBias = x.segment<3>(layout.baa);
    return divergence->check(evidence);
}

int Session::abandon(double time, Output& output, const char* reason, bool keepMotion) {
    util::warn("Odometry restarts: %s at %.3f s", reason, time);
    rebuild = true;
    // A stereo replacement measures its motion from its first frames (the
    // stereo initialiser's depth map and pose finding) and starts as at
    // switch-on; a wide velocity prior there only fights that initialiser.
    if (keepMotion && !ekfInit && hasLastGoodOutput && healthyMotion.speed > kMovingSpeed) {
        state->motionHint = healthyMotion;
        state->motionHint.moving = true;
    }
    if (hasLastGoodOutput) {
        output = lastGoodOutput;
    } else {
        output.setPosition(startPosition);
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        output.setVelocity(Eigen::Vector3d::Zero());
        output.setPoseTrail(nullptr);
    }
    output.time = time;
    output.statusLabel = kLabelLost;
    output.trackingQuality = 0;
    return 1;
}

// The replacement of a back end given up in motion starts with a velocity
// free to take whatever the first visual updates say: started at rest (a
// velocity known to a decimetre per second and zero-velocity updates) it would
// explain the motion the camera sees by sensor biases and diverge again. The
// last velocity of the old back end only sets how wide the prior is: it comes
// from a state on its way off, so as a mean it throws the new one off too.
void Session::startInMotion() {
    Eigen::VectorXd x;
    Eigen::MatrixXd p;
    ekf->getInertialState(x, p);
    const int v = ekf->getStateLayout().vel;
    const double deviation =
        std::max(kMotionStartVelocityStd, kMotionStartSpeedShare * motionStart.speed);
    const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    x.segment<3>(v).setZero();
    p.middleRows<3>(v).setZero();
    p.middleCols<3>(v).setZero();
    p.block<3, 3>(v, v) = deviation * deviation * scale * Eigen::Matrix3d::Identity();
    ekf->setInertialState(x, p);
}

// A gap in the IMU stream (a clock jump, samples lost) leaves the motion in
// between unknown, so the filter cannot integrate across it; but the sensor
// biases, the tilt and, for a jump, the velocity are what they were. Started
// afresh, at rest and with unknown biases while the device moves, the
// replacement explains the motion its first frames show by accelerometer
// biases and is given up again, frame after frame.
void Session::handOverAcrossGap() {
    if (trackingQuality->getTrackingLabel() != kLabelTracking || !ekf->getState().allFinite())
        return;
    MotionHint& hint = state->motionHint;
    hint = MotionHint();
    hint.carriesState = true;
    hint.speed = ekf->getSpeed();
    hint.moving = hint.speed > kMovingSpeed;
    ekf->getInertialState(hint.state, hint.covariance);
}

// The velocity keeps its mean (a clock jump changes nothing of it) with a
// prior as wide as that of a back end started in motion (samples lost for a
// while leave it unknown); the visual updates narrow it within frames.
void Session::resumeAcrossGap() {
    const int v = ekf->getStateLayout().vel;
    const double deviation =
        std::max(kMotionStartVelocityStd, kMotionStartSpeedShare * motionStart.speed);
    const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    motionStart.covariance.block<3, 3>(v, v) +=
        deviation * deviation * scale * Eigen::Matrix3d::Identity();
    ekf->setInertialState(motionStart.state, motionStart.covariance);
    motionStart.state.resize(0);
    motionStart.covariance.resize(0, 0);
    motionStart.carriesState = false;
}

bool Session::mayAssumeRest(const SyncedSample& sample) {
    if (!motionStart.moving)
        return true;
    if (!parameters.odometry.useStationarityDetection)
        stationarity.push(sample.imu.acceleration);
    if (stationarity.isStationary())
        motionStart.moving = false;
    return !motionStart.moving;
}

}  // namespace odometry
