// The filter session's absolute inputs: external poses, GNSS, magnetometer
// and altitude samples, from the check of their values to the filter.

#include <cmath>

#include "odometry/pipeline/session_impl.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Positions are checked only when their flag says they are present, so an unset one does not
// reject the sample; orientation, covariance and variance have to be finite in every sample.
bool finite(const slam::ExternalPoseSample& p) {
    return std::isfinite(p.time) && (!p.hasLocalPosition || p.localPosition.allFinite()) &&
           (!p.hasWgs || p.wgs.allFinite()) && p.orientation.allFinite() &&
           p.positionCovariance.allFinite() && std::isfinite(p.orientationVariance);
}

}  // namespace

// A NaN that reached the filter would spread through its whole state; a
// sample with one is dropped here, whoever handed it in.
void Session::dropNonFinite(SyncedSample& sample,
                            const std::vector<slam::ExternalPoseSample>& poses) {
    // Holds the kind dropped last; when several kinds fail in one call, the warning names just
    // that one.
    const char* dropped = nullptr;
    if (sample.hasGnss && !(std::isfinite(sample.gnss.time) && sample.gnss.wgs.allFinite() &&
                            sample.gnss.covariance.allFinite())) {
        // Clearing the flag is the whole drop: the later steps test the flag before they read the
        // values.
        sample.hasGnss = false;
        dropped = "GNSS";
    }
    const MagnetometerSample& m = sample.magnetometer;
    if (sample.hasMagnetometer &&
        !(std::isfinite(m.time) && m.field.allFinite() && m.worldField.allFinite())) {
        sample.hasMagnetometer = false;
        dropped = "magnetometer";
    }
    if (sample.hasAltitude &&
        !(std::isfinite(sample.altitude.time) && std::isfinite(sample.altitude.altitude))) {
        sample.hasAltitude = false;
        dropped = "altitude";
    }
    // The caller's list stays untouched. process hands this filtered copy to the later steps, so
    // this has to run before them.
    usablePoses.clear();
    for (const slam::ExternalPoseSample& pose : poses) {
        if (finite(pose))
            usablePoses.push_back(pose);
        else
            dropped = "external pose";
    }
    if (dropped && state->nonFiniteWarning.tick())
        util::warn("Dropped %s sample with values that are not finite (%zu such samples)", dropped,
                   state->nonFiniteWarning.count);
}

// Sends external poses and GNSS fixes to the filter. Once the external pose state exists it takes
// both kinds, and the separate GNSS component gets no more fixes from here; without it, fixes go
// to that component and external poses are not used here.
void Session::routeAbsoluteInputs(const SyncedSample& sample) {
    const ParametersOdometry& o = parameters.odometry;
    // Created on the first usable input rather than at construction. A GNSS fix alone is enough
    // unless noExternalPoseFromGnss is set. It lives in the SessionState, so it outlasts a rebuild
    // of the back end.
    if (!state->externalPoses && o.useExternalPose &&
        (!usablePoses.empty() || (sample.hasGnss && !o.noExternalPoseFromGnss)))
        state->externalPoses = ExternalPoseState::create(parameters, globalReference);
    if (!state->externalPoses) {
        if (gnss && sample.hasGnss) {
            GnssEnuSample fix;
            convertGnssSample(fix, state->enu, sample.gnss);
            gnss->addSample(fix, ekf.get());
        }
        return;
    }
    for (const slam::ExternalPoseSample& pose : usablePoses) {
        ExternalPoseMeasurement measurement;
        convertExternalPose(measurement, state->enu, parameters.imuToOutput, pose);
        state->externalPoses->addPose(measurement, ekf.get(), trail);
    }
    if (sample.hasGnss) {
        GnssEnuSample fix;
        convertGnssSample(fix, state->enu, sample.gnss);
        state->externalPoses->addGnss(fix, *ekf, trail);
    }
}

// Feeds the altitude estimator and applies at most one altitude update, to the trail pose nearest
// in time to the sample. Without an estimator the raw sample is used with the configured variance.
void Session::addAltitude(const SyncedSample& sample,
                          const std::vector<slam::ExternalPoseSample>& poses) {
    const ParametersOdometry& o = parameters.odometry;
    if (altitude) {
        // References are taken even in steps without an altitude sample, so this comes before the
        // early return.
        if (sample.hasGnss)
            altitude->addReference(static_cast<float>(sample.gnss.wgs(2)), sample.gnss.time);
        if (!poses.empty() && poses.back().hasWgs)
            altitude->addReference(static_cast<float>(poses.back().wgs(2)), poses.back().time);
    }
    if (!sample.hasAltitude)
        return;
    const AltitudeSample& a = sample.altitude;
    // Frame k goes with camera pose k - 1, the same shift as in buildOutput. With 20 poses, k = 19
    // updates pose 18 and k = 20 is skipped.
    const int k = trail.findClosestFrame(a.time);
    if (k >= ekf->getCamPoseCount())
        return;
    AltitudeEstimator::Estimate estimate{true, a.altitude, static_cast<float>(o.altitudeVariance)};
    if (altitude) {
        altitude->addAltitude(a.time, a.altitude);
        estimate = altitude->getEstimate();
    }
    // The filter takes a standard deviation.
    const double deviation = std::sqrt(static_cast<double>(estimate.variance));
    Eigen::Vector3d p = ekf->getCamPosePosition(k - 1);
    float reference = 0;
    if (o.geodeticAltitude && state->enu.fixed) {
        double offset = 0;
        // Without a global reference the filter's z is local, so offset carries the shift from
        // global to local height. With a filter z of 2 and a global z of 50 it is -48, and a
        // measured ENU height of 51 updates the filter with 3. If no global pose is available,
        // there is nothing to convert with and the sample is not applied.
        if (!globalReference) {
            Output::GlobalPose global;
            if (!gnss || !gnss->getGlobalOutput(*ekf, Eigen::Vector3d::Zero(), global))
                return;
            offset = p.z() - global.position.z();
            p = global.position;
        }
        Eigen::Vector3d wgs = state->enu.frame.enuToWgs(p);
        if (estimate.valid) {
            // Only the height is replaced. The horizontal position stays that of the pose, because
            // the ENU z of a given altitude also depends on where the point lies.
            wgs(2) = estimate.altitude;
            const double z = state->enu.frame.wgsToEnu(wgs).z();
            ekf->updateAltitude(static_cast<float>(z + offset), deviation, k - 1);
            return;
        }
        reference = static_cast<float>(wgs(2));
    } else {
        if (estimate.valid) {
            ekf->updateAltitude(estimate.altitude, deviation, k - 1);
            return;
        }
        reference = static_cast<float>(p.z());
    }
    // Reached only while the estimator has no valid estimate, as the valid cases have returned.
    // The filter's own height then serves as a reference, but only under good tracking, so that a
    // pose from poor tracking does not set the estimator's level.
    if (altitude && o.altitudeEstimatorFeedback && trackingQuality->isTrackingGood())
        altitude->addReference(reference, a.time);
}

}  // namespace odometry
